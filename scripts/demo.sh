#!/usr/bin/env bash
# Sets everything up and streams a generated speech file through the library
# in real time, printing partial and final segments as they arrive.
#
#   scripts/demo.sh                       scripted test model, generated speech
#   scripts/demo.sh MODEL.bin [AUDIO]     your own Whisper model (and audio file)
#   DEMO_FAST=1 scripts/demo.sh ...       push the audio as fast as possible
#   DEMO_JSON=1 scripts/demo.sh ...       print each read's JSON as well
# DEMO_FAST and DEMO_JSON are off when unset, empty or 0.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh openmp
cmake -S . -B build-demo -DKWS_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-demo -j"$(nproc)" --target stream_demo make_test_model >/dev/null

work=build-demo/demo
mkdir -p "$work"
model=${1:-}
audio=${2:-}
if [ -z "$model" ]; then
  model=$work/scripted-model.bin
  build-demo/tests/make_test_model --out "$model" --preset small \
    "0.00 0.80 this is the scripted test model"
  echo "Note: the scripted test model prints its scripted words whatever is said;"
  echo "      run 'scripts/demo.sh path/to/ggml-model.bin' for a real transcript."
  silero=../shared/data/ggml-silero-v6.2.0.bin
  if [ -f "$silero" ]; then
    cp "$silero" "$work/ggml-silero-v6.2.0.bin"
    echo "      Silero voice activity model beside it: speech is gated by Silero."
  else
    rm -f "$work/ggml-silero-v6.2.0.bin"
    echo "      No Silero model found: speech is gated by energy."
  fi
fi
if [ -z "$audio" ]; then
  audio=$work/speech.wav
  parts=()
  i=0
  for sentence in "Good morning, and welcome to the live caption demo." \
                  "Each sentence is spoken, then a short pause follows." \
                  "Partial results appear while I speak, and a final one at the end."; do
    espeak-ng -v en -s 150 -w "$work/part$i.wav" "$sentence"
    sox "$work/part$i.wav" -r 16000 -c 1 -b 16 "$work/part$i.16k.wav" pad 0 1.2
    parts+=("$work/part$i.16k.wav")
    i=$((i + 1))
  done
  sox "${parts[@]}" "$audio"
else
  sox "$audio" -r 16000 -c 1 -b 16 "$work/input.16k.wav"
  audio=$work/input.16k.wav
fi

# Four decode threads keep the demo smooth on a shared machine, where a
# thread per core stalls the decoder whenever other work holds a core.
export TARNWICK_THREADS=${TARNWICK_THREADS:-4}
flags=()
case "${DEMO_FAST:-0}" in ""|0) ;; *) flags+=(--fast) ;; esac
case "${DEMO_JSON:-0}" in ""|0) ;; *) flags+=(--json) ;; esac
exec build-demo/examples/stream_demo "${flags[@]}" "$model" "$audio"
