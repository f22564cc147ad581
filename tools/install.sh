#!/usr/bin/env bash
# Installs a built provider into Terraform's implied local mirror under $HOME, where
# `terraform init` finds it without any CLI configuration and without a network, and prints the
# configuration that uses it.
#
#   tools/install.sh BUILD_DIR      (make install runs it with build-release)
set -euo pipefail

build_dir=${1:?usage: tools/install.sh BUILD_DIR}
build_dir=$(cd "$build_dir" && pwd)
config="$build_dir/generated/build_config/build_config.h"
binary="$build_dir/src/terraform-provider-tidewarden"
[ -f "$config" ] || { echo "install: $config not found: configure the build first" >&2; exit 1; }
[ -x "$binary" ] || { echo "install: $binary not found: build it first" >&2; exit 1; }

# The build's own settings, so a vendor build for another registry host installs under that host.
setting() { sed -n "s/.*$1 = \"\(.*\)\";.*/\1/p" "$config"; }
host=$(setting kRegistryHost)
version=$(setting kVersion)
case "$(uname -m)" in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) arch=$(uname -m) ;;
esac
os_arch="$(uname -s | tr '[:upper:]' '[:lower:]')_$arch"

# Terraform's default host may be left out of a source address; any other host must be given.
source_address="tidewarden/tidewarden"
if [ "$host" != "registry.terraform.io" ]; then source_address="$host/tidewarden/tidewarden"; fi

dir="$HOME/.terraform.d/plugins/$host/tidewarden/tidewarden/$version/$os_arch"
mkdir -p "$dir"
install -m 0755 "$binary" "$dir/terraform-provider-tidewarden_v$version"

cat <<TEXT
Installed $dir/terraform-provider-tidewarden_v$version

Use it from any configuration; \`terraform init\` finds it there, offline:

terraform {
  required_providers {
    tidewarden = {
      source  = "$source_address"
      version = "$version"
    }
  }
}

After reinstalling the same version, delete .terraform.lock.hcl in configurations that already
use it and run \`terraform init\` again: the lock file holds the old binary's checksum.

Alternatively, while developing the provider, skip \`terraform init\` for it altogether: put this
in ~/.terraformrc (or in the file that TF_CLI_CONFIG_FILE names) and Terraform runs the binary
straight from the build directory:

provider_installation {
  dev_overrides {
    "$host/tidewarden/tidewarden" = "$build_dir/src"
  }
  direct {}
}
TEXT
