#!/usr/bin/env bash
# Builds and runs the whole test suite three times: plain (with the printer helper under wine64),
# under AddressSanitizer + UndefinedBehaviorSanitizer, and the threaded tests under ThreadSanitizer.
# Then builds a Release tree with the default options, every target and test program included,
# without running it (warnings are errors in every build type, and -O3 finds warnings the other
# types do not), and runs every fuzz target for a short time.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=66
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp

build_only() { # build_only NAME BUILD-TYPE CMAKE-ARGS...
  local dir=build/$1 type=$2; shift 2
  echo "== $dir ($type, build only)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
}

run() { # run NAME CMAKE-ARGS... -- CTEST-ARGS...
  local dir=build/$1; shift
  local cargs=() targs=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do cargs+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targs=("$@")
  echo "== $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cargs[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs" >/dev/null
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure --no-tests=error "${targs[@]}"
}

run plain
run asan -DQUORVEL_SANITIZE=address -DQUORVEL_WINE_TESTS=OFF -DQUORVEL_BENCHMARKS=OFF
run tsan -DQUORVEL_SANITIZE=thread -DQUORVEL_WINE_TESTS=OFF -DQUORVEL_BENCHMARKS=OFF -- -L threaded
build_only release Release
# Every fuzz target for 20 s, two at a time: a crash or a failed property fails the run.
scripts/fuzz.sh -p 2 20
