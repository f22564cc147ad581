#!/usr/bin/env bash
# Installs every Debian package that building and testing need; skips what is already there.
#
#   scripts/setup.sh            what `make build` and `make test` need
#   scripts/setup.sh release    also what `make release` and `make release-test` need: the arm64
#                               cross toolchain, the arm64 static archives of the same libraries
#                               (Debian's multiarch), qemu-user to run the arm64 binary, gnupg,
#                               Node.js and npm with the CycloneDX validator of tools/sbom (from
#                               the npm registry, at the versions of its lock file)
set -euo pipefail

mode=${1:-}
case "$mode" in
  "" | release) ;;
  *) echo "usage: scripts/setup.sh [release]" >&2; exit 2 ;;
esac

packages=(
  build-essential g++ cmake ninja-build pkg-config git zip unzip ca-certificates
  libgrpc++-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  libssl-dev libc-ares-dev nlohmann-json3-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev openssl libnghttp2-dev time
  clang libclang-rt-dev lld
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if [ "$mode" = release ]; then
  # The provider's libraries for arm64 are "Multi-Arch: same": installed beside the amd64 ones,
  # in /usr/lib/aarch64-linux-gnu, at the same version (apt updates the amd64 ones to match).
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "setup: adding the arm64 architecture"
    $SUDO dpkg --add-architecture arm64
    $SUDO apt-get update -qq
  fi
  packages+=(
    g++-aarch64-linux-gnu qemu-user gnupg file binutils
    libssl-dev:arm64 libprotobuf-dev:arm64 libnghttp2-dev:arm64 zlib1g-dev:arm64
    libc-ares-dev:arm64
  )
  # Node.js from Debian unless one is installed already (another packaging of it serves as well).
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The validator of the bills of materials, exactly as tools/sbom/package-lock.json pins it; no
# install scripts run, and the optional XML parts (native code) are left out.
if [ "$mode" = release ]; then
  sbom="$(cd "$(dirname "$0")/.." && pwd)/tools/sbom"
  if ! cmp -s "$sbom/package-lock.json" "$sbom/node_modules/.package-lock.json.installed" 2>/dev/null; then
    echo "setup: installing the CycloneDX validator (tools/sbom)"
    (cd "$sbom" && npm ci --omit=optional --ignore-scripts --no-audit --no-fund --loglevel=error)
    cp "$sbom/package-lock.json" "$sbom/node_modules/.package-lock.json.installed"
  fi
fi
