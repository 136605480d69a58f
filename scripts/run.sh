#!/usr/bin/env bash
# Installs what is missing, builds and starts Kalmi Dialcraft.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec build/release/bin/dialcraft/kalmi-dialcraft "$@"
