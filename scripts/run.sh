#!/usr/bin/env bash
# Installs what is missing, builds a release and starts Quorvel. The app runs its local engine
# itself (built beside it here), with its credential and data in the user's folders.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
# Only what runs here: the app (with its pages and sounds) and the engine, not tests or benchmarks.
cmake --build --preset release --target quorvel quorvel-engine
exec ./build/release/src/quorvel "$@"
