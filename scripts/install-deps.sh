#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing both programs need, and
# any further packages named as arguments (scripts/fuzz.sh adds its compiler so).
# Idempotent: when every package is already there it says nothing and asks no mirror.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config python3 ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-system-dev libboost-filesystem-dev libboost-thread-dev libboost-chrono-dev
  libboost-date-time-dev libboost-serialization-dev libboost-stacktrace-dev
  nlohmann-json3-dev libfmt-dev
  libwxgtk3.2-dev xvfb xauth
  libssl-dev openssl libsqlite3-dev sqlite3
  libmosquitto-dev mosquitto mosquitto-clients
  zlib1g-dev libxml2-dev libmspack-dev gcab osslsigncode libcurl4-openssl-dev libicu-dev libsystemd-dev
  unzip zip dmidecode
  curl tinyproxy faketime
  iproute2
  libblkid-dev btrfs-progs
  libx11-dev
  libzip-dev
  xdotool imagemagick fonts-lato locales
  trayer
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
