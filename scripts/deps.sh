#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (clang and its
# sanitizer and libFuzzer run-times for the fuzz pass), only those that are missing.
set -euo pipefail
. "$(dirname "$0")/apt.sh"

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libzip-dev libdeflate-dev nlohmann-json3-dev
  qt6-base-dev libqcustomplot-dev
  xvfb xauth
  locales qt6-image-formats-plugins
  poppler-utils
  libftdi1-dev libserialport-dev
  desktop-file-utils libxml2-utils shared-mime-info libglib2.0-bin
  clang libclang-rt-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
fi

# Refresh the package lists when they are missing or older than a day.
lists=/var/lib/apt/lists
if [ -z "$(find "$lists" -maxdepth 1 -name '*Packages*' -mtime -1 2>/dev/null | head -n 1)" ]; then
  echo "deps: apt-get update"
  qv_apt_get deps update -q
fi

echo "deps: installing ${missing[*]}"
qv_apt_get deps install -y -q --no-install-recommends "${missing[@]}"
