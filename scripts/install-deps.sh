#!/usr/bin/env bash
# Installs what is needed on Debian 12, for one of two profiles:
#   scripts/install-deps.sh        building, running and testing (everything
#                                  scripts/test.sh and the other scripts use)
#   scripts/install-deps.sh --run  building and running the program without
#                                  tray only (scripts/run.sh): the run
#                                  preset's configuration and the program's
#                                  libraries
# Safe to run again: apt-get runs only when a package is missing, npm only
# when the lock file changed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
profile="test"
case ${1:-} in
  --run) profile=run ;;
  "") ;;
  *) echo "usage: $0 [--run]" >&2; exit 2 ;;
esac

# What configuring the run preset finds (CMakeLists.txt,
# src/platform/linux/sources.cmake) and the program links: Boost and
# OpenSSL's libcrypto.
packages=(cmake ninja-build g++ libboost1.81-dev libssl-dev)
if [[ $profile == test ]]; then
  packages+=(
    # The other presets: the tray's GTK plugin with AppIndicator
    # (pkg-config), and GoogleTest.
    pkg-config libayatana-appindicator3-dev libgtest-dev
    clang-format clang-16 libclang-rt-16-dev clang-tidy-16
    libsimdjson-dev  # the JSON differential tests and fuzzer (and bench/run.sh)
    python3 python3-websockets
    nodejs npm
    curl procps iproute2 util-linux strace
    chromium
    xvfb dbus libglib2.0-bin xfce4-panel xdotool x11-utils imagemagick xdg-utils
    desktop-file-utils librsvg2-bin
    dunst  # a real notification daemon for the tray test without a tray host
    dpkg-dev  # dpkg-shlibdeps, for the Linux package's dependencies
    g++-mingw-w64-x86-64-posix wine64 nsis openbox
    osslsigncode  # signs the Windows program and its installer
    zip python3-yaml python3-jsonschema  # the release: portable archive, winget manifest
    obs-studio obs-plugins libgl1-mesa-dri  # the real peer of /obs, headless on Xvfb
    firefox-esr  # the second browser engine
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # node may come from another repository that names its package the same
    # but bundles npm; accept any working node and npm.
    if [[ $p == npm || $p == nodejs ]] && command -v node >/dev/null && command -v npm >/dev/null; then
      continue
    fi
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Test peers from npm, pinned by the committed lock file.
e2e="$here/tests/e2e"
if [[ $profile == test && -f $e2e/package-lock.json ]]; then
  stamp="$e2e/node_modules/.lock-stamp"
  if [[ ! -f $stamp ]] || ! cmp -s "$e2e/package-lock.json" "$stamp"; then
    (cd "$e2e" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
    cp "$e2e/package-lock.json" "$stamp"
  fi
fi
