// Fuzzes the seven exported functions: random sequences of starts (scripted
// models, empty, null and missing paths, wild step and length arguments),
// writes (any chunk size, NaN, infinities, null pointers, negative counts),
// reads, stops and the small exports, checking each call's contract.
//
// Each input ends with a stop and a final read, so no stream outlives it; the
// audio of one input is capped so that every run stays short.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "tarnwick.h"

namespace {

// Cap on operations per input, with the audio budget keeping each run short.
constexpr int MAX_OPS = 32;
// 640,000 samples, shared by every write of one input.
constexpr int64_t MAX_SAMPLES_PER_INPUT = 16000 * 40;  // 40 s of audio
constexpr int MAX_WAIT_MS = 60;

// Every start on one of these models is expected to succeed.
const char *const MODELS[] = {KWS_FUZZ_MODELS "/hello.bin", KWS_FUZZ_MODELS "/two.bin",
                              KWS_FUZZ_MODELS "/escapes.bin"};

// Variables a start reads, with values worth a visit; all are cleared after
// each input.
struct EnvChoice {
    // A variable a start reads, and the values picked for it.
    const char *name;
    // nullptr means the variable is unset.
    const char *values[4];
};
const EnvChoice ENV[] = {
    {"TARNWICK_VAD", {"0", "1", "", nullptr}},
    {"TARNWICK_MAX_UTTERANCE_MS", {"1000", "2000", "30000", "999"}},
    {"TARNWICK_MAX_TOKENS", {"1", "2", "3", "0"}},
    {"TARNWICK_LANGUAGE", {"en", "zz", "AUTO", "de"}},
    {"TARNWICK_ENERGY_THRESHOLD", {"0", "1e30", "nan", "-1"}},
    {"TARNWICK_VAD_PAD_MS", {"0", "2000", "2001", "-5"}},
};

// Kept up to date by each operation, so write results can be predicted.
bool g_running = false;  // the last start succeeded and no stop came after
// Never reset. Once any start has succeeded in this process, an error document from a read counts
// as a failure.
bool g_ever_started = false;
bool g_trace = false;  // FUZZ_API_TRACE set: print each operation, to follow a saved input

// One of three sources: the boundary values around the clamps, small numbers near the usual range,
// or any int.
int interesting_int(FuzzedDataProvider &in) {
    static const int values[] = {0, -1, 1, 16, 499, 500, 501, 4999, 5000, 9999, 10000, 10001,
                                 29999, 30000, 30001, INT_MAX, INT_MIN, INT_MIN + 1};
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0: return in.PickValueInArray(values);
        case 1: return in.ConsumeIntegralInRange(-100, 12000);
        default: return in.ConsumeIntegral<int>();
    }
}

// Scanning stops at 1024 bytes, so an unterminated message is caught without running past the
// buffer.
void check_last_error() {
    const char *e = tarnwick_last_error();
    FUZZ_CHECK(e != nullptr, "last error is null");
    const size_t n = strnlen(e, 1024);
    FUZZ_CHECK(n < 1024, "last error not terminated within 1024 bytes");
}

// Parses a read; returns the stats' processed_ms and audio_ms through the
// pointers (when it is a result document).
void check_read(int64_t *processed_ms = nullptr, int64_t *audio_ms = nullptr) {
    char *text = tarnwick_read();
    if (!text) return;  // out of memory only
    yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
    FUZZ_CHECK(doc, "read is not JSON: %.300s", text);
    yyjson_val *root = yyjson_doc_get_root(doc);
    FUZZ_CHECK(yyjson_is_obj(root), "read is no object");
    fuzz::check_strings(root);
    yyjson_val *error = yyjson_obj_get(root, "error");
    if (error) {
        FUZZ_CHECK(!g_ever_started && yyjson_is_str(error), "error document after a start: %s",
                   text);
    } else {
        yyjson_val *segments = yyjson_obj_get(root, "segments");
        yyjson_val *stats = yyjson_obj_get(root, "stats");
        FUZZ_CHECK(yyjson_is_arr(segments) && yyjson_is_obj(stats), "shape: %.300s", text);
        FUZZ_CHECK(yyjson_get_sint(yyjson_obj_get(root, "count")) ==
                       static_cast<int64_t>(yyjson_arr_size(segments)),
                   "count: %.300s", text);
        yyjson_val *seg;
        yyjson_arr_iter it = yyjson_arr_iter_with(segments);
        while ((seg = yyjson_arr_iter_next(&it))) {
            yyjson_val *t = yyjson_obj_get(seg, "text");
            const int64_t t0 = yyjson_get_sint(yyjson_obj_get(seg, "t0_ms"));
            const int64_t t1 = yyjson_get_sint(yyjson_obj_get(seg, "t1_ms"));
            FUZZ_CHECK(yyjson_is_str(t), "segment without text: %.300s", text);
            FUZZ_CHECK(yyjson_get_sint(yyjson_obj_get(seg, "id")) >= 1, "id: %.300s", text);
            FUZZ_CHECK(0 <= t0 && t0 <= t1, "times %lld..%lld", static_cast<long long>(t0),
                       static_cast<long long>(t1));
            FUZZ_CHECK(yyjson_get_sint(yyjson_obj_get(seg, "latency_ms")) >= 0, "latency");
            FUZZ_CHECK(yyjson_is_bool(yyjson_obj_get(seg, "final")), "final");
        }
        if (processed_ms) *processed_ms = yyjson_get_sint(yyjson_obj_get(stats, "processed_ms"));
        if (audio_ms) *audio_ms = yyjson_get_sint(yyjson_obj_get(stats, "audio_ms"));
    }
    yyjson_doc_free(doc);
    tarnwick_free_string(text);
}

// Three of the six choices pick a model, so about half the starts are expected to succeed. Empty,
// null and missing paths must fail and set an error message.
void do_start(FuzzedDataProvider &in) {
    std::string path;
    const char *arg = nullptr;
    bool good = false, invalid = false;
    switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0:
        case 1:
        case 2:
            arg = in.PickValueInArray(MODELS);
            good = true;
            break;
        case 3:
            arg = "";
            invalid = true;
            break;
        case 4:
            arg = nullptr;
            invalid = true;
            break;
        default:
            // Under a folder that does not exist, so no path can reach a
            // device or a file of the machine.
            path = "/nonexistent-kws-fuzz/" + in.ConsumeRandomLengthString(1100);
            arg = path.c_str();
            break;
    }
    const int step = interesting_int(in);
    const int length = interesting_int(in);
    const int rc = tarnwick_start(arg, step, length);
    if (g_trace)
        std::fprintf(stderr, "  start(%s, %d, %d) = %d\n", arg ? arg : "NULL", step, length, rc);
    FUZZ_CHECK(rc == (good ? 0 : -1), "start returned %d", rc);
    if (rc == 0) {
        FUZZ_CHECK(std::strcmp(tarnwick_last_error(), "no error") == 0, "after a good start: %s",
                   tarnwick_last_error());
        g_ever_started = true;
    } else {
        FUZZ_CHECK(std::strcmp(tarnwick_last_error(), "no error") != 0,
                   "a failed start says no error");
    }
    // A null or empty path is refused before anything happens; any other
    // start first stops the stream that runs.
    if (!invalid) g_running = rc == 0;
    check_last_error();
}

// Non-finite, extreme, subnormal, signed-zero and ordinary values; N_SPECIAL is their count, 13.
const float SPECIAL_VALUES[] = {std::numeric_limits<float>::quiet_NaN(),
                                   -std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::max(),
                                   std::numeric_limits<float>::lowest(),
                                   std::numeric_limits<float>::denorm_min(),
                                   0.0f, -0.0f, 1.0f, -1.0f, 1e-3f, 0.5f};
constexpr unsigned N_SPECIAL = sizeof SPECIAL_VALUES / sizeof SPECIAL_VALUES[0];

float special_value(FuzzedDataProvider &in) { return in.PickValueInArray(SPECIAL_VALUES); }

void do_write(FuzzedDataProvider &in, int64_t &budget) {
    // n is cut to the remaining budget. Once the budget is spent, no write is made.
    int n = in.ConsumeIntegralInRange(1, 48000);
    if (n > budget) n = static_cast<int>(budget);
    if (n <= 0) return;
    std::vector<float> pcm(static_cast<size_t>(n));
    const int kind = in.ConsumeIntegralInRange(0, 4);
    const float amp = in.ConsumeFloatingPointInRange(0.0f, 1.0f);
    const unsigned every = in.ConsumeIntegralInRange(1u, 4000u);  // special-value spacing
    for (int i = 0; i < n; ++i) {
        const unsigned u = static_cast<unsigned>(i);
        // A multiplicative hash of the index, wrapping in unsigned arithmetic. Bits 16-31 are
        // mapped onto [-1, 1): for i = 1, 2654435761 >> 16 is 40503, and 40503 / 32768 - 1 is
        // about 0.236.
        const float noise = static_cast<float>((u * 2654435761u) >> 16 & 0xFFFF) / 32768.0f - 1.0f;
        switch (kind) {
            case 0: pcm[i] = 0.0f; break;
            case 1: pcm[i] = amp * std::sin(0.2f * static_cast<float>(i)); break;
            case 2: pcm[i] = amp * noise; break;
            case 3:  // a tone with special values among it
                // Every `every`-th sample cycles through the special values. In the default case
                // below, each special value fills a run of `every` samples.
                pcm[i] = u % every == 0 ? SPECIAL_VALUES[(u / every) % N_SPECIAL]
                                        : amp * std::sin(0.2f * static_cast<float>(i));
                break;
            default: pcm[i] = SPECIAL_VALUES[(u / every) % N_SPECIAL]; break;
        }
    }
    // A few special values anywhere.
    for (int k = in.ConsumeIntegralInRange(0, 3); k > 0; --k)
        pcm[in.ConsumeIntegralInRange(0, n - 1)] = special_value(in);
    // Taken off before the call, so refused writes use up the budget as well.
    budget -= n;
    const int rc = tarnwick_write(pcm.data(), n);
    if (g_trace) std::fprintf(stderr, "  write(kind %d, %d) = %d\n", kind, n, rc);
    // A running stream must accept every sample; with no stream the write must return -1.
    FUZZ_CHECK(rc == (g_running ? n : -1), "write of %d returned %d (running %d)", n, rc,
               g_running);
    if (rc < 0) check_last_error();
}

// Either a null pointer with any count, or a real sample with a count of zero or less. Both must
// be refused whether or not a stream runs.
void do_bad_write(FuzzedDataProvider &in) {
    float sample = 0.25f;
    const bool null_pcm = in.ConsumeBool();
    const int n = null_pcm ? interesting_int(in) : -in.ConsumeIntegralInRange(0, INT_MAX);
    const int rc = tarnwick_write(null_pcm ? nullptr : &sample, n);
    FUZZ_CHECK(rc == -1, "bad write (%s, %d) returned %d", null_pcm ? "null" : "pcm", n, rc);
    check_last_error();
}

// Lets the worker catch up for a while, reading as a host would.
void do_wait(FuzzedDataProvider &in) {
    const int ms = in.ConsumeIntegralInRange(1, MAX_WAIT_MS);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        // The reads start from zero, so a null read or an error document leaves both at 0 and ends
        // the wait at once.
        int64_t processed = 0, audio = 0;
        check_read(&processed, &audio);
        if (processed >= audio) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Changes the real process environment, which the next start reads.
void do_env(FuzzedDataProvider &in) {
    const EnvChoice &e = in.PickValueInArray(ENV);
    const char *value = e.values[in.ConsumeIntegralInRange(0, 3)];
    if (value)
        setenv(e.name, value, 1);
    else
        unsetenv(e.name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_trace = std::getenv("FUZZ_API_TRACE") != nullptr;
    // Also unsets every variable in ENV, so the first input starts from defaults.
    setenv("TARNWICK_THREADS", "1", 1);  // no spinning thread pools across fuzzing processes
    for (const EnvChoice &e : ENV) unsetenv(e.name);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    int64_t budget = MAX_SAMPLES_PER_INPUT;
    const auto begin = std::chrono::steady_clock::now();
    for (int op = 0; op < MAX_OPS && in.remaining_bytes() > 0; ++op) {
        // Kinds 1 and 2 both write, so writes come twice as often as any other operation.
        const int kind = in.ConsumeIntegralInRange(0, 10);
        if (g_trace)
            std::fprintf(stderr, "[%6.1f ms] op %d\n",
                         std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - begin).count(), kind);
        switch (kind) {
            case 0: do_start(in); break;
            case 1:
            case 2: do_write(in, budget); break;
            case 3: do_bad_write(in); break;
            case 4: check_read(); break;
            case 5:
                tarnwick_stop();
                g_running = false;
                break;
            case 6: check_last_error(); break;
            case 7:
                FUZZ_CHECK(std::strcmp(tarnwick_version(), "1.0.0") == 0, "version");
                // Freeing a null pointer must be accepted.
                tarnwick_free_string(nullptr);
                break;
            case 8: do_wait(in); break;
            case 9: do_env(in); break;
            default: {
                // Start on the hello model right away: most sequences need a stream.
                const int step = interesting_int(in), length = interesting_int(in);
                const int rc = tarnwick_start(MODELS[0], step, length);
                if (g_trace)
                    std::fprintf(stderr, "  start(hello, %d, %d) = %d\n", step, length, rc);
                FUZZ_CHECK(rc == 0, "start on the hello model failed: %s", tarnwick_last_error());
                g_running = true;
                g_ever_started = true;
                break;
            }
        }
    }
    // The closing stop and read run even when the input ran out early. Clearing the variables
    // afterwards means the next input does not start with this input's settings.
    tarnwick_stop();
    g_running = false;
    check_read();
    check_last_error();
    for (const EnvChoice &e : ENV) unsetenv(e.name);
    if (g_trace)
        std::fprintf(stderr, "[%6.1f ms] stopped\n",
                     std::chrono::duration<double, std::milli>(
                         std::chrono::steady_clock::now() - begin).count());
    return 0;
}
