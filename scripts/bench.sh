#!/usr/bin/env bash
# Runs the benchmarks and writes the report: the whole-stream benchmark (final
# latency at real-time pace, encoder context, schedule cost, engine overhead
# at full speed, the automatic language against a fixed one, memory over a
# long stream) and the micro-benchmarks, on the tiny-shaped scripted models
# with 4 decode threads.
#
#   scripts/bench.sh           the full run (about 10 minutes): writes
#                              BENCHMARKS.md and bench/stream.png
#   scripts/bench.sh --smoke   every part very briefly, into build-bench/bench-smoke/,
#                              asserting nothing about speed (CI)
#
# The Silero model comes from $KWS_SILERO_MODEL, else ../shared/data beside the
# clone; without it the gate is energy and the Silero figures are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=full
case "${1:-}" in
  "") ;;
  --smoke) mode=smoke ;;
  *) echo "usage: scripts/bench.sh [--smoke]" >&2; exit 2 ;;
esac
log() { printf '[bench] %s\n' "$*" >&2; }

scripts/deps.sh openmp
if ! command -v gnuplot >/dev/null; then
  log "installing gnuplot-nox"
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq gnuplot-nox >/dev/null
fi

build=build-bench
log "building into $build"
cmake -S . -B "$build" -DKWS_BUILD_TESTS=ON -DKWS_BUILD_BENCHMARKS=ON -DKWS_BUILD_EXAMPLES=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" \
  --target stream_bench stream_bench_instrumented micro_bench bench_report >/dev/null

data=$build/bench-data
if [ "$mode" = full ]; then
  out=$build/bench-results
  report=BENCHMARKS.md
  plot=bench/stream.png
  plot_link=bench/stream.png
  stretch=(10 40)
  sizes=(--memory-minutes 30 --repeats 3)
  language_runs=7
  micro=(--benchmark_min_time=0.5 --benchmark_repetitions=9)
else
  out=$build/bench-smoke
  report=$out/BENCHMARKS.md
  plot=$out/stream.png
  plot_link=stream.png
  stretch=(0 6)
  sizes=(--limit-s 5 --memory-minutes 0.2 --repeats 1)
  language_runs=1
  micro=(--benchmark_min_time=0.01 --benchmark_repetitions=2)
fi
rm -rf "$out"
mkdir -p "$out"

silero=${KWS_SILERO_MODEL:-$PWD/../shared/data/ggml-silero-v6.2.0.bin}
vad=()
if [ -f "$silero" ]; then
  vad=(--silero "$silero")
else
  log "Silero model not found at $silero: the gate is energy, the Silero figures are skipped"
fi

common=(--model "$data/tiny-scripted.bin" --multilingual-model "$data/tiny-multilingual-scripted.bin"
        --speech "$data/speech.f32"
        --regions "$data/speech.regions" --out "$out" --threads 4 "${vad[@]}" "${sizes[@]}")
log "whole stream, through the shared library"
"$build/bench/stream_bench" "${common[@]}" --parts latency,context,fullspeed,language \
  --language-runs "$language_runs"
log "memory over a long stream, in a process of its own"
"$build/bench/stream_bench" "${common[@]}" --parts memory --json memory.json \
  --memory-model "$data/small-scripted.bin"
log "whole stream at full speed, instrumented"
"$build/bench/stream_bench_instrumented" "${common[@]}" --parts fullspeed --json instrumented.json
log "micro-benchmarks"
"$build/bench/micro_bench" --model "$data/small-scripted.bin" --decode-model "$data/tiny-scripted.bin" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/micro.json" --benchmark_out_format=json "${micro[@]}" >"$out/micro.txt"

{
  echo "CPU: $(lscpu | sed -n 's/^Model name: *//p' | head -n1), $(nproc) logical processors"
  echo "Memory: $(free -g | awk '/^Mem:/ {print $2}') GiB; load average at the end of the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "System: $(uname -sr), $(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "Compiler: $(c++ --version | head -n1), build type RelWithDebInfo"
  echo "Libraries: whisper.cpp 1.9.1 (static, CPU, OpenMP, native), yyjson $(dpkg-query -W -f='${Version}' libyyjson0 2>/dev/null || echo '?'), Google Benchmark $(dpkg-query -W -f='${Version}' libbenchmark-dev 2>/dev/null || echo '?')"
} >"$out/machine.txt"

"$build/bench/bench_report" --in "$out" --out "$report" --plot "$plot_link" \
  --date "$(date -u +'%Y-%m-%d %H:%M UTC')"
gnuplot -e "data='$out'; out='$plot'; x0=${stretch[0]}; x1=${stretch[1]}" bench/stream_plot.gp
log "wrote $report and $plot (raw results in $out)"
