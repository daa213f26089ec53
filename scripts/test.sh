#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs, builds, starts the rig, runs every suite.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
# Clones in other folders share the compiler cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
preset=${QUORVEL_PRESET:-ci}
cmake --preset "$preset" >/dev/null
# Structure and style are checked before the long build; a failure still lets the suite run.
checks=0
python3 scripts/include_graph.py || checks=1
QUORVEL_PRESET="$preset" bash scripts/lint.sh || checks=1
cmake --build --preset "$preset"

source scripts/rig.sh
trap rig_stop EXIT
rig_start_display
rig_start_dbus
rig_start_pulse
rig_start_postgres
rig_start_sway
rig_start_kwin

cd "$root"
status=0
ctest --preset "$preset" -j2 || status=$?
if ((checks)) && ((status == 0)); then
  echo "test: the suite passed, but the include graph or lint checks above failed" >&2
  status=1
fi
exit $status
