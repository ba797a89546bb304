#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer +
# UndefinedBehaviorSanitizer, against whisper.cpp built without OpenMP) and
# runs each for the given time. Fails on any crash, leak or broken check.
#
#   scripts/fuzz.sh [seconds]    seconds per target (default 60)
#
# Crash inputs land in build-fuzz/artifacts/; the inputs a run found new
# coverage with, in build-fuzz/corpus/<target>/ (the seeds are in
# tests/fuzz/corpus/<target>/).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
cache=${KALVURNE_DEPS_CACHE:-$HOME/.cache/kalvurne-whisper-stream}
jobs=$(nproc)
build=build-fuzz

scripts/deps.sh no-openmp
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "[fuzz] installing clang and its runtime libraries" >&2
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq clang libclang-rt-dev >/dev/null
fi

echo "== fuzz build"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKWS_BUILD_FUZZERS=ON -DKWS_BUILD_TESTS=OFF -DKWS_BUILD_EXAMPLES=OFF \
  -DKWS_WHISPER_PREFIX="$cache/whisper-1.9.1-no-openmp" -DKWS_WHISPER_OPENMP=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz_api fuzz_text fuzz_model_file fuzz_models >/dev/null

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/artifacts"
passed=0 failed=0
run() {
  local target=$1; shift
  # Each run starts from the seeds alone, so that its length stays the given
  # time (fuzz_api replays its whole corpus, slowly, before it fuzzes).
  local corpus="$build/corpus/$target"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  echo "== $target for ${seconds}s"
  if "$build/tests/fuzz/$target" "$corpus" "tests/fuzz/corpus/$target" \
       -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
       -artifact_prefix="$build/artifacts/$target-" "$@" >"$build/$target.log" 2>&1; then
    grep -aE '^(stat::number_of_executed_units|stat::average_exec_per_sec|#[0-9]+ +DONE)' \
      "$build/$target.log" || grep -a '^#' "$build/$target.log" | tail -n 1 || true
    echo "$target: no crash"
    passed=$((passed + 1))
  else
    tail -n 60 "$build/$target.log"
    echo "$target: FAILED (log $build/$target.log, inputs in $build/artifacts/)"
    failed=$((failed + 1))
  fi
}
# fuzz_api spends most of its time loading models and decoding, so it runs in
# parallel processes; its inputs need no growing length to reach the decoder.
forks=$(( jobs / 2 )); [ "$forks" -ge 1 ] || forks=1; [ "$forks" -le 4 ] || forks=4
run fuzz_text -max_len=16384
run fuzz_api -max_len=1024 -len_control=0 -fork="$forks"
# Every refused file is named on stderr: the target's own stderr is closed
# (libFuzzer and the sanitizers keep theirs).
run fuzz_model_file -max_len=256 -len_control=0 -close_fd_mask=2 -fork="$forks"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
