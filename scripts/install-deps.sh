#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12, as root.
# Idempotent: a machine that already has every package only pays for one dpkg query.
set -euo pipefail

APT_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git make
  # core libraries
  libboost1.81-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libicu-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libopus-dev libsoxr-dev
  libpulse-dev libsecret-1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # real services the tests start: sound, credential store, display
  pulseaudio pulseaudio-utils espeak-ng sox ffmpeg
  gnome-keyring libsecret-tools dbus
  # signed update fixtures, made at test time
  minisign openssl
  # locale sources: a test builds a decimal-comma locale from them
  locales
  xvfb xauth xdotool x11-utils
  # a real terminal for the end-to-end tests that start the app from a shell
  tmux
  # desktop app
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev
  libqt6svg6 libx11-dev libxcb1-dev libgl-dev
  # page tests (no browser download: Debian's chromium)
  chromium
)

# `make fuzz` only: clang and its libFuzzer runtime.
if [ "${1:-}" = "--fuzz" ]; then
  APT_PACKAGES+=(clang libclang-rt-14-dev)
fi

# One query for all of them (one per package costs seconds on every build).
declare -A installed=()
while read -r name status; do
  [ "$status" = ii ] && installed[${name%%:*}]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${APT_PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all system packages present"
fi

# Node.js and npm: the machine image brings Node 20; Debian's nodejs is the fallback.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends nodejs npm
fi

# Page dependencies (only when the page exists and its lock file changed).
here=$(cd "$(dirname "$0")/.." && pwd)
for dir in "$here/ui" "$here/tests/e2e"; do
  if [ -f "$dir/package.json" ]; then
    stamp="$dir/node_modules/.install-stamp"
    if [ ! -f "$stamp" ] || [ "$dir/package.json" -nt "$stamp" ] || \
       { [ -f "$dir/package-lock.json" ] && [ "$dir/package-lock.json" -nt "$stamp" ]; }; then
      echo "install-deps: npm install in ${dir#$here/}"
      (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --loglevel=error)
      touch "$stamp"
    fi
  fi
done
