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
build="build-windows"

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
  # Wine may give a process that crashed in another thread the exit code 0,
  # so the output is searched for Wine's crash reports as well: Wine's line,
  #   wine: Unhandled stack overflow at address ... (thread 0108), starting debugger...
  # (page fault, exception 0x..., illegal instruction, division by zero, ...;
  # "Unimplemented function" and "Critical section ... wait failed" also end in
  # "starting debugger..."), and the first line winedbg prints once it runs,
  #   Unhandled exception: page fault on write access to 0x0 in 64-bit code (...).
  # Prints "NAME: LINE" for each report in FILE, NAME being the test whose
  # output in ctest's log holds it, or FILE itself outside such a log.
  crash_reports() {
    awk -v name="$1" '{ sub(/\r$/, "") }
      /^[0-9]+\/[0-9]+ Testing: / { name = $3 }
      /wine: Unhandled |, starting debugger\.\.\.|Unhandled exception: / { print name ": " $0 }' "$1"
  }
  fail_on_crashes() {
    local reports
    reports=$(crash_reports "$build/Testing/Temporary/LastTest.log" | awk -F': ' '!seen[$1]++')
    [ -z "$reports" ] || { log "crashed under Wine:"; printf '  %s\n' "$reports" >&2; exit 1; }
  }

  # A stack overflow in a second thread, which Wine reports without starting
  # winedbg (no stack is left for it) and may end with exit code 0: the search
  # must find it.
  probe_log=$build/crash_probe.log
  timeout 300 "$wine" "$build/bin/crash_probe.exe" >"$probe_log" 2>&1 || true
  probe_reports=$(crash_reports "$probe_log")
  if [ -z "$probe_reports" ]; then
    log "the crash search misses crash_probe.exe's stack overflow; its output:"
    cat "$probe_log" >&2
    exit 1
  fi
  log "the crash search finds crash_probe.exe's stack overflow: ${probe_reports#*: }"

  # Under load Wine's CreateProcess now and then fails (seen once in about a
  # dozen full runs, in a sweep that starts hundreds of processes), and
  # GoogleTest's parent of a death test then prints this and aborts. Its stderr
  # is redirected into a capture file in the Windows temp folder at that moment
  # (GetTempFileName's "gte*.tmp"), so the line stays there, and the test's
  # output stops at its "[ RUN      ]" line.
  spawn_failure='^CHECK failed: File [^,]*/gtest-death-test\.cc, line [0-9]+: ::CreateProcessA\( executable_path, const_cast<char\*>\(command_line\.c_str\(\)\), nullptr, nullptr, TRUE, 0x0, nullptr, UnitTest::GetInstance\(\)->original_working_dir\(\), &startup_info, &process_info\) != FALSE$'
  captures() { find "$WINEPREFIX/drive_c/users" -path '*/Temp/gte*.tmp' -type f "$@"; }
  captures -delete

  # Only a test that failed that way runs once more, alone, and must pass then;
  # any other failure ends the run.
  log "running the tests under Wine"
  passed=1
  (cd "$build" && ctest --output-on-failure -j"$jobs" --timeout 600) || passed=0
  fail_on_crashes
  if [ "$passed" = 0 ]; then
    failed=$(sed 's/^[0-9]*://' "$build/Testing/Temporary/LastTestsFailed.log" | sort)
    stopped=$(awk '{ sub(/\r$/, "") }
      /^[0-9]+\/[0-9]+ Testing: / { name = $3; output = 0 }
      /^<end of output>$/ { if (output && last ~ /^\[ RUN      \] /) print name; output = 0 }
      output && NF { last = $0 }
      /^Output:$/ { output = 1; last = ""; getline }' \
      "$build/Testing/Temporary/LastTest.log" | sort)
    others=$(comm -23 <(printf '%s\n' "$failed") <(printf '%s\n' "$stopped") | tr '\n' ' ')
    spawns=$(captures -exec grep -lE "$spawn_failure" {} + | wc -l)
    failed=$(printf '%s' "$failed" | tr '\n' ' ')
    if [ -n "$others" ]; then
      log "failed under Wine: $others"
      exit 1
    fi
    if [ "$spawns" -lt "$(wc -w <<<"$failed")" ]; then
      log "failed under Wine, not all through a death test's CreateProcess: $failed"
      exit 1
    fi
    log "a death test's CreateProcess failed under Wine in: $failed- running them once more"
    (cd "$build" && ctest --rerun-failed --output-on-failure --timeout 600)
    fail_on_crashes
    log "passed on the second run: $failed"
  fi
fi
/usr/lib/wine/wineserver -w
log "done: $build/dist"
