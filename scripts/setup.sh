#!/usr/bin/env bash
# Installs every Debian and npm dependency the project needs; a quick no-op when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

# What building and running the app needs.
APP_DEBS=(
  # toolchain; the configure also looks for the test and benchmark libraries
  build-essential cmake ninja-build ccache pkg-config git libgtest-dev libgmock-dev libbenchmark-dev
  # core libraries
  libboost1.81-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev libsodium-dev libsecret-1-dev
  # desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev libxtst-dev libxi-dev
  # Wayland sessions: our own compositor connection and the virtual keyboard's keymap
  libwayland-dev libxkbcommon-dev
  # the HUD and the button as layer surfaces on compositors that offer them
  libgtk-layer-shell-dev
  # KWin's fake-input protocol, whose client code wayland-scanner generates at build time
  plasma-wayland-protocols
  # audio (sox draws the cues at build time)
  libpulse-dev pulseaudio pulseaudio-utils sox
  # engine
  libsqlite3-dev libpq-dev libpocketsphinx-dev pocketsphinx-en-us libsecret-tools
  # uploads in FLAC or Ogg
  libsndfile1-dev
  # the engine's /metrics (only its core library is linked)
  prometheus-cpp-dev
  # signed releases: scripts/release.sh signs with it, scripts/install.sh verifies with it
  minisign
)

# What only the tests, benchmarks and lint need.
TEST_DEBS=(
  clang-format clang-tidy
  # the engine's PostgreSQL store, a test voice, a test CA for the loopback TLS servers
  postgresql flite openssl
  # test rig
  xvfb xcompmgr dbus-x11 x11-utils xdotool xclip xterm xfonts-base imagemagick
  # a window manager that grabs Alt+Space, as desktops do, for the shortcut fallback test
  openbox
  chromium fonts-noto-color-emoji
  # python stand-in servers
  python3 python3-websockets
  # a GTK text field in another process for the dictation end-to-end test
  python3-gi gir1.2-gtk-3.0
  # the desktop entry and AppStream checks, gtk-launch, and the Debian package's lint
  desktop-file-utils appstream libgtk-3-bin lintian
  # a headless Wayland compositor and its clipboard tools for the Wayland suites
  sway wl-clipboard
  # sway's lazy XWayland for an X11 client under the Wayland rig, and its screenshots
  xwayland grim
  # KDE's compositor, run headless as a second Wayland rig
  kwin-wayland
  # the real desktop portal frontend, and the D-Bus binding of our stand-in backend behind it
  xdg-desktop-portal python3-dbus
  # a Secret Service on a private bus for the credential store's test
  gnome-keyring
  # the load balancer in front of several engine instances, with the shipped configuration
  haproxy
)
DEBS=("${APP_DEBS[@]}" "${TEST_DEBS[@]}")

missing=()
for p in "${DEBS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # 1.74 headers conflict with 1.81 ones.
  $SUDO apt-get remove -y -qq libboost1.74-dev >/dev/null 2>&1 || true
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page tooling and fonts come from npm; the lock file pins them.
if [ -f package.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
