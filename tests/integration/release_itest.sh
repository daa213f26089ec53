#!/usr/bin/env bash
# A release manager and a user, end to end: release.sh makes versions A and B with a key made
# here, install.sh puts A into a fresh prefix, a loopback HTTPS site publishes B, and A's own
# auto-updater installs B and relaunches into it. Nothing else in the prefix may change.
#
#   release_itest.sh SOURCE_DIR BUILD_DIR
#
# BUILD_DIR is kept between runs: the first run pays for one release build, later runs and the
# second version rebuild only what the version and the endpoints reach.
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
app_pid="" site_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$site_pid" ] && kill "$site_pid" 2>/dev/null || true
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
prefix="$work/prefix"
mkdir -p "$prefix/bin" "$prefix/share/keyrings"
echo tool >"$prefix/bin/other-tool"
echo secret >"$prefix/share/keyrings/login.keyring"
cp "$a" "$work/tampered.tar.gz"; cp "$b.minisig" "$work/tampered.tar.gz.minisig"
if "$src/scripts/install.sh" --prefix "$prefix" --pubkey "$work/release.pub" "$work/tampered.tar.gz" \
  >/dev/null 2>&1; then fail "install.sh took a tarball its signature does not match"; fi
[ ! -e "$prefix/lib/quorvel" ] || fail "the refused install left a tree"

"$src/scripts/install.sh" --prefix "$prefix" --pubkey "$work/release.pub" "$a" >/dev/null
[ "$(readlink "$prefix/bin/quorvel")" = "$prefix/lib/quorvel/bin/quorvel" ] || fail "no command link"

# Every file outside the application's tree, with its content, before and after.
outside() { (cd "$prefix" && find . -path ./lib/quorvel -prune -o -print0 | sort -z |
  xargs -0 -I{} sh -c 'printf "%s " "{}"; if [ -L "{}" ]; then readlink "{}"; elif [ -f "{}" ]; then sha256sum <"{}"; else echo dir; fi'); }
tree_files() { (cd "$1" && find . -type f | sort); }
before=$(outside)

# B is published; A starts with its first check shortened and updates itself.
cp "$b" "$b.minisig" "$work/site/downloads/"
cp "$work/dist-0.1.2/latest.json" "$work/site/downloads/latest.json"
home="$work/home"
mkdir -p "$home"
config="$home/.config/com.quorvel.app"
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
echo "PASS"
