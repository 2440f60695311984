#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets of fuzz/ (the fuzz preset: clang-14, ASan,
# UBSan) and runs each for a given time: first over its whole seed corpus in
# fuzz/corpus/{target}/ (so an input that once crashed fails again), then
# fuzzing. New inputs go to build/fuzz/corpus/{target}/, never into the
# repository; a crash, leak, sanitizer report or failed check leaves its input
# in build/fuzz/artifacts/ and makes the script exit 1. Prints each target's
# executions and executions per second.
#
#   scripts/fuzz.sh [--seconds N] [--jobs J] [TARGET...]
#     --seconds N  fuzzing time of each target (default 60)
#     --jobs J     targets run at once (default: half the processors, 1 to 4)
#     TARGET       only these targets (default: every *_fuzzer of the build)
# The build uses every processor unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise.
#
# scripts/test-all.sh runs it for a few seconds per target; a long run is
# scripts/fuzz.sh --seconds 600.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
cpus=$(nproc 2>/dev/null || echo 2)
jobs=$(( cpus / 2 ))
[ "$jobs" -ge 1 ] || jobs=1
[ "$jobs" -le 4 ] || jobs=4
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
    --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
case "$seconds$jobs" in *[!0-9]*) echo "fuzz.sh: --seconds and --jobs take whole numbers" >&2; exit 2 ;; esac

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$cpus}"

bin=build/fuzz/bin
out=build/fuzz
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$bin"/*_fuzzer; do targets+=("$(basename "$f")"); done
fi

# Per target: its dictionary and the longest input worth trying.
options_of() {
  case "$1" in
    pipe_frame_fuzzer | c_api_fuzzer) echo "-dict=fuzz/dict/pipe.dict -max_len=17000" ;;
    zstd_fuzzer | delta_fuzzer) echo "-max_len=4096" ;;
    codec_fuzzer | validators_fuzzer | device_request_fuzzer) echo "-max_len=1024" ;;
    *) echo "-dict=fuzz/dict/json.dict -max_len=8192" ;;
  esac
}

run_one() {
  local t=$1
  local seeds=fuzz/corpus/$t
  if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
    echo "fuzz.sh: $t has no seed corpus in $seeds" >"$out/logs/$t.log"
    return 1
  fi
  mkdir -p "$out/corpus/$t" "$out/artifacts"
  # shellcheck disable=SC2046
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin/$t" $(options_of "$t") -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" \
      "$out/corpus/$t" "$seeds" >"$out/logs/$t.log" 2>&1
}

mkdir -p "$out/logs"
echo "== fuzzing ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
declare -A pid_of
failed=()
running=0
for t in "${targets[@]}"; do
  [ -x "$bin/$t" ] || { echo "fuzz.sh: no target $t in $bin" >&2; exit 2; }
  run_one "$t" &
  pid_of[$t]=$!
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
total=0
printf '%-24s %14s %12s  %s\n' target executions "exec/s" result
for t in "${targets[@]}"; do
  status=0
  wait "${pid_of[$t]}" || status=$?
  log=$out/logs/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  result=ok
  if [ "$status" -ne 0 ]; then
    result="FAILED (exit $status, log $log)"
    failed+=("$t")
  fi
  printf '%-24s %14s %12s  %s\n' "$t" "${runs:-?}" "${rate:-?}" "$result"
  total=$((total + ${runs:-0}))
done
echo "total executions: $total"
if [ ${#failed[@]} -ne 0 ]; then
  for t in "${failed[@]}"; do
    echo "---- $t"
    grep -E -m 20 'fuzz check failed|ERROR: |SUMMARY: |Test unit written|no seed corpus' "$out/logs/$t.log" || tail -20 "$out/logs/$t.log"
  done
  exit 1
fi
