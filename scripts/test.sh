#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite:
#   1. a release build: every test (unit and integration);
#   2. a Debug build with AddressSanitizer and UndefinedBehaviorSanitizer: the unit tests;
#   3. a ThreadSanitizer build: the tests labelled "tsan";
#   4. a clang libFuzzer build: each fuzz target for a short, bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# The four trees take about 3 GB; a full disk otherwise shows up as a wall of
# compiler errors halfway through.
need_kb=$((4 * 1024 * 1024))
free_kb=$(df -Pk . | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt "$need_kb" ]; then
  echo "test suite: only $((free_kb / 1024)) MB free here; the builds need about 4 GB" >&2
  exit 1
fi

# Line tables are enough for sanitizer reports and backtraces, at half the size.
lines_only=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

jobs=$(nproc)
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines_only[@]}"
scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DKALMI_SANITIZE=address \
  -DKALMI_BUILD_GUI=OFF -DKALMI_BUILD_BENCHMARKS=OFF "${lines_only[@]}"
scripts/build.sh build/tsan -DCMAKE_BUILD_TYPE=Debug -DKALMI_SANITIZE=thread \
  -DKALMI_BUILD_GUI=OFF -DKALMI_BUILD_BENCHMARKS=OFF "${lines_only[@]}"
scripts/build.sh build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo "${lines_only[@]}" -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DKALMI_SANITIZE=address -DKALMI_BUILD_FUZZERS=ON \
  -DKALMI_BUILD_GUI=OFF -DKALMI_BUILD_BENCHMARKS=OFF -DKALMI_BUILD_TESTS=OFF

# GUI tests need a display; start a private X server when there is none.
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 90 110); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
      xvfb_pid=$!
      export DISPLAY=":$n"
      break
    fi
  done
fi
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-xcb}
# Every prerequisite is installed and started above: a test that finds one missing fails.
export KALMI_TESTS_STRICT=1
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1

status=0
echo "== release: all tests"
(cd build/release && ctest --output-on-failure -j "$jobs") || status=1
echo "== asan+ubsan: unit tests"
(cd build/asan && ctest --output-on-failure -j "$jobs" -L unit) || status=1
echo "== tsan: concurrency tests"
(cd build/tsan && ctest --output-on-failure -j "$jobs" -L tsan --no-tests=ignore) || status=1

echo "== libFuzzer: short runs"
(cd build/fuzz && ctest --output-on-failure -j "$jobs" -L fuzz --no-tests=ignore) || status=1

echo "test suite: $([ $status -eq 0 ] && echo passed || echo FAILED)"
exit $status
