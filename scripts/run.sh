#!/usr/bin/env bash
# Installs what is missing, builds a release and starts Quorvel, with the local engine when the
# app uses it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
# Only what runs here: the app (with its pages and sounds) and the engine, not tests or benchmarks.
cmake --build --preset release --target quorvel quorvel-engine

LOCAL_ENGINE_URL="http://127.0.0.1:54321"
config_dir="${XDG_CONFIG_HOME:-$HOME/.config}/com.quorvel.app"
engine_bin=./build/release/engine/quorvel-engine
engine_data="$HOME/.local/share/quorvel-engine"
engine_pid=""

# The app's engine_url; empty when there is no readable config yet (the app then uses the default).
configured_engine_url() {
  python3 - "$config_dir/config.json" <<'PY' 2>/dev/null || true
import json, sys
try:
    value = json.load(open(sys.argv[1])).get("engine_url", "")
    print(value if isinstance(value, str) else "")
except Exception:
    pass
PY
}

stored_credential() {
  if command -v secret-tool >/dev/null 2>&1 &&
    secret-tool lookup application com.quorvel.app kind engine-credential 2>/dev/null; then
    return 0
  fi
  [ -s "$config_dir/credential" ] && cat "$config_dir/credential"
}

# The HTTP status the engine gives this credential; the credential goes through stdin, never argv.
credential_status() {
  printf 'Authorization: Bearer %s\n' "$1" |
    curl -s -o /dev/null -w '%{http_code}' -H @- -H 'Content-Type: application/json' \
      --data '{"action":"list"}' "$LOCAL_ENGINE_URL/functions/v1/vocab" || true
}

store_credential() {
  if command -v secret-tool >/dev/null 2>&1 &&
    printf '%s' "$1" | secret-tool store --label="Quorvel engine credential" \
      application com.quorvel.app kind engine-credential 2>/dev/null; then
    return 0
  fi
  # No Secret Service: a file only the user can read, written whole or not at all.
  mkdir -p "$config_dir"
  (umask 077 && printf '%s' "$1" >"$config_dir/credential.tmp")
  mv -f "$config_dir/credential.tmp" "$config_dir/credential"
}

start_local_engine() {
  if curl -fs -o /dev/null "$LOCAL_ENGINE_URL/health"; then
    echo "run: using the engine already listening on $LOCAL_ENGINE_URL"
  else
    mkdir -p "$engine_data"
    "$engine_bin" serve --listen 127.0.0.1:54321 --data "$engine_data" >>"$engine_data/engine.log" 2>&1 &
    engine_pid=$!
    for _ in $(seq 100); do
      curl -fs -o /dev/null "$LOCAL_ENGINE_URL/health" && break
      kill -0 "$engine_pid" 2>/dev/null || { echo "run: the engine did not start; see $engine_data/engine.log" >&2; exit 1; }
      sleep 0.1
    done
  fi
  local credential
  credential=$(stored_credential || true)
  if [ -z "$credential" ] || [ "$(credential_status "$credential")" = 401 ]; then
    local owner
    owner=$(id -un | tr -c 'A-Za-z0-9._@\n-' '_')
    credential=$("$engine_bin" credential create "$owner" --data "$engine_data" | tail -n 1)
    store_credential "$credential"
    echo "run: created an engine credential for $owner and stored it for the app"
  fi
}

stop_local_engine() {
  if [ -n "$engine_pid" ]; then
    kill -TERM "$engine_pid" 2>/dev/null || true
    wait "$engine_pid" 2>/dev/null || true
  fi
}

engine_url=$(configured_engine_url)
if [ -z "$engine_url" ] || [ "$engine_url" = "$LOCAL_ENGINE_URL" ]; then
  trap stop_local_engine EXIT
  trap 'exit 130' INT TERM
  start_local_engine
fi
status=0
./build/release/src/quorvel "$@" || status=$?
exit $status
