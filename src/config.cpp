/*
 * Builds a StreamConfig from a start's two timing arguments and the TARNWICK_ variables, and works
 * out where the Silero model file is. load_configuration first runs clamp_timing, then lets each
 * variable replace one default. A variable counts only when env_value reports it set and its value
 * passes that field's check; otherwise the default stays. Every lookup goes through the EnvLookup
 * passed in, so a test can answer from a table instead of the real environment.
 */
#include "config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace kws {
namespace {

constexpr int32_t DEFAULT_STEP_MS = 500;
constexpr int32_t MAX_STEP_MS = 10000;
constexpr int32_t MIN_DERIVED_LENGTH_MS = 5000;
constexpr int32_t MAX_LENGTH_MS = 30000;
constexpr int32_t MIN_MAX_UTTERANCE_MS = 2000;
constexpr int32_t DEFAULT_MAX_TOKENS = 256;
constexpr float DEFAULT_VAD_THRESHOLD = 0.5f;
constexpr float DEFAULT_ENERGY_THRESHOLD = 0.008f;
constexpr int32_t DEFAULT_VAD_PAD_MS = 100;
constexpr size_t VAD_PATH_SIZE = 2048;

int32_t clamp_max(int32_t v, int32_t hi) { return v < hi ? v : hi; }
int32_t clamp_min(int32_t v, int32_t lo) { return v > lo ? v : lo; }

}  // namespace

// Example: step 0 and length 0 give step 500, length max(500, 5000) = 5000 and max utterance 5000;
// step 800 and length 300 give length 800 and max utterance max(800, 2000) = 2000.
TimingConfig clamp_timing(int32_t step_arg, int32_t length_arg) {
    const int32_t s = step_arg <= 0 ? DEFAULT_STEP_MS : step_arg;
    TimingConfig t{};
    t.step_ms = clamp_max(s, MAX_STEP_MS);
    if (length_arg <= 0) {
        t.length_ms = clamp_max(clamp_min(s, MIN_DERIVED_LENGTH_MS), MAX_LENGTH_MS);
        t.max_utterance_ms = t.length_ms;
    } else {
        t.length_ms = clamp_max(clamp_min(length_arg, s), MAX_LENGTH_MS);
        t.max_utterance_ms = clamp_min(t.length_ms, MIN_MAX_UTTERANCE_MS);
    }
    return t;
}

int32_t default_thread_count(int32_t processors) {
    // A count of zero or less, as when the OS reports nothing, gives 4; 40 processors give 16.
    if (processors <= 0) return 4;
    return clamp_max(processors, 16);
}

const char *env_value(EnvLookup env, const char *name) {
    const char *v = env(name);
    return v && v[0] ? v : nullptr;
}

bool env_starts_with(EnvLookup env, const char *name, char c) {
    const char *v = env_value(env, name);
    return v && v[0] == c;
}

StreamConfig load_configuration(int32_t step_arg, int32_t length_arg, EnvLookup env,
                                int32_t processors) {
    StreamConfig c;
    const TimingConfig t = clamp_timing(step_arg, length_arg);
    c.step_ms = t.step_ms;
    c.length_ms = t.length_ms;
    c.max_utterance_ms = t.max_utterance_ms;

    if (const char *v = env_value(env, "TARNWICK_MAX_UTTERANCE_MS")) {
        const int32_t ms = std::atoi(v);
        // The unsigned subtraction accepts 1000..30000 in one test: 500 wraps to about 4.29e9 and
        // fails, 30000 gives 29000 and passes, and a non-numeric value (atoi 0) wraps and fails.
        if (static_cast<uint32_t>(ms) - 1000u <= 29000u) c.max_utterance_ms = ms;
    }
    c.max_tokens = DEFAULT_MAX_TOKENS;
    if (const char *v = env_value(env, "TARNWICK_MAX_TOKENS")) {
        const int32_t n = std::atoi(v);
        // atoi returns 0 for text that is not a number, so such text keeps the default.
        if (n > 0) c.max_tokens = n;
    }
    c.n_threads = default_thread_count(processors);
    if (const char *v = env_value(env, "TARNWICK_THREADS")) {
        const int32_t n = std::atoi(v);
        if (n > 0) c.n_threads = n;
    }
    const char *language = env_value(env, "TARNWICK_LANGUAGE");
    // snprintf cuts a longer name to LANGUAGE_SIZE - 1 bytes and always terminates it.
    std::snprintf(c.language, sizeof c.language, "%s", language ? language : "auto");

    c.vad_threshold = DEFAULT_VAD_THRESHOLD;
    // Whatever value is parsed is taken as it is: neither threshold has a range check.
    if (const char *v = env_value(env, "TARNWICK_VAD_THRESHOLD"))
        c.vad_threshold = static_cast<float>(c_locale_atof(v));
    c.energy_threshold = DEFAULT_ENERGY_THRESHOLD;
    if (const char *v = env_value(env, "TARNWICK_ENERGY_THRESHOLD"))
        c.energy_threshold = static_cast<float>(c_locale_atof(v));
    c.vad_pad_ms = DEFAULT_VAD_PAD_MS;
    if (const char *v = env_value(env, "TARNWICK_VAD_PAD_MS")) {
        const int32_t ms = std::atoi(v);
        // Accepts 0..2000; a negative value wraps to a large unsigned number and fails.
        if (static_cast<uint32_t>(ms) <= 2000u) c.vad_pad_ms = ms;
    }
    return c;
}

char *resolve_vad_model_path(const char *model_path, EnvLookup env) {
    if (const char *v = env_value(env, "TARNWICK_VAD_MODEL")) return copy_string(v, FaultSite::vad_path);
    const char *slash = std::strrchr(model_path, '/');
    const char *backslash = std::strrchr(model_path, '\\');
    // The later of the two separators; either may be absent, and only two
    // pointers into the same text are compared.
    const char *sep = slash;
    if (!sep || (backslash && backslash > slash)) sep = backslash;
    if (!sep) return copy_string(SILERO_MODEL_FILE, FaultSite::vad_path);

    char path[VAD_PATH_SIZE];
    // dir_len keeps the separator: "models/base.bin" gives dir_len 7 and
    // "models/ggml-silero-v6.2.0.bin". The cap leaves room for the NUL, and snprintf then cuts the
    // file name to fit.
    size_t dir_len = static_cast<size_t>(sep - model_path) + 1;
    if (dir_len > VAD_PATH_SIZE - 1) dir_len = VAD_PATH_SIZE - 1;
    std::snprintf(path, sizeof path, "%.*s%s", static_cast<int>(dir_len), model_path,
                  SILERO_MODEL_FILE);
    return copy_string(path, FaultSite::vad_path);
}

}  // namespace kws
