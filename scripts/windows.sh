#!/usr/bin/env bash
# Cross-builds the library for 64-bit Windows with MinGW-w64 and runs its tests
# under Wine. Installs what it needs (scripts/deps.sh mingw) and builds
# whisper.cpp's Windows variant once into the cache beside the Linux ones.
#
#   scripts/windows.sh             build, test under Wine, collect build-windows/dist
#   scripts/windows.sh --no-tests  build and collect only
#
# build-windows/dist then holds bin/kalvurne-whisper-stream.dll,
# lib/kalvurne-whisper-stream.dll.a (the import library), include/tarnwick.h,
# the CMake and pkg-config files, and bin/stream_demo.exe.
set -euo pipefail
cd "$(dirname "$0")/.."

run_tests=1
case "${1:-}" in
  "") ;;
  --no-tests) run_tests=0 ;;
  *) echo "usage: scripts/windows.sh [--no-tests]" >&2; exit 2 ;;
esac
log() { printf '[windows] %s\n' "$*" >&2; }
jobs=${KWS_JOBS:-4}
build=build-windows

KWS_JOBS=$jobs scripts/deps.sh mingw

# Wine in a prefix of the build's own, quiet, and without the Mono and Gecko
# installers (nothing here needs .NET or a browser engine).
wine=/usr/lib/wine/wine64
export WINEPREFIX=$PWD/$build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  log "creating the Wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1
  /usr/lib/wine/wineserver -w
fi

log "building into $build"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DKWS_BUILD_TESTS=ON -DKWS_BUILD_EXAMPLES=ON \
  -DKWS_SOAK_SECONDS=15 -DKWS_CYCLES=100 >/dev/null
# The build runs the model tools under Wine, several at a time; one of them now
# and then loses its wineserver as that exits when idle ("recvmsg: Connection
# reset by peer"). A second pass builds what the first left; a real error fails
# both.
build_all() { cmake --build "$build" -j"$jobs" >>"$build/build.log" 2>&1; }
: >"$build/build.log"
build_all || { log "build failed, once more"; build_all; } || { tail -n 40 "$build/build.log"; exit 1; }

rm -rf "$build/dist"
cmake --install "$build" --prefix "$build/dist" >/dev/null
cp "$build/bin/stream_demo.exe" "$build/dist/bin/"
dll=$build/dist/bin/kalvurne-whisper-stream.dll
log "$dll: $(stat -c %s "$dll") bytes; imports: $(x86_64-w64-mingw32-objdump -p "$dll" \
  | sed -n 's/^\tDLL Name: //p' | tr '\n' ' ')"

if [ "$run_tests" = 1 ]; then
  log "running the tests under Wine"
  # Wine may give a process that crashed in another thread the exit code 0,
  # so every test's output is searched for Wine's crash report as well.
  fail_on_crashes() {
    local names
    names=$(awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
                 /Unhandled (page fault|exception)/ { print name }' \
              "$build/Testing/Temporary/LastTest.log" | sort -u | tr '\n' ' ')
    [ -z "$names" ] || { log "crashed under Wine: $names"; exit 1; }
  }
  # Under load Wine's CreateProcess now and then fails, and GoogleTest's
  # parent of a death test aborts on that (seen once in about a dozen full
  # runs, in a sweep that starts hundreds of processes). A test that fails
  # runs once more, alone; it must pass then, and the log names it.
  passed=1
  (cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600) || passed=0
  fail_on_crashes
  if [ "$passed" = 0 ]; then
    failed=$(sed 's/^[0-9]*://' "$build/Testing/Temporary/LastTestsFailed.log" | tr '\n' ' ')
    log "failed under Wine: $failed- running them once more"
    (cd "$build" && ctest --rerun-failed --output-on-failure --timeout 600)
    fail_on_crashes
    log "passed on the second run: $failed"
  fi
fi
/usr/lib/wine/wineserver -w
log "done: $build/dist"
