#!/usr/bin/env bash
# Installs every Debian package that building and testing need; skips what is already there.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git zip unzip ca-certificates
  libgrpc++-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  libssl-dev libc-ares-dev nlohmann-json3-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev openssl libnghttp2-dev time
  clang libclang-rt-dev lld
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
