# Sourced by scripts/test.sh: starts the services the suites need and stops them on exit.
# Everything listens on loopback or on private sockets under $RIG_DIR.

RIG_DIR=$(mktemp -d /tmp/quorvel-rig.XXXXXX)
RIG_PIDS=()
export RIG_DIR

rig_stop() {
  for pid in "${RIG_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -f "$RIG_DIR/runtime/pulse/pid" ]; then kill "$(cat "$RIG_DIR/runtime/pulse/pid")" 2>/dev/null || true; fi
  if [ -n "${RIG_PG_DATA:-}" ] && [ -d "$RIG_PG_DATA" ]; then
    rig_as_postgres "$RIG_PG_BIN/pg_ctl" -D "$RIG_PG_DATA" -m immediate stop >/dev/null 2>&1 || true
  fi
  wait 2>/dev/null || true
  rm -rf "$RIG_DIR"
  if [ -n "${RIG_SWAY_DIR:-}" ]; then rm -rf "$RIG_SWAY_DIR"; fi
}

# A service that did not come up stops the run here, with the end of its log, instead of failing
# suites later for a reason they cannot name.
rig_fail() {
  echo "rig: $1 did not start" >&2
  [ -f "$2" ] && tail -n 20 "$2" >&2
  return 1
}

# An X server of our own, with a compositor so transparent windows get real alpha.
rig_start_display() {
  local n
  for n in $(seq 90 120); do [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break; done
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >"$RIG_DIR/xvfb.log" 2>&1 &
  RIG_PIDS+=($!)
  export DISPLAY=":$n"
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  xdpyinfo >/dev/null 2>&1 || rig_fail "Xvfb on $DISPLAY" "$RIG_DIR/xvfb.log"
  xcompmgr -n >/dev/null 2>&1 &
  RIG_PIDS+=($!)
  export NO_AT_BRIDGE=1 GDK_BACKEND=x11
  # The X11 suites run an X11 session even when started from a Wayland desktop.
  unset WAYLAND_DISPLAY
}

# A private session bus, so GLib never autolaunches one.
rig_start_dbus() {
  eval "$(dbus-launch --sh-syntax)"
  RIG_PIDS+=("$DBUS_SESSION_BUS_PID")
  export DBUS_SESSION_BUS_ADDRESS
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetId >/dev/null 2>&1 || rig_fail "the D-Bus session bus" ""
}

# A state-free PulseAudio daemon whose default source is a virtual microphone (vmic) fed by
# whatever plays into the null sink vsink.
rig_start_pulse() {
  export XDG_RUNTIME_DIR="$RIG_DIR/runtime"
  mkdir -p "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
  cat >"$RIG_DIR/test.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=vsink sink_properties=device.description=VirtualSpeaker
load-module module-remap-source master=vsink.monitor source_name=vmic source_properties=device.description=VirtualMic
set-default-sink vsink
set-default-source vmic
PA
  pulseaudio -D -n -F "$RIG_DIR/test.pa" --exit-idle-time=-1 --log-target="file:$RIG_DIR/pa.log" || true
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || rig_fail "PulseAudio" "$RIG_DIR/pa.log"
  # The null sink renders in large blocks while idle; a silent stream keeps first data prompt.
  pacat -p -d vsink --latency-msec=20 --format=s16le --rate=44100 --channels=2 </dev/zero >/dev/null 2>&1 &
  RIG_PIDS+=($!)
}

rig_as_postgres() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# A throw-away PostgreSQL cluster on a loopback port; exports RIG_PG_URL.
rig_start_postgres() {
  RIG_PG_BIN=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n1)
  RIG_PG_DATA="$RIG_DIR/pg"
  mkdir -p "$RIG_PG_DATA"
  [ "$(id -u)" = 0 ] && chown postgres "$RIG_DIR" "$RIG_PG_DATA" && chmod 755 "$RIG_DIR"
  rig_as_postgres "$RIG_PG_BIN/initdb" -D "$RIG_PG_DATA" -U quorvel --auth=trust >"$RIG_DIR/initdb.log" 2>&1 ||
    rig_fail "PostgreSQL's initdb" "$RIG_DIR/initdb.log"
  # A free port, so rigs of several checkouts can run side by side.
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  rig_as_postgres "$RIG_PG_BIN/pg_ctl" -D "$RIG_PG_DATA" -l "$RIG_DIR/pg.log" -w \
    -o "-k $RIG_PG_DATA -h 127.0.0.1 -p $port" start >/dev/null || true
  "$RIG_PG_BIN/pg_isready" -q -h 127.0.0.1 -p "$port" -t 10 ||
    rig_fail "PostgreSQL on 127.0.0.1:$port" "$RIG_DIR/pg.log"
  export RIG_PG_URL="postgresql://quorvel@127.0.0.1:$port/postgres"
}

# A headless sway for the Wayland suites. sway refuses to run as root, so under root it runs as
# nobody, in a runtime folder of its own: D-Bus and PulseAudio refuse the rig's runtime folder
# once another user owns it. Exports RIG_WAYLAND_DISPLAY (an absolute socket path) and
# RIG_SWAYSOCK, not WAYLAND_DISPLAY itself: the app picks its backends by WAYLAND_DISPLAY, and the
# X11 suites (DISPLAY, GDK_BACKEND=x11) must keep seeing an X11 session. Wayland suites set
# WAYLAND_DISPLAY and SWAYSOCK for the processes they start. sway starts XWayland on the first X
# client it runs (`swaymsg exec`, which also sets that client's DISPLAY); XWayland admits its own
# user only, so X clients under sway run through sway as nobody.
rig_start_sway() {
  RIG_SWAY_DIR=$(mktemp -d /tmp/quorvel-sway.XXXXXX)
  local runtime="$RIG_SWAY_DIR/runtime" log="$RIG_SWAY_DIR/sway.log" as_user=()
  mkdir -p "$runtime"
  cat >"$RIG_SWAY_DIR/config" <<'SWAY'
xwayland enable
# sway tiles; a test window floats so that it keeps its own size.
for_window [title="^quorvel-test"] floating enable
# The user's own binding, which a shortcut of the app must not take over.
set $mod Mod4
bindsym $mod+Shift+Return nop rig-user-binding
SWAY
  chmod 755 "$RIG_SWAY_DIR"
  chmod 644 "$RIG_SWAY_DIR/config"
  if [ "$(id -u)" = 0 ]; then
    chown 65534:65534 "$runtime"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all)
  fi
  chmod 700 "$runtime"
  env -i PATH="$PATH" HOME="$RIG_SWAY_DIR" XDG_RUNTIME_DIR="$runtime" WLR_BACKENDS=headless \
    WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman "${as_user[@]}" \
    sway -c "$RIG_SWAY_DIR/config" >"$log" 2>&1 &
  RIG_PIDS+=($!)
  export RIG_WAYLAND_DISPLAY="$runtime/wayland-1"
  for _ in $(seq 100); do
    RIG_SWAYSOCK=$(ls "$runtime"/sway-ipc.*.sock 2>/dev/null | head -n1 || true)
    [ -S "$RIG_WAYLAND_DISPLAY" ] && [ -n "$RIG_SWAYSOCK" ] &&
      swaymsg -s "$RIG_SWAYSOCK" -t get_version >/dev/null 2>&1 && break
    sleep 0.1
  done
  export RIG_SWAYSOCK
  swaymsg -s "$RIG_SWAYSOCK" -t get_version >/dev/null 2>&1 || rig_fail "headless sway" "$log"
}

# A headless KWin for the Wayland suites, on a private session bus of its own: it takes
# org.kde.kglobalaccel and org.kde.KWin there, which the rig's bus must keep free for the X11
# suites. Runs from a copy of the binary, since its file capability (cap_sys_resource) makes
# exec fail where that capability is not ours to grant; with no polkit or logind here, KWin
# checks no permissions for its privileged protocols (fake input). Exports
# RIG_KWIN_WAYLAND_DISPLAY (an absolute socket path) and RIG_KWIN_DBUS, for the suites to set.
rig_start_kwin() {
  RIG_KWIN_DIR="$RIG_DIR/kwin"
  local runtime="$RIG_KWIN_DIR/runtime" log="$RIG_KWIN_DIR/kwin.log" bus
  mkdir -p "$runtime"
  chmod 700 "$runtime"
  cp /usr/bin/kwin_wayland "$RIG_KWIN_DIR/kwin_wayland" || { rig_fail "KWin (not installed)" ""; return 1; }
  bus=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=3 \
    3>"$RIG_KWIN_DIR/dbus.pid")
  RIG_PIDS+=("$(cat "$RIG_KWIN_DIR/dbus.pid")")
  env -i PATH="$PATH" HOME="$RIG_KWIN_DIR" XDG_RUNTIME_DIR="$runtime" \
    DBUS_SESSION_BUS_ADDRESS="$bus" KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 KWIN_COMPOSE=Q \
    QT_QUICK_BACKEND=software LIBGL_ALWAYS_SOFTWARE=1 \
    "$RIG_KWIN_DIR/kwin_wayland" --virtual --socket quorvel-kwin --no-lockscreen \
    --width 1280 --height 800 >"$log" 2>&1 &
  RIG_PIDS+=($!)
  # KWin reads its settings from $HOME/.config/kwinrc; the suites write there as a user's app would.
  mkdir -p "$RIG_KWIN_DIR/.config"
  export RIG_KWIN_WAYLAND_DISPLAY="$runtime/quorvel-kwin" RIG_KWIN_DBUS="$bus" \
    RIG_KWIN_CONFIG_HOME="$RIG_KWIN_DIR/.config"
  for _ in $(seq 150); do
    [ -S "$RIG_KWIN_WAYLAND_DISPLAY" ] && DBUS_SESSION_BUS_ADDRESS="$bus" dbus-send --session \
      --print-reply --dest=org.kde.KWin /KWin org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  [ -S "$RIG_KWIN_WAYLAND_DISPLAY" ] || rig_fail "headless KWin" "$log"
}
