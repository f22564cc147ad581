#!/usr/bin/env bash
# Packs a release the way the Terraform Registry and filesystem mirrors take it:
#   terraform-provider-tidewarden_VERSION_linux_ARCH.zip   one per build: the executable
#                                                          terraform-provider-tidewarden_vVERSION at
#                                                          the root, LICENSE, THIRD_PARTY_NOTICES
#   terraform-provider-tidewarden_VERSION_linux_ARCH.cdx.json  its bill of materials (CycloneDX 1.5)
#   terraform-provider-tidewarden_VERSION_manifest.json    (copy of terraform-registry-manifest.json)
#   terraform-provider-tidewarden_VERSION_SHA256SUMS       (of all of the above)
#   terraform-provider-tidewarden_VERSION_SHA256SUMS.sig   (detached binary GPG signature of the
#                                                          sums, when GPG_FINGERPRINT names a key)
#
#   scripts/release.sh --inputs SNAPSHOT OUT_DIR BUILD_DIR...
#                       pack the provider of each build; SNAPSHOT is what `release_bom.py snapshot`
#                       wrote before the builds began (scripts/release_build.sh does all of it)
#   scripts/release.sh --sign OUT_DIR
#                       sign the sums of a set packed before, for example on the machine that
#                       holds the key
#
# The platform of each zip is read from its executable (ELF machine), not from this machine. The
# notices and the bill of materials are written from the link's map (scripts/release_bom.py): the
# archives really linked and the Debian packages that ship them. The inputs are checked against
# the snapshot at the link and once more at the end: a package upgraded while the build ran fails
# the release, named. The zips are reproducible: entries in a fixed order, every time the commit's
# (SOURCE_DATE_EPOCH), no extra attributes, so the same commit built from the same inputs gives the
# same checksums. The signing key is never part of the repository: GPG_FINGERPRINT names a key of
# the caller's keyring (GNUPGHOME), as the usual provider release tooling does.
set -euo pipefail

usage() {
  echo "usage: scripts/release.sh --inputs SNAPSHOT OUT_DIR BUILD_DIR... | scripts/release.sh --sign OUT_DIR" >&2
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
[ "${1:-}" = "--inputs" ] && [ $# -ge 4 ] || usage
snapshot=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
[ -f "$snapshot" ] || { echo "release: $snapshot not found" >&2; exit 1; }
out_dir=$3
shift 3

commit=$(git -C "$root" rev-parse HEAD)
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "release: warning: the working tree has changes that commit $commit does not hold" >&2
fi
# Every time in the set is the commit's, so that two builds of it give the same bytes.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct HEAD)}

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
build_dirs=()
for build_dir in "$@"; do
  build_dir=$(cd "$build_dir" && pwd)
  build_dirs+=("$build_dir")
  config="$build_dir/generated/build_config/build_config.h"
  binary="$build_dir/src/$name"
  [ -x "$binary" ] || { echo "release: $binary not found: build it first" >&2; exit 1; }
  v=$(sed -n 's/.*kVersion = "\(.*\)";.*/\1/p' "$config")
  if [ -n "$version" ] && [ "$v" != "$version" ]; then
    echo "release: $build_dir is version $v, not $version" >&2
    exit 1
  fi
  version=$v
  # The executable's package note names the commit it was built from: a build folder left from
  # another commit must not be packed as this one.
  built=$(readelf -n "$binary" | sed -n 's/.*"commit":"\([0-9a-f]*\)".*/\1/p')
  if [ "$built" != "$commit" ]; then
    echo "release: $binary was built from commit ${built:-unknown}, not $commit: build it again" >&2
    exit 1
  fi
  binaries+=("$binary")
done

mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
rm -f "$out_dir/${name}_${version}_"*

files=()
boms=()
for i in "${!binaries[@]}"; do
  binary=${binaries[$i]}
  build_dir=${build_dirs[$i]}
  os_arch=$(platform "$binary")
  mkdir -p "$stage/$os_arch"
  exe="$stage/$os_arch/${name}_v$version"
  cp "$binary" "$exe"
  cp "$root/LICENSE" "$stage/$os_arch/LICENSE"
  bom_name="${name}_${version}_${os_arch}.cdx.json"
  python3 "$root/scripts/release_bom.py" describe --build-dir "$build_dir" --executable "$binary" \
    --platform "$os_arch" --version "$version" --commit "$commit" --epoch "$epoch" \
    --license "$root/LICENSE" --snapshot "$snapshot" \
    --notices "$stage/$os_arch/THIRD_PARTY_NOTICES" --bom "$out_dir/$bom_name"
  chmod 0755 "$exe"
  chmod 0644 "$stage/$os_arch/LICENSE" "$stage/$os_arch/THIRD_PARTY_NOTICES"
  touch -d "@$epoch" "$exe" "$stage/$os_arch/LICENSE" "$stage/$os_arch/THIRD_PARTY_NOTICES"
  zip_name="${name}_${version}_${os_arch}.zip"
  # The executable first, at the root, as the Registry takes it; then the texts.
  (cd "$stage/$os_arch" &&
    TZ=UTC zip -q -X "$out_dir/$zip_name" "${name}_v$version" LICENSE THIRD_PARTY_NOTICES)
  files+=("$zip_name" "$bom_name")
  boms+=("$out_dir/$bom_name")
  echo "release: $zip_name: $(stat -c %s "$exe") bytes, $(file -b "$exe" | cut -d, -f1-2,4)"
done
manifest_name="${name}_${version}_manifest.json"
cp "$root/terraform-registry-manifest.json" "$out_dir/$manifest_name"
files+=("$manifest_name")
sums_name="${name}_${version}_SHA256SUMS"
(cd "$out_dir" && sha256sum $(printf '%s\n' "${files[@]}" | LC_ALL=C sort) > "$sums_name")
# The inputs once more, now that everything is packed: none may have changed since the link.
python3 "$root/scripts/release_bom.py" verify --snapshot "$snapshot" "${boms[@]}"
sign "$out_dir"

echo "Released $version in $out_dir:"
(cd "$out_dir" && ls -l "${name}_${version}_"* | awk '{print "  " $5 "  " $9}')
