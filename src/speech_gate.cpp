/*
 * Judges each audio block as speech or silence. classify_block dispatches on the mode that
 * select_speech_gate chose once: Silero probabilities from whisper.cpp's VAD context, or mean
 * absolute amplitude per fixed frame. A speech verdict carries the stream sample where speech
 * begins, and a silence verdict carries the milliseconds judged silent. A failed or empty Silero
 * result counts as speech, while a refused call or an exception counts as silence.
 */
#include "speech_gate.h"

#include <cmath>
#include <cstdlib>

#include "audio_ring.h"
#include "model_files.h"
#include "whisper_runtime.h"
#include "whisper.h"

namespace kws {
namespace {

// Silero runs on the CPU with at most this many threads, however many the caller passes.
constexpr int32_t SILERO_MAX_THREADS = 4;

gate_verdict speech_at(int64_t sample) { return {true, sample, 0}; }
gate_verdict silence_of(int64_t ms) { return {false, 0, ms}; }

// Strictly in order, in 32-bit floats: the verdict at the threshold depends
// on the exact sum.
float sum_abs(const float *samples, int32_t n) {
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) sum += std::fabs(samples[i]);
    return sum;
}

}  // namespace

const char *gate_name(int32_t mode) {
    switch (mode) {
        case GATE_SILERO: return "silero";
        case GATE_ENERGY: return "energy";
        default: return "off";
    }
}

gate_verdict energy_verdict(const float *block, int32_t n_samples, int64_t block_start,
                            float threshold) {
    // A block shorter than one frame is judged as a single frame but reports 0 silent ms. An empty
    // block divides 0 by 0, and the NaN mean compares false, so it counts as silence.
    if (n_samples < ENERGY_FRAME_SAMPLES) {
        const float mean = sum_abs(block, n_samples) / static_cast<float>(n_samples);
        return mean > threshold ? speech_at(block_start) : silence_of(0);
    }
    // Only whole frames are judged. E.g. 1000 samples give 3 frames, leave 40 samples unjudged and
    // report 60 ms of silence. A loud third frame puts speech at block_start + 640.
    const int32_t frames = n_samples / ENERGY_FRAME_SAMPLES;
    for (int32_t i = 0; i < frames; ++i) {
        const float mean = sum_abs(block + static_cast<int64_t>(i) * ENERGY_FRAME_SAMPLES,
                                   ENERGY_FRAME_SAMPLES) /
                           static_cast<float>(ENERGY_FRAME_SAMPLES);
        if (mean > threshold)
            return speech_at(block_start + static_cast<int64_t>(i) * ENERGY_FRAME_SAMPLES);
    }
    return silence_of(static_cast<int64_t>(frames) * 20);
}

gate_verdict silero_verdict(const float *probs, int32_t n_probs, int32_t n_samples,
                            int64_t block_start, float threshold) {
    // Each probability covers an equal share of the block, rounded down to whole ms, and a share
    // under one ms uses the 32 ms fallback. E.g. with 8 probabilities where the third passes,
    // speech begins 2 * ms_per_prob * SAMPLES_PER_MS samples into the block.
    const int64_t per_prob = static_cast<int64_t>(n_samples) / n_probs;
    const int64_t ms_per_prob = per_prob >= SAMPLES_PER_MS ? per_prob / SAMPLES_PER_MS
                                                           : VAD_FALLBACK_FRAME_MS;
    for (int32_t i = 0; i < n_probs; ++i)
        if (probs[i] > threshold) return speech_at(block_start + i * ms_per_prob * SAMPLES_PER_MS);
    return silence_of(n_probs * ms_per_prob);
}

gate_verdict classify_block(const GateSettings &gate, const float *block, int32_t n_samples,
                            int64_t block_start) {
    // Off passes every block as speech from its first sample. Silero mode without a context falls
    // through to energy.
    if (gate.mode == GATE_OFF) return speech_at(block_start);
    if (gate.mode == GATE_SILERO && gate.vad_ctx) {
        WhisperCall call;
        // When the guard refuses the call, whisper.cpp is not entered and the block counts as
        // silence.
        if (!call) return silence_of(n_samples / SAMPLES_PER_MS);
        try {
            // The network's recurrent state carries over from the previous block.
            if (!whisper_vad_detect_speech_no_reset(gate.vad_ctx, block, n_samples))
                return speech_at(block_start);
            // A failed detection above and an empty result here both count the block as speech
            // from its start.
            const int n = whisper_vad_n_probs(gate.vad_ctx);
            const float *probs = whisper_vad_probs(gate.vad_ctx);
            if (n <= 0 || !probs) return speech_at(block_start);
            return silero_verdict(probs, n, n_samples, block_start, gate.vad_threshold);
        } catch (...) {
            // Anything thrown inside whisper.cpp: the block counts as silence.
            return silence_of(n_samples / SAMPLES_PER_MS);
        }
    }
    return energy_verdict(block, n_samples, block_start, gate.energy_threshold);
}

GateChoice select_speech_gate(const char *model_path, int32_t n_threads, EnvLookup env) {
    // TARNWICK_VAD starting with '0' turns gating off. Otherwise energy is used whenever no Silero
    // model path resolves or its load fails.
    if (env_starts_with(env, "TARNWICK_VAD", '0')) return {GATE_OFF, nullptr};
    GateChoice choice{GATE_ENERGY, nullptr};
    char *path = resolve_vad_model_path(model_path, env);
    if (!path) return choice;
    whisper_vad_context_params params = whisper_vad_default_context_params();
    // The context is CPU only, on device 0, with its threads capped. The path is freed whether or
    // not the load succeeds.
    params.n_threads = n_threads < SILERO_MAX_THREADS ? n_threads : SILERO_MAX_THREADS;
    params.use_gpu = false;
    params.gpu_device = 0;
    choice.vad_ctx = load_vad_model(path, params);
    if (choice.vad_ctx) choice.mode = GATE_SILERO;
    std::free(path);
    return choice;
}

}  // namespace kws
