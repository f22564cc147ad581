#!/usr/bin/env bash
# Builds the release set of the checked-out commit: records the installed packages, builds the
# linux_amd64 executable natively and the linux_arm64 one with the cross toolchain, each in its
# own folder, and packs them (scripts/release.sh) into OUT_DIR. `make release` runs it with dist,
# build-release and build-release-arm64; `make release-test` once more in other folders, to
# compare the two sets byte for byte.
#
#   scripts/release_build.sh OUT_DIR AMD64_BUILD_DIR ARM64_BUILD_DIR
#
# The packages are recorded before the first compile, after scripts/setup.sh release has
# installed (or upgraded) what the build needs: a package that changes after that point fails the
# release, named, instead of giving an executable that no other build of the commit reproduces.
# Timestamps come from the commit (SOURCE_DATE_EPOCH), never from the clock. JOBS sets the
# parallel compiles (default: the number of processors). CMAKE_FLAGS is passed to both configures.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: scripts/release_build.sh OUT_DIR AMD64_BUILD_DIR ARM64_BUILD_DIR" >&2; exit 2; }
out_dir=$1
amd64_dir=$2
arm64_dir=$3
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}

bash "$root/scripts/setup.sh" release
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct HEAD)}
mkdir -p "$amd64_dir"
snapshot="$amd64_dir/release-inputs.json"
python3 "$root/scripts/release_bom.py" snapshot "$snapshot"

# shellcheck disable=SC2086  # CMAKE_FLAGS holds several options
[ -f "$amd64_dir/build.ninja" ] ||
  cmake -S "$root" -B "$amd64_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF \
    -DTW_STATIC=ON ${CMAKE_FLAGS:-}
# shellcheck disable=SC2086
[ -f "$arm64_dir/build.ninja" ] ||
  cmake -S "$root" -B "$arm64_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BUILD_TESTS=OFF \
    -DTW_STATIC=ON -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" ${CMAKE_FLAGS:-}
cmake --build "$amd64_dir" -j "$jobs" --target terraform-provider-tidewarden
cmake --build "$arm64_dir" -j "$jobs" --target terraform-provider-tidewarden

bash "$root/scripts/release.sh" --inputs "$snapshot" "$out_dir" "$amd64_dir" "$arm64_dir"
