#!/usr/bin/env bash
# Writes the benchmark's speech: espeak-ng sentences of varying length, each
# trimmed to its voiced part and followed by a pause, as raw 16 kHz mono
# 32-bit float samples, and beside it the sample range of every sentence.
#
#   make_speech.sh OUT.f32 OUT.regions
#
# OUT.regions has one line per sentence: "first_sample end_sample text", end
# exclusive. The stream opens with one second of silence.
set -euo pipefail
out=$1
regions=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# pause after the sentence (ms) | sentence
sentences=(
  "1400|Good morning everyone and welcome."
  "1000|The weather today is bright and clear over the hills."
  "1700|Please close the door behind you."
  "1200|We will start the meeting in five minutes."
  "2000|Can you hear me now?"
  "1100|The train to the coast leaves from platform nine at noon."
  "1500|Our results improved again this quarter."
  "900|Let me share my screen with the whole group."
  "1800|That sounds fine to me."
  "1300|The library opens early on weekdays and late on Sundays."
  "1000|Who is taking notes today?"
  "1600|I will send the summary right after lunch."
  "1200|Remember to water the plants."
  "1900|The bridge was closed for repairs during the long winter."
  "1000|Nobody expected the answer."
  "1400|Bring a warm coat and sturdy boots for the walk tomorrow."
  "1100|Dinner is ready in the kitchen now."
  "2000|Thanks for listening and have a pleasant afternoon."
)

silence() {  # silence SAMPLES FILE: appends zero samples
  head -c $(($1 * 4)) /dev/zero >>"$2"
}

: >"$tmp/speech.f32"
: >"$tmp/regions"
silence 16000 "$tmp/speech.f32"
i=0
for entry in "${sentences[@]}"; do
  pause=${entry%%|*}
  text=${entry#*|}
  espeak-ng -v en -s 160 -w "$tmp/s$i.wav" "$text"
  # Trim leading and trailing quiet below -50 dBFS so the range is the voice.
  sox "$tmp/s$i.wav" -r 16000 -c 1 -e floating-point -b 32 -t raw "$tmp/s$i.f32" \
    silence 1 0.01 -50d reverse silence 1 0.01 -50d reverse
  start=$(($(stat -c %s "$tmp/speech.f32") / 4))
  cat "$tmp/s$i.f32" >>"$tmp/speech.f32"
  end=$(($(stat -c %s "$tmp/speech.f32") / 4))
  echo "$start $end $text" >>"$tmp/regions"
  silence $((pause * 16)) "$tmp/speech.f32"
  i=$((i + 1))
done
mv "$tmp/speech.f32" "$out"
mv "$tmp/regions" "$regions"
