#!/usr/bin/env bash
# Packs a release the way the Terraform Registry and filesystem mirrors expect it:
#   terraform-provider-tidewarden_VERSION_OS_ARCH.zip   (the binary terraform-provider-tidewarden_vVERSION)
#   terraform-provider-tidewarden_VERSION_manifest.json (copy of terraform-registry-manifest.json)
#   terraform-provider-tidewarden_VERSION_SHA256SUMS    (of the two above)
#
#   scripts/release.sh BUILD_DIR OUT_DIR      (make release runs it with build-release and dist)
#
# The zip is reproducible: fixed file time and no extra attributes, so the same binary always
# gives the same checksums.
set -euo pipefail

build_dir=${1:?usage: scripts/release.sh BUILD_DIR OUT_DIR}
out_dir=${2:?usage: scripts/release.sh BUILD_DIR OUT_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
config="$build_dir/generated/build_config.h"
binary="$build_dir/src/terraform-provider-tidewarden"
[ -x "$binary" ] || { echo "release: $binary not found: build it first" >&2; exit 1; }

version=$(sed -n 's/.*kVersion = "\(.*\)";.*/\1/p' "$config")
case "$(uname -m)" in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) arch=$(uname -m) ;;
esac
os_arch="$(uname -s | tr '[:upper:]' '[:lower:]')_$arch"
name="terraform-provider-tidewarden"

mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cp "$binary" "$stage/${name}_v$version"
strip --strip-all "$stage/${name}_v$version"
chmod 0755 "$stage/${name}_v$version"
touch -d "2000-01-01T00:00:00Z" "$stage/${name}_v$version"

zip_name="${name}_${version}_${os_arch}.zip"
manifest_name="${name}_${version}_manifest.json"
sums_name="${name}_${version}_SHA256SUMS"
rm -f "$out_dir/$zip_name" "$out_dir/$manifest_name" "$out_dir/$sums_name"
(cd "$stage" && TZ=UTC zip -q -X "$out_dir/$zip_name" "${name}_v$version")
cp "$root/terraform-registry-manifest.json" "$out_dir/$manifest_name"
(cd "$out_dir" && sha256sum "$zip_name" "$manifest_name" > "$sums_name")

size=$(stat -c %s "$stage/${name}_v$version")
echo "Released $version for $os_arch in $out_dir:"
(cd "$out_dir" && ls -l "$zip_name" "$manifest_name" "$sums_name" | awk '{print "  " $5 "  " $9}')
echo "Binary ${name}_v$version: $size bytes, needs:"
ldd "$stage/${name}_v$version" | sed 's/^\s*/  /'
