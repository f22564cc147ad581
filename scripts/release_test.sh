#!/usr/bin/env bash
# The checks of `make release-test`, on a release set packed by `make release`:
#   1. each bill of materials valid CycloneDX (the CycloneDX JavaScript library's validator,
#      offline), and its recorded inputs those installed now (versions and SHA-256);
#   2. with GPG_FINGERPRINT set, the set's own signature, made by that key (verify_signature.sh);
#   3. the kit's ReleaseArchive tests (tests/kit/release_test.cpp) on DIST_DIR, under every
#      Terraform CLI found: the zips, checksums, notices and bills against the executables;
#   4. CLI scenarios of tests/e2e with the linux_arm64 executable of the set under qemu-user:
#      Terraform (amd64) starts it through a dev_overrides folder whose executable is a wrapper
#      that runs it with qemu-aarch64 (no binfmt registration needed), under the newest CLI;
#   5. the set built again from the same commit in other folders (REPRO_DIR, default build-repro
#      beside BUILD_DIR) and compared with DIST_DIR byte for byte.
#
#   scripts/release_test.sh BUILD_DIR DIST_DIR     (BUILD_DIR: the test build, with kit_test and
#                                                   e2e_test built)
set -euo pipefail

build_dir=$(cd "${1:?usage: scripts/release_test.sh BUILD_DIR DIST_DIR}" && pwd)
dist_dir=$(cd "${2:?usage: scripts/release_test.sh BUILD_DIR DIST_DIR}" && pwd)
name="terraform-provider-tidewarden"

root=$(cd "$(dirname "$0")/.." && pwd)
echo "release-test: the release set in $dist_dir"

boms=("$dist_dir"/"${name}"_*_linux_*.cdx.json)
[ ${#boms[@]} -eq 2 ] && [ -f "${boms[0]}" ] ||
  { echo "release-test: no bill of materials per platform in $dist_dir" >&2; exit 1; }
[ -d "$root/tools/sbom/node_modules" ] ||
  { echo "release-test: the CycloneDX validator is not installed (make setup-release)" >&2; exit 1; }
node "$root/tools/sbom/validate.js" "${boms[@]}"
python3 "$root/scripts/release_bom.py" verify "${boms[@]}"

if [ -n "${GPG_FINGERPRINT:-}" ]; then
  bash "$root/scripts/verify_signature.sh" "$dist_dir"
else
  echo "release-test: GPG_FINGERPRINT not set: the set's own signature is not checked"
fi

(cd "$build_dir" && TW_RELEASE_DIR="$dist_dir" ctest --output-on-failure -R '^ReleaseArchive\.')

# What the arm64 executable is tested on: plan, apply, import and destroy of both resources and
# both data sources, failure diagnostics, and Ctrl-C during a create.
scenarios=(
  "Project/ProjectScenarioTest.Run/create_rename_alert_email_replace_destroy"
  "Project/ProjectScenarioTest.Run/import"
  "Project/ProjectScenarioTest.Run/api_failures"
  "Token/TokenScenarioTest.Run/issue_replace_revoke"
  "Token/TokenScenarioTest.Run/api_failures"
  "Token/TokenScenarioTest.Run/bad_api_key"
  "DatasourcesCli.CataloguesInTheAPIsOrderThenNoChanges"
  "Cases/DatasourcesRead.Apply/server_error_with_code"
  "Interrupt/InterruptScenarioTest.Run/interrupted_project_create_lands_in_the_state"
)

zip=$(ls "$dist_dir"/${name}_*_linux_arm64.zip)
qemu=$(command -v qemu-aarch64 || true)
[ -n "$qemu" ] || { echo "release-test: qemu-aarch64 not found (make setup-release)" >&2; exit 1; }
arm64="$build_dir/release-arm64"
rm -rf "$arm64"
mkdir -p "$arm64/unpacked" "$arm64/plugins"
unzip -q "$zip" -d "$arm64/unpacked"
executable=$(ls "$arm64"/unpacked/${name}_v*)
cat > "$arm64/plugins/$name" <<EOF
#!/bin/sh
exec "$qemu" "$executable" "\$@"
EOF
chmod 0755 "$arm64/plugins/$name"
started=$("$arm64/plugins/$name" 2>&1 || true)  # started by hand, it says so and exits 1
case "$started" in
  *"This binary is a plugin"*) ;;
  *) echo "release-test: the arm64 executable does not run under $qemu: $started" >&2; exit 1 ;;
esac

newest=$(CHECKPOINT_DISABLE=1 /usr/local/bin/terraform version -json |
  sed -n 's/.*"terraform_version": *"\([^"]*\)".*/\1/p')
# CTest names a parameterised test "Suite/Test.Run/name  # GetParam() = name@terraform-VERSION".
pattern="^($(IFS='|'; echo "${scenarios[*]}"))( .*)?@terraform-${newest//./\\.}\$"
echo "release-test: the arm64 executable under $qemu, Terraform $newest"
(cd "$build_dir" && TW_PROVIDER_DIR="$arm64/plugins" ctest --output-on-failure -R "$pattern")
count=$(cd "$build_dir" && ctest -N -R "$pattern" | sed -n 's/^Total Tests: //p')
[ "${count:-0}" -ge "${#scenarios[@]}" ] ||
  { echo "release-test: only ${count:-0} of the arm64 scenarios are registered" >&2; exit 1; }

# The same commit built again, in other folders: every file of the set must be the same bytes.
repro=${REPRO_DIR:-$(dirname "$build_dir")/build-repro}
echo "release-test: the set built again in $repro"
rm -rf "$repro"
JOBS=${JOBS:-$(nproc)} bash "$root/scripts/release_build.sh" "$repro/dist" "$repro/amd64" "$repro/arm64"
differ=()
compared=0
for file in "$dist_dir"/"${name}"_*; do
  base=$(basename "$file")
  case "$base" in *.sig) continue ;; esac
  compared=$((compared + 1))
  if ! cmp -s "$file" "$repro/dist/$base"; then differ+=("$base"); fi
done
for file in "$repro/dist"/"${name}"_*; do
  [ -e "$dist_dir/$(basename "$file")" ] || differ+=("$(basename "$file") (only in the second set)")
done
if [ ${#differ[@]} -ne 0 ]; then
  echo "release-test: two builds of the same commit differ: ${differ[*]}" >&2
  for zip in "$dist_dir"/${name}_*.zip; do
    base=$(basename "$zip")
    [ -f "$repro/dist/$base" ] || continue
    for entry in $(unzip -Z1 "$zip"); do
      cmp -s <(unzip -p "$zip" "$entry") <(unzip -p "$repro/dist/$base" "$entry") ||
        echo "release-test:   $base: $entry differs" >&2
    done
  done
  exit 1
fi
echo "release-test: both builds gave the same $compared files"
echo "release-test: passed"
