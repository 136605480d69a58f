#!/usr/bin/env bash
# Installs what is missing, builds the two programs (not the tests or benchmarks) and starts
# Kalmi Dialcraft. scripts/test.sh builds everything in the same tree.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/release --target kalmi-dialcraft --target kalmi-provisioning \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec build/release/bin/dialcraft/kalmi-dialcraft "$@"
