// The speech gate: judges one step block as speech (with the sample where it
// begins) or silence (with its silent length), by the Silero model, by frame
// energy, or not at all.
#pragma once

#include <cstdint>

#include "config.h"

struct whisper_vad_context;

namespace kws {

enum gate_mode : int32_t { GATE_OFF = 0, GATE_SILERO = 1, GATE_ENERGY = 2 };

constexpr int32_t ENERGY_FRAME_SAMPLES = 320;
constexpr int64_t VAD_FALLBACK_FRAME_MS = 32;

struct gate_verdict {
    bool speech;
    int64_t speech_start;  // speech only: stream sample where speech begins
    int64_t silent_ms;     // silence only: the block's silent length
};

struct GateSettings {
    gate_mode mode;
    whisper_vad_context *vad_ctx;
    float vad_threshold;
    float energy_threshold;
};

// "silero", "energy" or "off".
const char *gate_name(int32_t mode);

// Mean absolute amplitude per 20 ms frame against the threshold.
gate_verdict energy_verdict(const float *block, int32_t n_samples, int64_t block_start,
                            float threshold);

// One Silero probability per equal share of the block against the threshold.
gate_verdict silero_verdict(const float *probs, int32_t n_probs, int32_t n_samples,
                            int64_t block_start, float threshold);

// An exception thrown inside whisper.cpp's Silero pass makes the block silence.
gate_verdict classify_block(const GateSettings &gate, const float *block, int32_t n_samples,
                            int64_t block_start);

struct GateChoice {
    gate_mode mode;
    whisper_vad_context *vad_ctx;  // set exactly when mode is GATE_SILERO
};

// Off when TARNWICK_VAD begins with '0'; Silero when its model file opens and
// loads; energy otherwise.
GateChoice select_speech_gate(const char *model_path, int32_t n_threads, EnvLookup env);

}  // namespace kws
