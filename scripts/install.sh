#!/usr/bin/env bash
# Installs Quorvel as a user would: from a release tarball (its signature checked first when a
# .minisig sits beside it) or from a build tree, into a folder of its own that the updater may
# later replace whole.
#
#   scripts/install.sh [--prefix DIR | --system] [--pubkey FILE] [TARBALL | BUILD_DIR]
#
# Default: the tree in ~/.local/lib/quorvel and the command ~/.local/bin/quorvel linking into it;
# --prefix DIR puts them in DIR/lib/quorvel and DIR/bin/quorvel. --system installs into
# /opt/quorvel with /usr/local/bin/quorvel. Without a source, build/release is installed.
# The desktop entry, icons and AppStream metadata are copied from the tree to where the desktop
# finds them: ~/.local/share (DIR/share, /usr/local/share). The updater replaces the tree only, so
# these copies stay as this script wrote them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

die() { echo "install: $*" >&2; exit 2; }
prefix="$HOME/.local" system=0 pubkey="" source=""
while [ $# -gt 0 ]; do
  case $1 in
    --prefix) prefix=$2; shift 2 ;;
    --system) system=1; shift ;;
    --pubkey) pubkey=$2; shift 2 ;;
    -*) die "unknown option $1" ;;
    *) source=$1; shift ;;
  esac
done
if [ "$system" = 1 ]; then
  tree=/opt/quorvel link=/usr/local/bin/quorvel data=/usr/local/share
else
  mkdir -p "$prefix"
  prefix=$(cd "$prefix" && pwd)
  tree=$prefix/lib/quorvel link=$prefix/bin/quorvel data=$prefix/share
fi
source=${source:-$here/build/release}
marker=share/quorvel/install.json

parent=$(dirname "$tree")
mkdir -p "$parent"
staged=$(mktemp -d "$parent/.quorvel.install-XXXXXX")
trap 'rm -rf "$staged"' EXIT

if [ -f "$source" ]; then
  if [ -f "$source.minisig" ]; then
    [ -n "$pubkey" ] || die "$source.minisig needs the release public key: --pubkey FILE"
    minisign -V -q -p "$pubkey" -m "$source" -x "$source.minisig" ||
      die "$source does not match its signature; nothing was installed"
  fi
  tar -xzf "$source" -C "$staged" --no-same-owner
  # A release tarball holds one top-level folder.
  entries=("$staged"/*)
  [ ${#entries[@]} -eq 1 ] && [ -d "${entries[0]}" ] || die "$source is not a Quorvel release tarball"
  new=${entries[0]}
elif [ -f "$source/CMakeCache.txt" ]; then
  cmake --install "$source" --prefix "$staged/tree" >/dev/null
  new=$staged/tree
else
  die "$source is neither a release tarball nor a build folder"
fi
[ -f "$new/$marker" ] && [ -x "$new/bin/quorvel" ] || die "$source holds no Quorvel tree"

# Only an earlier Quorvel install is replaced; any other folder in the way is left alone.
if [ -e "$tree" ] && [ ! -f "$tree/$marker" ]; then
  die "$tree exists and is not a Quorvel install; nothing was changed"
fi
if { [ -e "$link" ] || [ -L "$link" ]; } && [ "$(readlink "$link")" != "$tree/bin/quorvel" ]; then
  die "$link exists and is not a link to Quorvel; nothing was changed"
fi
chmod 755 "$new"
if [ -e "$tree" ]; then
  mv "$tree" "$staged/old"
fi
mv "$new" "$tree"
mkdir -p "$(dirname "$link")"
ln -sfn "$tree/bin/quorvel" "$link"

# The desktop entry names the command link: ~/.local/bin is not always on PATH.
entry=$tree/share/applications/com.quorvel.app.desktop
if [ -f "$entry" ]; then
  mkdir -p "$data/applications"
  python3 - "$entry" "$link" >"$staged/entry" <<'PY'
import sys
entry, link = sys.argv[1:]
# Quoted as desktop entries require: \ " ` $ escaped inside the quotes, then every backslash
# doubled and % written %%.
quoted = '"' + "".join("\\" + c if c in '"`$\\' else c for c in link) + '"'
exec_value = quoted.replace("\\", "\\\\").replace("%", "%%")
for line in open(entry):
    print("Exec=" + exec_value + "\n" if line.startswith("Exec=") else line, end="")
PY
  chmod 644 "$staged/entry"
  mv -f "$staged/entry" "$data/applications/com.quorvel.app.desktop"
  if [ -d "$tree/share/icons/hicolor" ]; then
    mkdir -p "$data/icons"
    cp -R "$tree/share/icons/hicolor" "$data/icons/"
  fi
  if [ -d "$tree/share/metainfo" ]; then
    mkdir -p "$data/metainfo"
    cp "$tree/share/metainfo/com.quorvel.app.metainfo.xml" "$data/metainfo/"
  fi
  # The desktop's caches, where the tools that keep them are installed.
  if command -v update-desktop-database >/dev/null; then
    update-desktop-database -q "$data/applications" || true
  fi
  if command -v gtk-update-icon-cache >/dev/null; then
    gtk-update-icon-cache -q -t -f "$data/icons/hicolor" || true
  fi
fi
echo "install: Quorvel $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$tree/$marker") is in $tree; start it with $link"
