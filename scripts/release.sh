#!/usr/bin/env bash
# Makes a signed release: a build that carries the release key and the update endpoints, installed
# into a staging tree, packed as quorvel-VERSION-linux-x86_64.tar.gz (one top-level folder),
# signed with minisign, and announced in the channel's latest.json.
#
#   scripts/release.sh VERSION --key SECRET_KEY_FILE --channel stable|beta --base-url URL
#                      [--notes TEXT] [--out DIR] [--build-dir DIR]
#
# URL is where the site's downloads folder is published (e.g. https://quorvel.app/downloads):
# the stable manifest is URL/latest.json, the beta one URL/beta/latest.json, and the tarball goes
# beside its channel's manifest. DIR (default dist/) mirrors that folder; upload it as it is.
set -euo pipefail
cd "$(dirname "$0")/.."

die() { echo "release: $*" >&2; exit 2; }
[ $# -ge 1 ] || die "usage: release.sh VERSION --key SECRET_KEY_FILE --channel stable|beta --base-url URL"
version=$1; shift
key="" channel="" base_url="" notes="" out="dist" build_dir=""
while [ $# -gt 0 ]; do
  case $1 in
    --key) key=$2; shift 2 ;;
    --channel) channel=$2; shift 2 ;;
    --base-url) base_url=${2%/}; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    *) die "unknown argument $1" ;;
  esac
done
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?$ ]] || die "VERSION must look like 1.2.3 or 1.2.3-beta.1"
[ -f "$key" ] || die "--key must name a minisign secret key file"
[ "$channel" = stable ] || [ "$channel" = beta ] || die "--channel must be stable or beta"
[[ $base_url == https://* ]] || die "--base-url must be an https address"
build_dir=${build_dir:-build/release-$version}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The public half, recreated from the secret key, becomes a build setting.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
minisign -R -s "$key" -p "$work/release.pub" >/dev/null
pubkey=$(base64 -w0 "$work/release.pub")

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUORVEL_RELEASE_VERSION="$version" -DQUORVEL_CHANNEL="$channel" \
  -DQUORVEL_UPDATE_PUBKEY="$pubkey" \
  -DQUORVEL_UPDATE_STABLE_URL="$base_url/latest.json" \
  -DQUORVEL_UPDATE_BETA_URL="$base_url/beta/latest.json" >/dev/null
cmake --build "$build_dir" --target quorvel quorvel-engine

name="quorvel-$version-linux-x86_64"
top="quorvel-$version"
cmake --install "$build_dir" --prefix "$work/$top" >/dev/null

site_dir=$out
channel_url=$base_url
if [ "$channel" = beta ]; then site_dir=$out/beta; channel_url=$base_url/beta; fi
mkdir -p "$site_dir"
tarball="$site_dir/$name.tar.gz"
tar -C "$work" --owner=0 --group=0 --numeric-owner -czf "$tarball" "$top"
rm -f "$tarball.minisig"
minisign -S -s "$key" -m "$tarball" -x "$tarball.minisig" -t "file:$name.tar.gz version:$version"

python3 - "$site_dir/latest.json" "$version" "$notes" "$channel_url/$name.tar.gz" "$tarball.minisig" <<'PY'
import base64, datetime, json, sys
manifest, version, notes, url, sig = sys.argv[1:]
entry = {"url": url, "signature": base64.b64encode(open(sig, "rb").read()).decode()}
document = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {"linux-x86_64-tar": entry},
}
with open(manifest + ".tmp", "w") as f:
    json.dump(document, f, indent=2)
    f.write("\n")
PY
mv -f "$site_dir/latest.json.tmp" "$site_dir/latest.json"
echo "release: $tarball and $site_dir/latest.json are ready to publish at $channel_url"
