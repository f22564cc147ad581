#!/usr/bin/env bash
# The release binary beside the Go reference provider, with the comparison scripts kept next to
# it (REFERENCE_BENCH, default ../shared/bench): start to handshake and memory over 30 starts,
# then CPU and peak memory while Terraform applies, refreshes and destroys 200 resources.
# Only ratios from one run mean much on a shared machine.
set -euo pipefail
build_dir=${1:-build-release}
bench_dir=${REFERENCE_BENCH:-../shared/bench}
provider="$build_dir/src/terraform-provider-tidewarden"
sandbox="$build_dir/sandbox/tidewarden-sandbox"
if [[ ! -f "$bench_dir/handshake_bench.py" || ! -f "$bench_dir/serve_bench.py" ]]; then
  echo "bench: no reference scripts in $bench_dir (set REFERENCE_BENCH); skipping the comparison"
  exit 0
fi
echo "== start to handshake, ours (A) beside the reference (B)"
python3 "$bench_dir/handshake_bench.py" "$provider" 30
if ! command -v terraform >/dev/null 2>&1; then
  echo "bench: no terraform on PATH; skipping the serving comparison"
  exit 0
fi
echo "== serving 200 resources"
python3 "$bench_dir/serve_bench.py" --provider "$provider" --sandbox "$sandbox" --resources 200 \
  --rounds "${BENCH_ROUNDS:-1}"
