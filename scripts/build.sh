#!/usr/bin/env bash
# Configures and builds one build tree:
#   scripts/build.sh <dir> [--target <target>]... [cmake options...]
# Without --target every target is built (tests and benchmarks included).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
targets=()
while [ $# -ge 2 ] && [ "$1" = "--target" ]; do
  targets+=("$2"); shift 2
done
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" --parallel "$(nproc)" --target "${targets[@]}"
else
  cmake --build "$dir" --parallel "$(nproc)"
fi
