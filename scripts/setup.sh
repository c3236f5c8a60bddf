#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine; does nothing when all is present.
set -euo pipefail
packages=(g++ clang libfuzzer-14-dev cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libsodium-dev libcli11-dev dosfstools mtools go-md2man
          nbdkit nbdkit-plugin-dev libnbd-bin libnbd-dev fuse3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
