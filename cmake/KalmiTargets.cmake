# Helpers shared by every folder's CMakeLists.
find_package(GTest REQUIRED)
include(GoogleTest)

# kalmi_add_test(NAME <name> SOURCES <files...> LIBS <libs...> [LABELS unit|integration ...]
#                [TIMEOUT seconds])
# One GoogleTest executable registered as a single CTest test carrying the labels, so
# `ctest -L unit` and `ctest -L integration` pick whole executables.
function(kalmi_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${T_NAME} PRIVATE
    KALMI_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KALMI_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# kalmi_library(<name> <sources...>): a static library of one folder, its headers
# included as "folder/file.h" from the repository root.
function(kalmi_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
