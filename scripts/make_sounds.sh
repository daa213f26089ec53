#!/usr/bin/env bash
# Generates the dictation cues (hold.wav, tap.wav, release.wav) into the given directory with sox:
# short soft tones rather than recorded files, so nothing binary is kept in the repository.
set -euo pipefail
out=${1:?usage: make_sounds.sh <output dir>}
mkdir -p "$out"
tone() { sox -q -n -r 44100 -c 1 -b 16 "$out/$1.tmp.wav" synth "$2" sine "$3" fade q 0.005 "$2" 0.03 vol 0.35; mv -f "$out/$1.tmp.wav" "$out/$1.wav"; }
tone hold 0.09 660-880      # rising: the shortcut is held, recording
tone tap 0.05 1200          # short tick: started by a double tap or the button
tone release 0.11 880-520   # falling: recording ended, finishing
