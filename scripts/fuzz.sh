#!/usr/bin/env bash
# Runs every fuzz target of a TW_FUZZ build for the given seconds, FUZZ_JOBS of them at a time
# (default 1: one after the other).
# Usage: [FUZZ_JOBS=N] scripts/fuzz.sh BUILD_DIR SECONDS [TARGET...]
set -euo pipefail

build=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${FUZZ_JOBS:-1}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(msgpack_value json_value api_answer token_answer flags plugin_env protocol http_answer url h2_session
    hosts_file resolv_conf dns_answer)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target; its exit status says whether it found a failure.
run() {
  local t=$1
  local corpus="$build/corpus/$t" crashes="$build/crashes/$t"
  mkdir -p "$corpus" "$crashes"
  local dict=()
  if [ -f "$root/fuzz/dict/$t.dict" ]; then dict=(-dict="$root/fuzz/dict/$t.dict"); fi
  echo "fuzz: $t for ${seconds}s"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$crashes/" "${dict[@]}" \
    "$corpus" "$root/fuzz/corpus/$t" 2>"$build/fuzz-$t.log"
}

declare -A pids=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run "$t" &
  pids[$t]=$!
done
failed=()
for t in "${targets[@]}"; do
  if ! wait "${pids[$t]}"; then
    failed+=("$t")
    tail -n 40 "$build/fuzz-$t.log"
  fi
  echo "fuzz: $t"
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/fuzz-$t.log" | sed "s/^/  /" || true
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failures in ${failed[*]} (inputs in $build/crashes/)" >&2
  exit 1
fi
echo "fuzz: no failures"
