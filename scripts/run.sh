#!/usr/bin/env bash
# Installs what is missing, builds a release and starts Quorvel.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec ./build/release/src/quorvel "$@"
