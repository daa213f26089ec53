#!/usr/bin/env bash
# The checks the compiler does not make: every C++ file formatted as .clang-format says, and
# clang-tidy on the C++ files of the change (uncommitted and last commit), or on the files given
# as arguments. Which tidy findings fail is .clang-tidy's WarningsAsErrors; a file tidy cannot
# compile always fails. Needs a configured build for the compile database: QUORVEL_PRESET
# (default ci).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${QUORVEL_PRESET:-ci}
status=0

mapfile -t sources < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h' '*.c')
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "lint: files above are not formatted; run: clang-format -i <file>" >&2
  status=1
fi

# Tidy costs about 15 s of processor time a file, so it reads the change, not the tree.
if (($#)); then
  changed=("$@")
else
  base=$(git rev-parse -q --verify HEAD~1 || true)
  mapfile -t changed < <({ [ -n "$base" ] && git diff --name-only --diff-filter=d "$base"; git ls-files -o --exclude-standard; } |
    grep -E '^(src|engine/src|tests|engine/tests|bench)/.*\.cpp$' | sort -u)
fi

db="build/$preset/compile_commands.json"
if ((${#changed[@]})); then
  if [ ! -f "$db" ]; then
    echo "lint: $db is missing; configure first (cmake --preset $preset)" >&2
    exit 1
  fi
  # clang reads GCC's compile database once the options only GCC knows are taken out.
  clang_db="build/$preset/clang-tidy"
  mkdir -p "$clang_db"
  python3 - "$db" "$clang_db/compile_commands.json" <<'PY'
import json, re, sys
gcc_only = re.compile(r"^-W(no-)?(error=)?(maybe-uninitialized|tsan|restrict)$")
entries = json.load(open(sys.argv[1]))
for e in entries:
    e["command"] = " ".join(a for a in e["command"].split(" ") if not gcc_only.match(a))
json.dump(entries, open(sys.argv[2], "w"))
PY
  in_db=()
  for f in "${changed[@]}"; do
    grep -q "\"file\": \"$(pwd)/$f\"" "$clang_db/compile_commands.json" && in_db+=("$f")
  done
  echo "lint: clang-tidy on ${#in_db[@]} changed file(s)"
  if ((${#in_db[@]})) &&
    ! printf '%s\n' "${in_db[@]}" |
      xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p "$clang_db"; then
    echo "lint: clang-tidy findings above" >&2
    status=1
  fi
fi
exit $status
