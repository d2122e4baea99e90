#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer, libFuzzer)
# in build/fuzz, a folder of their own, and runs each for SECONDS (default 30), at most PARALLEL
# at a time (default 1), starting from its committed seeds in fuzz/corpus/<target>. A crash or a
# failed property ends that target with its input saved under build/fuzz/artifacts/ and makes
# the script fail. The last libFuzzer status line of each target (cov, ft, corpus) is printed.
#   scripts/fuzz.sh [-p PARALLEL] [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
parallel=1
if [ "${1:-}" = -p ]; then parallel=$2; shift 2; fi
seconds=${1:-30}
[ $# -gt 0 ] && shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_printer_request_loop fuzz_printer_codecs fuzz_wav fuzz_standin_json fuzz_text_rules fuzz_bridge_line
           fuzz_speech_text)
fi
# Absolute, as a target may run its inputs in a working folder of its own (or one it removed).
dir=$PWD/build/fuzz
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi

echo "== $dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DQUORVEL_FUZZ=ON -DQUORVEL_WINE_TESTS=OFF -DQUORVEL_BENCHMARKS=OFF "${launcher[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}" >/dev/null

# A small quarantine: a run allocates a fresh 64 KiB input block, and a large quarantine makes
# every run fault in new pages.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:quarantine_size_mb=16
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$dir/artifacts" "$dir/logs"

run_one() { # run_one TARGET: leaves TARGET.status (0 or 1) and TARGET.log in the logs folder
  local target=$1 corpus=$dir/corpus/$1 log=$dir/logs/$1.log
  mkdir -p "$corpus"
  cp -n fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
  if "$dir/bin/$target" "$corpus" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
       -artifact_prefix="$dir/artifacts/$target-" >"$log" 2>&1; then
    echo "$target: ok; $(grep -E '^#[0-9]+[[:space:]]' "$log" | tail -1 | sed 's/ exec\/s.*//');" \
         "$(grep -E '^stat::number_of_executed_units' "$log" | sed 's/.*: */executions /')"
    echo 0 >"$dir/logs/$target.status"
  else
    echo "$target: FAILED (log $log)"
    grep -E 'ERROR|property failed|SUMMARY|Test unit written' "$log" | head -5
    echo 1 >"$dir/logs/$target.status"
  fi
}

rm -f "$dir"/logs/*.status
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 1; done
  run_one "$target" &
done
wait
failed=0
for target in "${targets[@]}"; do
  [ "$(cat "$dir/logs/$target.status" 2>/dev/null)" = 0 ] || failed=1
done
exit $failed
