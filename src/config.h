// Stream configuration: the two timing arguments of a start, clamped, and the
// TARNWICK_ environment variables. Nothing here fails: values out of range
// leave the default.
#pragma once

#include <cstdint>

namespace kws {

constexpr int32_t LANGUAGE_SIZE = 32;
constexpr const char *SILERO_MODEL_FILE = "ggml-silero-v6.2.0.bin";

// Reads one environment variable in UTF-8; null when it is absent.
// environment_utf8 in production, a table in tests.
using EnvLookup = const char *(*)(const char *name);

struct TimingConfig {
    int32_t step_ms;
    int32_t length_ms;
    int32_t max_utterance_ms;
};

struct StreamConfig {
    int32_t step_ms = 0;
    int32_t length_ms = 0;
    int32_t max_tokens = 0;
    int32_t n_threads = 0;
    int32_t max_utterance_ms = 0;
    char language[LANGUAGE_SIZE] = {};
    float vad_threshold = 0.0f;
    float energy_threshold = 0.0f;
    int32_t vad_pad_ms = 0;
};

TimingConfig clamp_timing(int32_t step_arg, int32_t length_arg);

// 4 when the OS reports no processors, else at most 16.
int32_t default_thread_count(int32_t processors);

// Arguments and variables 1 to 7 (max utterance, tokens, threads, language,
// the two thresholds, pad).
StreamConfig load_configuration(int32_t step_arg, int32_t length_arg, EnvLookup env,
                                int32_t processors);

// A variable counts as set when it exists and is not empty.
const char *env_value(EnvLookup env, const char *name);

// True when the variable is set and begins with `c` (TARNWICK_LOG, TARNWICK_VAD).
bool env_starts_with(EnvLookup env, const char *name, char c);

// Heap path of the Silero model (free() it): TARNWICK_VAD_MODEL as given, else
// the model file's directory (either separator) joined with SILERO_MODEL_FILE.
// Null only when out of memory.
char *resolve_vad_model_path(const char *model_path, EnvLookup env);

}  // namespace kws
