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

# kalmi_add_fuzzer(NAME <name> SOURCES <files...> LIBS <libs...> [CORPUS <dir>] [SECONDS n])
# A libFuzzer target (only in a clang build with KALMI_BUILD_FUZZERS=ON), registered as a CTest
# test labelled "fuzz" that runs it for a short, bounded time on a copy of its seed corpus.
function(kalmi_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-corpus)
  set(seeds "")
  if(F_CORPUS)
    set(seeds ${F_CORPUS})
  endif()
  add_test(NAME ${F_NAME}
    COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${F_NAME}> -DWORK=${work} -DSEEDS=${seeds}
            -DSECONDS=${F_SECONDS} -P ${PROJECT_SOURCE_DIR}/cmake/RunFuzzer.cmake)
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# kalmi_add_benchmark(NAME <name> SOURCES <files...> LIBS <libs...>): a Google Benchmark
# program (not a test); run it by hand or from scripts/bench.sh.
function(kalmi_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_include_directories(${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${B_NAME} PRIVATE
    KALMI_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KALMI_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# kalmi_add_area_folders(): adds every subfolder of the current folder that has a CMakeLists.txt
# (fuzz/<area>, benchmarks/<area>).
function(kalmi_add_area_folders)
  file(GLOB areas LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(area ${areas})
    if(IS_DIRECTORY ${area} AND EXISTS ${area}/CMakeLists.txt)
      add_subdirectory(${area})
    endif()
  endforeach()
endfunction()
