#!/usr/bin/env bash
# A release manager and a user, end to end: release.sh makes versions A and B with a key made
# here, install.sh puts A into a fresh prefix, a loopback HTTPS site publishes B, and A's own
# auto-updater installs B and relaunches into it. Nothing else in the prefix may change.
# Before that, the installed desktop entry must validate and start A; after, the same release
# build is packed as a Debian package that lintian accepts.
#
#   release_itest.sh SOURCE_DIR BUILD_DIR
#
# BUILD_DIR is kept between runs: the first run pays for one release build, later runs and the
# second version rebuild only what the version and the endpoints reach.
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
app_pid="" site_pid="" launched_pid="" xvfb_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  # An engine the updated app took over from the one before it is nobody's child.
  [ -n "${engine_exe:-}" ] && pkill -f -x "$engine_exe serve.*" 2>/dev/null || true
  [ -n "$launched_pid" ] && kill "$launched_pid" 2>/dev/null || true
  [ -n "$site_pid" ] && kill "$site_pid" 2>/dev/null || true
  [ -n "${DBUS_SESSION_BUS_PID:-}" ] && kill "$DBUS_SESSION_BUS_PID" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Polls a condition up to a generous bound; the bound only turns a hang into a failure.
wait_for() {
  local what=$1; shift
  for _ in $(seq 1200); do "$@" && return 0; sleep 0.25; done
  fail "timed out waiting for $what"
}

# An X server and a session bus of its own: the apps started here grab the shortcut and take
# names on the bus, so this need not wait for the suites that share the rig's desktop.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for "an X server of its own" test -s "$work/display"
export DISPLAY=":$(cat "$work/display")"
eval "$(dbus-launch --sh-syntax)"

# Keys, a test CA and a localhost certificate, all made now.
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" \
  -out "$work/ca.pem" -days 2 -subj "/CN=Quorvel Test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/srv.key" \
  -out "$work/srv.csr" -subj /CN=localhost 2>/dev/null
echo "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$work/ext.cnf"
openssl x509 -req -in "$work/srv.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -out "$work/srv.pem" -days 2 -extfile "$work/ext.cnf" 2>/dev/null

# The site runs first: its address is built into both releases.
mkdir -p "$work/site/downloads"
python3 "$src/tests/integration/update_site.py" --root "$work/site" --log "$work/site.log" \
  --port-file "$work/site.port" --cert "$work/srv.pem" --key "$work/srv.key" &
site_pid=$!
wait_for "the update site" test -s "$work/site.port"
base="https://127.0.0.1:$(cat "$work/site.port")/downloads"

for v in 0.1.1 0.1.2; do
  "$src/scripts/release.sh" "$v" --key "$work/release.key" --channel stable --base-url "$base" \
    --notes "release $v" --out "$work/dist-$v" --build-dir "$build" >/dev/null
done
a="$work/dist-0.1.1/quorvel-0.1.1-linux-x86_64.tar.gz"
b="$work/dist-0.1.2/quorvel-0.1.2-linux-x86_64.tar.gz"
tar -tzf "$a" | cut -d/ -f1 | sort -u | grep -qx "quorvel-0.1.1" || fail "A has not one top folder"
minisign -V -q -p "$work/release.pub" -m "$b" || fail "B's signature does not verify"
grep -q "file:quorvel-0.1.2-linux-x86_64.tar.gz version:0.1.2" "$b.minisig" ||
  fail "B's trusted comment does not name the file and version"
python3 - "$work/dist-0.1.2/latest.json" "$base" <<'PY' || fail "B's latest.json"
import json, sys
m = json.load(open(sys.argv[1]))
assert m["version"] == "0.1.2" and m["notes"] == "release 0.1.2" and m["pub_date"], m
entry = m["platforms"]["linux-x86_64-tar"]
assert entry["url"] == sys.argv[2] + "/quorvel-0.1.2-linux-x86_64.tar.gz", entry
assert entry["signature"], entry
PY

# A tampered tarball is refused by install.sh and installs nothing.
# A space in the prefix: the desktop entry's Exec must quote the command's path.
prefix="$work/the prefix"
mkdir -p "$prefix/bin" "$prefix/share/keyrings"
echo tool >"$prefix/bin/other-tool"
echo secret >"$prefix/share/keyrings/login.keyring"
cp "$a" "$work/tampered.tar.gz"; cp "$b.minisig" "$work/tampered.tar.gz.minisig"
if "$src/scripts/install.sh" --prefix "$prefix" --pubkey "$work/release.pub" "$work/tampered.tar.gz" \
  >/dev/null 2>&1; then fail "install.sh took a tarball its signature does not match"; fi
[ ! -e "$prefix/lib/quorvel" ] || fail "the refused install left a tree"

"$src/scripts/install.sh" --prefix "$prefix" --pubkey "$work/release.pub" "$a" >/dev/null
[ "$(readlink "$prefix/bin/quorvel")" = "$prefix/lib/quorvel/bin/quorvel" ] || fail "no command link"

# The desktop finds the entry, the icons and the metadata in the prefix's share folder.
data="$prefix/share"
entry="$data/applications/com.quorvel.app.desktop"
desktop-file-validate "$entry" || fail "the installed desktop entry does not validate"
grep -qxF "Exec=\"$prefix/bin/quorvel\"" "$entry" || fail "the entry does not start the command: $(grep ^Exec= "$entry")"
python3 - "$data/icons/hicolor" <<'PY' || fail "the installed icons"
import struct, sys
root = sys.argv[1]
for size in (16, 22, 24, 32, 48, 64, 128, 256, 512):
    head = open(f"{root}/{size}x{size}/apps/com.quorvel.app.png", "rb").read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", size
    assert struct.unpack(">II", head[16:24]) == (size, size), (size, head[16:24])
assert "<svg" in open(f"{root}/scalable/apps/com.quorvel.app.svg").read()
PY
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net "$data/metainfo/com.quorvel.app.metainfo.xml" >"$work/appstream.log" ||
    { cat "$work/appstream.log" >&2; fail "the installed AppStream metadata does not validate"; }
fi

# The desktop starts the installed A from its entry: a process of the tree's executable whose
# window carries the entry's StartupWMClass.
exe_pid() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$1" ] && [ "$(awk '{print $3}' "$p/stat" 2>/dev/null)" != Z ] &&
      { echo "${p#/proc/}"; return 0; }
  done
  return 1
}
launched() { launched_pid=$(exe_pid "$prefix/lib/quorvel/bin/quorvel"); }
wm_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
[ -n "$wm_class" ] || fail "the entry names no StartupWMClass"
has_window() { xdotool search --all --pid "$launched_pid" --class "^$wm_class\$" >/dev/null 2>&1; }
gone() { [ ! -d "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]; }
# The installed app runs the engine of its own tree; here on a free port, so that no engine the
# machine may run is touched.
engine_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export QUORVEL_LOCAL_ENGINE_URL="http://127.0.0.1:$engine_port"
engine_exe="$prefix/lib/quorvel/bin/quorvel-engine"
launch_home="$work/launch-home"
mkdir -p "$launch_home/.config/com.quorvel.app"
# A config names the engine and the shortcut at least.
engine_config() { printf '{"engine_url": "%s", "hotkey": "Alt+Space"}\n' "$QUORVEL_LOCAL_ENGINE_URL"; }
engine_config >"$launch_home/.config/com.quorvel.app/config.json"
HOME="$launch_home" XDG_CONFIG_HOME="$launch_home/.config" XDG_DATA_HOME="$launch_home/.local/share" \
  XDG_DATA_DIRS="$data:/usr/share" gtk-launch com.quorvel.app >"$work/launch.log" 2>&1 ||
  { cat "$work/launch.log" >&2; fail "gtk-launch could not start the entry"; }
wait_for "the installed A to start from its entry" launched
wait_for "a Quorvel window of the launched process" has_window
engine_answers() { curl -sf "$QUORVEL_LOCAL_ENGINE_URL/health" >/dev/null; }
wait_for "the launched A to start its own engine" exe_pid "$engine_exe"
wait_for "A's engine to answer" engine_answers
kill "$launched_pid"
wait_for "the launched A to end" gone "$launched_pid"
launched_pid=""
engine_gone() { ! exe_pid "$engine_exe" >/dev/null; }
wait_for "A's engine to stop with it" engine_gone

# Every file outside the application's tree, with its content, before and after.
outside() { (cd "$prefix" && find . -path ./lib/quorvel -prune -o -print0 | sort -z |
  xargs -0 -I{} sh -c 'printf "%s " "{}"; if [ -L "{}" ]; then readlink "{}"; elif [ -f "{}" ]; then sha256sum <"{}"; else echo dir; fi'); }
tree_files() { (cd "$1" && find . -type f | sort); }
before=$(outside)

# B is published; A starts with its first check shortened and updates itself.
cp "$b" "$b.minisig" "$work/site/downloads/"
cp "$work/dist-0.1.2/latest.json" "$work/site/downloads/latest.json"
home="$work/home"
config="$home/.config/com.quorvel.app"
mkdir -p "$config"
engine_config >"$config/config.json"
HOME="$home" XDG_CONFIG_HOME="$home/.config" SSL_CERT_FILE="$work/ca.pem" \
  "$prefix/bin/quorvel" --first-update-check=1 >"$work/app.log" 2>&1 &
app_pid=$!

marker_says() { grep -q "\"version\": \"$1\"" "$prefix/lib/quorvel/share/quorvel/install.json"; }
running_version_is() {
  python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1])).get("last_run_version") != sys.argv[2])' \
    "$config/config.json" "$1" 2>/dev/null
}
wait_for "B to be installed" marker_says 0.1.2
grep -q "autoupdate: found v0.1.2, installing" "$config/debug.log" || fail "A did not find B itself"
wait_for "the relaunched process to run B" running_version_is 0.1.2
kill -0 "$app_pid" || fail "the relaunched application is not running"
[ "$(readlink "/proc/$app_pid/exe")" = "$prefix/lib/quorvel/bin/quorvel" ] ||
  fail "the running process is $(readlink "/proc/$app_pid/exe")"
grep -q "autoupdate: v0.1.2 installed — relaunching" "$config/debug.log" || fail "no relaunch logged"

mkdir -p "$work/b-tree" && tar -xzf "$b" -C "$work/b-tree"
[ "$(tree_files "$prefix/lib/quorvel")" = "$(tree_files "$work/b-tree/quorvel-0.1.2")" ] ||
  fail "the installed tree is not B's"
cmp -s "$prefix/lib/quorvel/bin/quorvel" "$work/b-tree/quorvel-0.1.2/bin/quorvel" ||
  fail "the installed executable is not B's"
[ "$(outside)" = "$before" ] || { diff <(echo "$before") <(outside) >&2; fail "the prefix changed outside the tree"; }
[ -z "$(ls -A "$prefix/lib" | grep -v '^quorvel$')" ] || fail "left-overs beside the tree: $(ls -A "$prefix/lib")"
# The same release build as a Debian package: the tree in /opt, the command and the desktop files
# in /usr, dependencies read from what the binaries link, nothing lintian calls an error or a
# warning.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack could not make the Debian package"; }
deb=$(echo "$work"/deb/quorvel_0.1.2-1_*.deb)
[ -f "$deb" ] || fail "no package: $(ls "$work/deb")"
dpkg-deb -c "$deb" | awk '{ if ($7 == "->") print $6, $7, $8; else print $6 }' >"$work/deb.list"
for want in ./opt/quorvel/bin/quorvel ./opt/quorvel/share/quorvel/install.json \
  "./usr/bin/quorvel -> /opt/quorvel/bin/quorvel" ./usr/share/applications/com.quorvel.app.desktop \
  ./usr/share/icons/hicolor/scalable/apps/com.quorvel.app.svg \
  ./usr/share/icons/hicolor/256x256/apps/com.quorvel.app.png \
  ./usr/share/metainfo/com.quorvel.app.metainfo.xml ./usr/share/doc/quorvel/copyright; do
  grep -qxF "$want" "$work/deb.list" || fail "the package lacks $want"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libgtk-3-0 libwebkit2gtk-4.1-0 libpulse0 libsodium23; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "the package does not depend on $lib: $depends"
done
mkdir -p "$work/deb-root" && dpkg-deb -x "$deb" "$work/deb-root"
desktop-file-validate "$work/deb-root/usr/share/applications/com.quorvel.app.desktop" ||
  fail "the package's desktop entry does not validate"
grep -qx "Exec=/usr/bin/quorvel" "$work/deb-root/usr/share/applications/com.quorvel.app.desktop" ||
  fail "the package's entry does not start /usr/bin/quorvel"
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian rejects the package"; }
echo "PASS"
