#!/usr/bin/env bash
# Packs a release the way the Terraform Registry and filesystem mirrors take it:
#   terraform-provider-tidewarden_VERSION_linux_ARCH.zip   one per build (the binary
#                                                          terraform-provider-tidewarden_vVERSION)
#   terraform-provider-tidewarden_VERSION_manifest.json    (copy of terraform-registry-manifest.json)
#   terraform-provider-tidewarden_VERSION_SHA256SUMS       (of all of the above)
#   terraform-provider-tidewarden_VERSION_SHA256SUMS.sig   (detached binary GPG signature of the
#                                                          sums, when GPG_FINGERPRINT names a key)
#
#   scripts/release.sh OUT_DIR BUILD_DIR...   pack the provider of each build (make release runs it
#                                             with dist, build-release and build-release-arm64)
#   scripts/release.sh --sign OUT_DIR         sign the sums of a set packed before, for example
#                                             on the machine that holds the key
#
# The platform of each zip is read from its executable (ELF machine), not from this machine. The
# zips are reproducible (fixed file time, no extra attributes): the same binaries always give the
# same checksums. The signing key is never part of the repository: GPG_FINGERPRINT names a key of
# the caller's keyring (GNUPGHOME), as the usual provider release tooling does.
set -euo pipefail

usage() {
  echo "usage: scripts/release.sh OUT_DIR BUILD_DIR... | scripts/release.sh --sign OUT_DIR" >&2
  exit 2
}
name="terraform-provider-tidewarden"
root=$(cd "$(dirname "$0")/.." && pwd)

# Signs OUT_DIR's SHA256SUMS with the key GPG_FINGERPRINT names, or removes a signature left from
# an earlier run when no key is named, so that a signature never belongs to other sums.
sign() {
  local dir=$1 sums
  sums=$(cd "$dir" && ls ./*_SHA256SUMS 2>/dev/null | sed 's|^\./||')
  [ "$(echo "$sums" | grep -c .)" -eq 1 ] || { echo "release: no single *_SHA256SUMS in $dir" >&2; exit 1; }
  rm -f "$dir/$sums.sig"
  if [ -z "${GPG_FINGERPRINT:-}" ]; then
    echo "release: GPG_FINGERPRINT not set, $sums left unsigned"
    return
  fi
  gpg --batch --yes --local-user "$GPG_FINGERPRINT" --detach-sign \
    --output "$dir/$sums.sig" "$dir/$sums"
  echo "release: $sums.sig signed by $GPG_FINGERPRINT"
}

if [ "${1:-}" = "--sign" ]; then
  [ $# -eq 2 ] || usage
  sign "$2"
  exit 0
fi
[ $# -ge 2 ] || usage
out_dir=$1
shift

# The Terraform platform of an executable, from its ELF header's e_machine.
platform() {
  local machine
  machine=$(od -An -tu2 -j18 -N2 "$1" | tr -d ' ')
  case "$machine" in
    62) echo linux_amd64 ;;
    183) echo linux_arm64 ;;
    *) echo "release: $1: unknown ELF machine $machine" >&2; exit 1 ;;
  esac
}

version=""
binaries=()
for build_dir in "$@"; do
  config="$build_dir/generated/build_config/build_config.h"
  binary="$build_dir/src/$name"
  [ -x "$binary" ] || { echo "release: $binary not found: build it first" >&2; exit 1; }
  v=$(sed -n 's/.*kVersion = "\(.*\)";.*/\1/p' "$config")
  if [ -n "$version" ] && [ "$v" != "$version" ]; then
    echo "release: $build_dir is version $v, not $version" >&2
    exit 1
  fi
  version=$v
  binaries+=("$binary")
done

mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
rm -f "$out_dir/${name}_${version}_"*

files=()
for binary in "${binaries[@]}"; do
  os_arch=$(platform "$binary")
  mkdir -p "$stage/$os_arch"
  exe="$stage/$os_arch/${name}_v$version"
  cp "$binary" "$exe"
  chmod 0755 "$exe"
  touch -d "2000-01-01T00:00:00Z" "$exe"
  zip_name="${name}_${version}_${os_arch}.zip"
  (cd "$stage/$os_arch" && TZ=UTC zip -q -X "$out_dir/$zip_name" "${name}_v$version")
  files+=("$zip_name")
  echo "release: $zip_name: $(stat -c %s "$exe") bytes, $(file -b "$exe" | cut -d, -f1-2,4)"
done
manifest_name="${name}_${version}_manifest.json"
cp "$root/terraform-registry-manifest.json" "$out_dir/$manifest_name"
files+=("$manifest_name")
sums_name="${name}_${version}_SHA256SUMS"
(cd "$out_dir" && sha256sum $(printf '%s\n' "${files[@]}" | sort) > "$sums_name")
sign "$out_dir"

echo "Released $version in $out_dir:"
(cd "$out_dir" && ls -l "${name}_${version}_"* | awk '{print "  " $5 "  " $9}')
