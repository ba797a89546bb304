#!/usr/bin/env bash
# Sets up the dependencies, then builds and runs every test three times: a
# normal build, AddressSanitizer + UndefinedBehaviorSanitizer, and
# ThreadSanitizer (against a whisper.cpp built without OpenMP, whose threads
# ThreadSanitizer cannot see). The ThreadSanitizer build runs a sample of the
# damaged-file sweeps: each of their processes starts slowly there.
#
#   scripts/test.sh            all three builds
#   scripts/test.sh normal     only the named builds (normal, asan, tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(normal asan tsan)
cache=${KALVURNE_DEPS_CACHE:-$HOME/.cache/kalvurne-whisper-stream}
jobs=$(nproc)

variants=(openmp)
for b in "${builds[@]}"; do [ "$b" = tsan ] && variants+=(no-openmp); done
scripts/deps.sh "${variants[@]}"

run_build() {
  local name=$1; shift
  echo "== $name build"
  cmake -S . -B "build-$name" -DKWS_BUILD_TESTS=ON -DKWS_BUILD_EXAMPLES=ON "$@" >/dev/null
  cmake --build "build-$name" -j"$jobs" >/dev/null
  (cd "build-$name" && ctest --output-on-failure -j"$jobs" --timeout 600)
}

for b in "${builds[@]}"; do
  case "$b" in
    normal) run_build normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKWS_CYCLES=300 ;;
    # LeakSanitizer watches the thousand start/stop cycles here.
    asan)   ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
            run_build asan -DCMAKE_BUILD_TYPE=Debug -DKWS_SANITIZE=address,undefined \
              -DKWS_CYCLES=1000 ;;
    tsan)   TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
            run_build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKWS_SANITIZE=thread \
              -DKWS_WHISPER_PREFIX="$cache/whisper-1.9.1-no-openmp" -DKWS_WHISPER_OPENMP=OFF \
              -DKWS_CYCLES=100 -DKWS_SWEEP_THIN=16 ;;
    *) echo "unknown build $b (normal, asan, tsan)"; exit 2 ;;
  esac
done
echo "all tests passed: ${builds[*]}"
