// stream_bench: streams generated speech through the library's seven
// functions and measures, side by side in one process:
//
//   latency    at real-time pace (20 ms writes, a read after each): per
//              utterance, the wall time from the write of its last speech
//              sample to the read that returns its final, beside its floor:
//              the wait the step grid imposes (until the end of the first
//              silent block is written) plus one decode of the same final
//              window on its own
//   context    per final window, the decode time with the trimmed audio_ctx
//              against the full context, and language "auto" against "en"
//   schedule   the decode time the stream spent against one decode per
//              utterance
//   fullspeed  the stream pushed as fast as the worker takes it: wall time,
//              and (instrumented build) the time inside whisper_full and the
//              Silero pass
//   memory     a long stream pushed at full speed, a read every 100 ms, the
//              resident set sampled at every read
//   language   streams through the library, gate off, with language "auto"
//              against "en", on the English-only model and on a multilingual
//              one (--multilingual-model): each stream's first decode (a 1 s
//              window) and its later ones (1.5 to 3.5 s), by the library's
//              own statistics, medians over --language-runs streams
//
//   stream_bench --model M --speech S.f32 --regions R --out DIR [options]
//
// The scripted test model says one segment from 0 s to 30 s whatever it hears,
// so every record's t0 is its window's start and t1 its window's end: each
// final names the exact window that was decoded.
#include <yyjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "model_files.h"
#include "platform.h"
#include "speech_gate.h"
#include "tarnwick.h"
#include "whisper.h"
#include "window_transcription.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 16000;
constexpr int kChunk = 320;  // 20 ms
const Clock::time_point kEpoch = Clock::now();

double now_s() { return std::chrono::duration<double>(Clock::now() - kEpoch).count(); }

[[noreturn]] void fail(const std::string &msg) {
    std::fprintf(stderr, "stream_bench: %s\n", msg.c_str());
    std::exit(1);
}

// ---- time inside whisper.cpp (instrumented build) ----------------------------------

struct Interval {
    double start, end;
};

struct CallLog {
    std::mutex mutex;
    std::vector<Interval> decode, vad;
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        decode.clear();
        vad.clear();
    }
};
CallLog g_calls;

#if defined(KWS_BENCH_INSTRUMENTED)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif

}  // namespace

#if defined(KWS_BENCH_INSTRUMENTED)
// The linker sends the engine's calls here (-Wl,--wrap=...).
extern "C" int __real_whisper_full(whisper_context *, whisper_full_params, const float *, int);
extern "C" int __wrap_whisper_full(whisper_context *ctx, whisper_full_params params,
                                   const float *samples, int n) {
    const double a = now_s();
    const int rc = __real_whisper_full(ctx, params, samples, n);
    const double b = now_s();
    std::lock_guard<std::mutex> lock(g_calls.mutex);
    g_calls.decode.push_back({a, b});
    return rc;
}
extern "C" bool __real_whisper_vad_detect_speech_no_reset(whisper_vad_context *, const float *,
                                                          int);
extern "C" bool __wrap_whisper_vad_detect_speech_no_reset(whisper_vad_context *vctx,
                                                          const float *samples, int n) {
    const double a = now_s();
    const bool ok = __real_whisper_vad_detect_speech_no_reset(vctx, samples, n);
    const double b = now_s();
    std::lock_guard<std::mutex> lock(g_calls.mutex);
    g_calls.vad.push_back({a, b});
    return ok;
}
#endif

namespace {

// Seconds of the intervals that fall inside [from, to].
double clipped_sum(const std::vector<Interval> &v, double from, double to) {
    double sum = 0;
    for (const auto &i : v) sum += std::max(0.0, std::min(i.end, to) - std::max(i.start, from));
    return sum;
}

// ---- small statistics ---------------------------------------------------------------

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double maximum(const std::vector<double> &v) {
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

double sum(const std::vector<double> &v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
}

long resident_kb(const char *field = "VmRSS:") {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// ---- options ------------------------------------------------------------------------

struct Options {
    std::string model, memory_model, multilingual_model, speech, regions, silero, out,
        json = "stream.json";
    std::string parts = "latency,context,fullspeed,memory";
    int threads = 4;
    double limit_s = 0;           // use only the first seconds of the speech (0: all)
    double memory_minutes = 30;   // audio pushed by the memory stream
    int repeats = 3;              // timed decodes per measured window
    int language_runs = 5;        // streams per model and language
    bool has(const char *part) const { return ("," + parts + ",").find(std::string(",") + part + ",") != std::string::npos; }
};

Options parse_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(a + " needs a value");
            return argv[++i];
        };
        if (a == "--model") o.model = value();
        else if (a == "--memory-model") o.memory_model = value();
        else if (a == "--multilingual-model") o.multilingual_model = value();
        else if (a == "--speech") o.speech = value();
        else if (a == "--regions") o.regions = value();
        else if (a == "--silero") o.silero = value();
        else if (a == "--out") o.out = value();
        else if (a == "--json") o.json = value();
        else if (a == "--parts") o.parts = value();
        else if (a == "--threads") o.threads = std::atoi(value().c_str());
        else if (a == "--limit-s") o.limit_s = std::atof(value().c_str());
        else if (a == "--memory-minutes") o.memory_minutes = std::atof(value().c_str());
        else if (a == "--repeats") o.repeats = std::max(1, std::atoi(value().c_str()));
        else if (a == "--language-runs") o.language_runs = std::max(1, std::atoi(value().c_str()));
        else fail("unknown option " + a);
    }
    if (o.model.empty() || o.speech.empty() || o.regions.empty() || o.out.empty())
        fail("usage: stream_bench --model M --speech S.f32 --regions R --out DIR [--silero V] "
             "[--memory-model M] [--multilingual-model M] "
             "[--parts latency,context,fullspeed,memory,language] [--threads N] [--limit-s S] "
             "[--memory-minutes M] [--repeats N] [--language-runs N] [--json NAME]");
    if (o.memory_model.empty()) o.memory_model = o.model;
    return o;
}

// ---- inputs -------------------------------------------------------------------------

struct Region {
    int64_t start, end;  // samples, end exclusive
};

std::vector<float> load_speech(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot open " + path);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> pcm(bytes.size() / sizeof(float));
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * sizeof(float));
    return pcm;
}

std::vector<Region> load_regions(const std::string &path, int64_t total) {
    std::ifstream in(path);
    if (!in) fail("cannot open " + path);
    std::vector<Region> regions;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        Region r{};
        if (f >> r.start >> r.end && r.end <= total) regions.push_back(r);
    }
    return regions;
}

// Keeps the sentences that end within `limit_s`, then two seconds of silence,
// so that the stream still ends in a pause that closes its last utterance.
void shorten(std::vector<float> &pcm, std::vector<Region> &regions, double limit_s) {
    const int64_t limit = static_cast<int64_t>(limit_s * kRate);
    while (regions.size() > 1 && regions.back().end > limit) regions.pop_back();
    const size_t end = static_cast<size_t>(regions.back().end);
    pcm.resize(std::min(pcm.size(), end));
    pcm.resize(end + 2 * kRate, 0.0f);
}

const char *environment(const char *name) { return std::getenv(name); }

// Every start of this program runs on exactly these settings.
void configure_environment(const Options &o, bool silero) {
    for (const char *name :
         {"TARNWICK_MAX_UTTERANCE_MS", "TARNWICK_MAX_TOKENS", "TARNWICK_THREADS",
          "TARNWICK_LANGUAGE", "TARNWICK_VAD", "TARNWICK_VAD_MODEL", "TARNWICK_VAD_THRESHOLD",
          "TARNWICK_VAD_PAD_MS", "TARNWICK_ENERGY_THRESHOLD", "TARNWICK_LOG"})
        unsetenv(name);
    setenv("TARNWICK_THREADS", std::to_string(o.threads).c_str(), 1);
    // Without the Silero model the gate is energy: point the library at a
    // file that does not exist rather than at whatever lies beside the model.
    const std::string vad = silero ? o.silero : o.out + "/no-silero-model.bin";
    setenv("TARNWICK_VAD_MODEL", vad.c_str(), 1);
}

// ---- reads --------------------------------------------------------------------------

struct Record {
    int64_t id, t0_ms, t1_ms, latency_ms;
    bool final;
    double read_s;  // when the read that returned it came back
};

struct Reading {
    std::vector<Record> records;
    std::map<std::string, int64_t> stats;
    std::string gate;
    bool live = false;
    int64_t stat(const char *k) const {
        auto it = stats.find(k);
        return it == stats.end() ? -1 : it->second;
    }
};

Reading read_results() {
    char *text = tarnwick_read();
    const double when = now_s();
    if (!text) fail("tarnwick_read returned NULL");
    Reading r;
    yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
    if (!doc) fail(std::string("not JSON: ") + text);
    yyjson_val *root = yyjson_doc_get_root(doc);
    yyjson_val *seg;
    yyjson_arr_iter it = yyjson_arr_iter_with(yyjson_obj_get(root, "segments"));
    while ((seg = yyjson_arr_iter_next(&it)))
        r.records.push_back({yyjson_get_sint(yyjson_obj_get(seg, "id")),
                             yyjson_get_sint(yyjson_obj_get(seg, "t0_ms")),
                             yyjson_get_sint(yyjson_obj_get(seg, "t1_ms")),
                             yyjson_get_sint(yyjson_obj_get(seg, "latency_ms")),
                             yyjson_get_bool(yyjson_obj_get(seg, "final")), when});
    yyjson_val *key;
    yyjson_obj_iter sit = yyjson_obj_iter_with(yyjson_obj_get(root, "stats"));
    while ((key = yyjson_obj_iter_next(&sit))) {
        yyjson_val *v = yyjson_obj_iter_get_val(key);
        const std::string name = yyjson_get_str(key);
        if (yyjson_is_int(v)) r.stats[name] = yyjson_get_sint(v);
        if (name == "gate") r.gate = yyjson_get_str(v);
        if (name == "live") r.live = yyjson_get_bool(v);
    }
    yyjson_doc_free(doc);
    tarnwick_free_string(text);
    return r;
}

void start_stream(const std::string &model) {
    if (tarnwick_start(model.c_str(), 0, 0) != 0)
        fail(std::string("tarnwick_start failed: ") + tarnwick_last_error());
}

// Tells when the worker is done with `total` samples: every whole step taken
// and no utterance open (then nothing is left but, at most, the gate of the
// last block). An utterance still open 5 s after the last step (audio that
// ends in speech) ends the wait as well.
struct DrainWatch {
    int64_t total;
    double steps_done_s = -1;
    bool done(const Reading &r) {
        const int64_t step = std::max<int64_t>(1, r.stat("step_ms"));
        if (r.stat("processed_ms") < total / 16 / step * step) return false;
        if (!r.live) return true;
        if (steps_done_s < 0) steps_done_s = now_s();
        if (now_s() - steps_done_s < 5) return false;
        std::fprintf(stderr, "stream_bench: an utterance is still open at the end of the audio\n");
        return true;
    }
};

// ---- utterances from finals -------------------------------------------------------

struct Utterance {
    int64_t id, t0_ms, t1_ms;  // the final's window
    bool cut = false;          // ended at the maximum length, not by silence
    int64_t first_speech = -1;  // first speech sample inside, -1 when none
    int64_t last_speech = -1;   // last speech sample inside, -1 when none
    double final_read_s = NAN;
};

std::vector<Utterance> utterances(const std::vector<Record> &records,
                                  const std::vector<Region> &regions, int64_t max_utterance_ms) {
    std::vector<Utterance> out;
    for (const auto &r : records) {
        if (!r.final) continue;
        Utterance u{r.id, r.t0_ms, r.t1_ms};
        u.final_read_s = r.read_s;
        u.cut = r.t1_ms - r.t0_ms >= max_utterance_ms;
        // Sentences that begin in the window (a little before its start, for
        // an onset the gate found early); the window's speech ends with the
        // last of them.
        for (const auto &g : regions)
            if (g.start >= (r.t0_ms - 300) * 16 && g.start < r.t1_ms * 16) {
                u.last_speech = std::max(u.last_speech, g.end - 1);
                if (u.first_speech < 0) u.first_speech = g.start;
            }
        out.push_back(u);
    }
    return out;
}

// ---- direct decodes ---------------------------------------------------------------

void quiet_log(ggml_log_level, const char *, void *) {}

// whisper.cpp called directly, with the library's own parameters.
struct Decoder {
    whisper_context *ctx = nullptr;
    kws::StreamConfig config;
    double first_call_ms = NAN;  // the first whisper_full on this context

    explicit Decoder(const std::string &model) {
        whisper_log_set(quiet_log, nullptr);
        config = kws::load_configuration(0, 0, environment, kws::processor_count());
        ctx = kws::load_whisper_model(model.c_str());
        if (!ctx) fail("cannot load " + model);
    }
    ~Decoder() { whisper_free(ctx); }

    int32_t trimmed_ctx(int n) const { return kws::audio_ctx_for(n, whisper_n_audio_ctx(ctx)); }

    // ms for one window decode of pcm[0, n) as the library runs it; audio_ctx
    // < 0 takes the trimmed context; language null takes the configured one.
    double decode_ms(const float *pcm, int n, int32_t audio_ctx, const char *language) {
        kws::StreamConfig c = config;
        if (language) std::snprintf(c.language, sizeof c.language, "%s", language);
        const whisper_full_params p = kws::window_params(
            c, audio_ctx < 0 ? trimmed_ctx(n) : audio_ctx, whisper_is_multilingual(ctx) != 0);
        const double a = now_s();
        if (kws::whisper_full_window(ctx, p, pcm, n) != 0) fail("whisper_full failed");
        const double ms = (now_s() - a) * 1000;
        if (std::isnan(first_call_ms)) first_call_ms = ms;
        return ms;
    }

    // Median of `repeats` timed decodes after one untimed one, which takes
    // the first call's costs on a new context.
    double settled_ms(const float *pcm, int n, int32_t audio_ctx, const char *language,
                      int repeats) {
        decode_ms(pcm, n, audio_ctx, language);
        std::vector<double> t;
        for (int i = 0; i < repeats; ++i) t.push_back(decode_ms(pcm, n, audio_ctx, language));
        return median(t);
    }
};

// ---- JSON output --------------------------------------------------------------------

struct Json {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    Json() { yyjson_mut_doc_set_root(doc, root); }
    ~Json() { yyjson_mut_doc_free(doc); }
    yyjson_mut_val *obj(yyjson_mut_val *parent, const char *key) {
        yyjson_mut_val *o = yyjson_mut_obj(doc);
        yyjson_mut_obj_add_val(doc, parent, key, o);
        return o;
    }
    void num(yyjson_mut_val *o, const char *key, double v) {
        if (std::isfinite(v)) yyjson_mut_obj_add_real(doc, o, key, v);
        else yyjson_mut_obj_add_null(doc, o, key);
    }
    // A key that does not outlive this call: copied into the document.
    void num_owned_key(yyjson_mut_val *o, const std::string &key, double v) {
        yyjson_mut_obj_add(o, yyjson_mut_strcpy(doc, key.c_str()), yyjson_mut_real(doc, v));
    }
    void str(yyjson_mut_val *o, const char *key, const std::string &v) {
        yyjson_mut_obj_add_strcpy(doc, o, key, v.c_str());
    }
    void save(const std::string &path) {
        if (!yyjson_mut_write_file(path.c_str(), doc, YYJSON_WRITE_PRETTY, nullptr, nullptr))
            fail("cannot write " + path);
    }
};

// ---- the gate on its own -----------------------------------------------------------

// The engine's gate over every step block in order, as the worker judges them.
struct GatePass {
    std::string mode;
    double total_ms = 0, median_block_ms = NAN;
    int64_t blocks = 0, speech_blocks = 0;
};

GatePass gate_pass(const Options &o, const std::vector<float> &pcm, const kws::StreamConfig &c) {
    const kws::GateChoice g = kws::select_speech_gate(o.model.c_str(), c.n_threads, environment);
    const kws::GateSettings settings{g.mode, g.vad_ctx, c.vad_threshold, c.energy_threshold};
    const int64_t step = static_cast<int64_t>(c.step_ms) * 16;
    GatePass p;
    p.mode = kws::gate_name(g.mode);
    std::vector<double> each;
    std::vector<float> block(static_cast<size_t>(step));
    for (int64_t b = 0; b + step <= static_cast<int64_t>(pcm.size()); b += step) {
        std::copy(pcm.begin() + b, pcm.begin() + b + step, block.begin());
        const double a = now_s();
        const kws::gate_verdict v = kws::classify_block(settings, block.data(), static_cast<int32_t>(step), b);
        each.push_back((now_s() - a) * 1000);
        p.blocks += 1;
        p.speech_blocks += v.speech ? 1 : 0;
    }
    if (g.vad_ctx) whisper_vad_free(g.vad_ctx);
    p.total_ms = sum(each);
    p.median_block_ms = median(each);
    return p;
}

// ---- latency at real-time pace --------------------------------------------------------

struct LatencyRun {
    std::vector<Record> records;
    std::vector<double> write_s;  // when the write of chunk k began
    Reading last;
    std::vector<Utterance> utts;
};

LatencyRun real_time_run(const Options &o, const std::vector<float> &pcm,
                         const std::vector<Region> &regions) {
    LatencyRun run;
    start_stream(o.model);
    const int64_t total = static_cast<int64_t>(pcm.size());
    const size_t chunks = static_cast<size_t>((total + kChunk - 1) / kChunk);
    run.write_s.resize(chunks);
    DrainWatch watch{total};
    const auto base = Clock::now() + std::chrono::milliseconds(5);
    size_t k = 0;
    for (;; ++k) {
        std::this_thread::sleep_until(base + std::chrono::milliseconds(20 * k));
        if (k < chunks) {
            run.write_s[k] = now_s();
            const int64_t at = static_cast<int64_t>(k) * kChunk;
            const int n = static_cast<int>(std::min<int64_t>(kChunk, total - at));
            if (tarnwick_write(pcm.data() + at, n) != n) fail("tarnwick_write failed");
        }
        Reading r = read_results();
        run.records.insert(run.records.end(), r.records.begin(), r.records.end());
        run.last = r;
        if (k >= chunks && (watch.done(r) || k > chunks + 1500)) break;
    }
    tarnwick_stop();
    Reading r = read_results();
    run.records.insert(run.records.end(), r.records.begin(), r.records.end());
    run.last.stats = r.stats;
    run.utts = utterances(run.records, regions, r.stat("max_utterance_ms"));
    return run;
}

// ---- full speed -----------------------------------------------------------------------

struct FullSpeedRun {
    double wall_s = 0;
    double decode_s = NAN, vad_s = NAN;  // instrumented build only
    int64_t decode_calls = -1, vad_calls = -1;
    Reading last;
    std::string gate;
    std::vector<Record> records;
    std::vector<Utterance> utts;
    long peak_rss_kb = 0;
};

// Writes as fast as the worker takes the audio, keeping `backlog_s` of it
// ahead of the worker so that it never waits and never loses samples.
FullSpeedRun full_speed_run(const Options &o, const std::vector<float> &pcm,
                            const std::vector<Region> &regions, double backlog_s) {
    FullSpeedRun run;
    const int64_t total = static_cast<int64_t>(pcm.size());
    const int64_t backlog = static_cast<int64_t>(backlog_s * kRate);
    DrainWatch watch{total};
    start_stream(o.model);
    g_calls.reset();
    const double t0 = now_s();
    int64_t written = 0, processed = 0;
    double t_end = 0;
    for (;;) {
        while (written < total && written - processed < backlog) {
            const int n = static_cast<int>(std::min<int64_t>(kChunk, total - written));
            if (tarnwick_write(pcm.data() + written, n) != n) fail("tarnwick_write failed");
            written += n;
        }
        Reading r = read_results();
        run.records.insert(run.records.end(), r.records.begin(), r.records.end());
        run.gate = r.gate;
        processed = r.stat("processed_ms") * 16;
        if (written == total && watch.done(r)) {
            t_end = now_s();
            break;
        }
        if (now_s() - t0 > 1800) fail("the full-speed stream did not drain");
        std::this_thread::sleep_for(std::chrono::milliseconds(written == total ? 1 : 5));
    }
    run.wall_s = t_end - t0;
    tarnwick_stop();
    Reading r = read_results();
    run.records.insert(run.records.end(), r.records.begin(), r.records.end());
    run.last = r;
    run.peak_rss_kb = resident_kb("VmHWM:");
    if (kInstrumented) {
        std::lock_guard<std::mutex> lock(g_calls.mutex);
        run.decode_s = clipped_sum(g_calls.decode, t0, t_end);
        run.vad_s = clipped_sum(g_calls.vad, t0, t_end);
        run.decode_calls = static_cast<int64_t>(g_calls.decode.size());
        run.vad_calls = static_cast<int64_t>(g_calls.vad.size());
    }
    run.utts = utterances(run.records, regions, r.stat("max_utterance_ms"));
    return run;
}

// ---- memory over a long stream ----------------------------------------------------------

struct MemorySample {
    double wall_s, audio_min, processed_min;
    long rss_kb;
};

std::vector<MemorySample> memory_run(const Options &o, const std::vector<float> &pcm,
                                     double minutes, double *wall_s) {
    // Whole passes over the speech, so that the stream ends in its pause.
    const int64_t pass = static_cast<int64_t>(pcm.size());
    const int64_t total = std::max<int64_t>(1, std::llround(minutes * 60 * kRate / pass)) * pass;
    const int64_t backlog = 10 * kRate;
    DrainWatch watch{total};
    std::vector<float> chunk(kChunk);
    std::vector<MemorySample> samples;
    start_stream(o.memory_model);
    const double t0 = now_s();
    int64_t written = 0, processed = 0;
    auto next = Clock::now();
    for (;;) {
        while (written < total && written - processed < backlog) {
            const int n = static_cast<int>(std::min<int64_t>(kChunk, total - written));
            for (int i = 0; i < n; ++i) chunk[i] = pcm[static_cast<size_t>(written + i) % pcm.size()];
            if (tarnwick_write(chunk.data(), n) != n) fail("tarnwick_write failed");
            written += n;
        }
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
        Reading r = read_results();
        processed = r.stat("processed_ms") * 16;
        samples.push_back({now_s() - t0, written / 960000.0, processed / 960000.0, resident_kb()});
        if (written == total && watch.done(r)) break;
        if (now_s() - t0 > 3600) fail("the memory stream did not drain");
    }
    *wall_s = now_s() - t0;
    tarnwick_stop();
    read_results();
    return samples;
}

std::string fmt_minute(double m) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", m);
    return b;
}

// ---- the automatic language against a fixed one -----------------------------------------

// The stream's statistics once the worker has made `decodes` decodes.
Reading wait_for_decodes(int64_t decodes) {
    const double t0 = now_s();
    for (;;) {
        Reading r = read_results();
        if (r.stat("decodes") >= decodes) return r;
        if (now_s() - t0 > 600) fail("the language stream did not decode");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

struct LanguageStream {
    double first_ms, later_ms;  // the first decode; the mean of the later ones
};

// One stream, gate off, on `speech` (3.5 s at least): 1 s written and its
// decode awaited, then the rest up to 3.5 s, decoded at every 500 ms step.
LanguageStream language_stream(const std::string &model, const char *language,
                               const float *speech) {
    constexpr int64_t kLater = 5;  // windows of 1.5, 2, 2.5, 3 and 3.5 s
    setenv("TARNWICK_LANGUAGE", language, 1);
    setenv("TARNWICK_VAD", "0", 1);
    start_stream(model);
    if (tarnwick_write(speech, kRate) != kRate) fail("tarnwick_write failed");
    const double first = static_cast<double>(wait_for_decodes(1).stat("decode_avg_ms"));
    if (tarnwick_write(speech + kRate, kRate * 5 / 2) != kRate * 5 / 2) fail("tarnwick_write failed");
    const Reading r = wait_for_decodes(1 + kLater);
    if (r.stat("decodes") != 1 + kLater) fail("the language stream made more decodes than its steps");
    tarnwick_stop();
    read_results();
    unsetenv("TARNWICK_LANGUAGE");
    unsetenv("TARNWICK_VAD");
    // decode_avg_ms is a whole number: the later mean is within 1.2 ms.
    return {first, (static_cast<double>(r.stat("decode_avg_ms")) * (1 + kLater) - first) / kLater};
}

// ---- the report of one run -------------------------------------------------------------

void write_plot_data(const Options &o, const LatencyRun &run, const std::vector<Region> &regions,
                     const std::vector<double> &floors, const std::vector<double> &grids) {
    std::ofstream reg(o.out + "/regions.dat");
    reg << "# start_s end_s\n";
    for (const auto &g : regions) reg << g.start / 16000.0 << ' ' << g.end / 16000.0 << '\n';
    std::ofstream com(o.out + "/commits.dat");
    com << "# read_s id t0_s t1_s final\n";
    for (const auto &r : run.records)
        com << r.read_s - run.write_s[0] << ' ' << r.id << ' ' << r.t0_ms / 1000.0 << ' '
            << r.t1_ms / 1000.0 << ' ' << (r.final ? 1 : 0) << '\n';
    std::ofstream lat(o.out + "/latency.dat");
    lat << "# id speech_start_s speech_end_s final_read_s latency_ms floor_ms grid_ms\n";
    size_t i = 0;
    for (const auto &u : run.utts) {
        if (u.cut || u.last_speech < 0) continue;
        const double spoken = run.write_s[static_cast<size_t>(u.last_speech / kChunk)] - run.write_s[0];
        const double read = u.final_read_s - run.write_s[0];
        lat << u.id << ' ' << u.first_speech / 16000.0 << ' ' << spoken << ' ' << read << ' ' << (read - spoken) * 1000 << ' '
            << floors[i] << ' ' << grids[i] << '\n';
        ++i;
    }
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = parse_options(argc, argv);
    const bool silero = !o.silero.empty() && std::ifstream(o.silero).good();
    if (!o.silero.empty() && !silero)
        std::fprintf(stderr, "stream_bench: Silero model %s not found: the gate is energy, "
                             "the Silero figures are skipped\n", o.silero.c_str());
    if (o.silero.empty())
        std::fprintf(stderr, "stream_bench: no Silero model given: the gate is energy, the "
                             "Silero figures are skipped\n");
    configure_environment(o, silero);
    std::vector<float> pcm = load_speech(o.speech);
    std::vector<Region> regions = load_regions(o.regions, static_cast<int64_t>(pcm.size()));
    if (o.limit_s > 0) shorten(pcm, regions, o.limit_s);

    Json out;
    yyjson_mut_val *setup = out.obj(out.root, "setup");
    out.str(setup, "build", kInstrumented ? "instrumented" : "shared library");
    out.str(setup, "model", o.model);
    out.num(setup, "threads", o.threads);
    out.num(setup, "audio_s", static_cast<double>(pcm.size()) / kRate);
    out.num(setup, "sentences", static_cast<double>(regions.size()));
    out.str(setup, "silero", silero ? o.silero : "");

    std::unique_ptr<Decoder> decoder;
    auto get_decoder = [&]() -> Decoder & {
        if (!decoder) decoder.reset(new Decoder(o.model));
        return *decoder;
    };

    if (o.has("latency")) {
        std::fprintf(stderr, "stream_bench: real-time run (%.0f s)\n", pcm.size() / 16000.0);
        LatencyRun run = real_time_run(o, pcm, regions);
        const Reading &last = run.last;
        out.str(setup, "gate", last.gate);
        Decoder &dec = get_decoder();
        const int64_t step = last.stat("step_ms") * 16;
        std::vector<double> lat, floor_ms, grid_ms, decode_ms, ratio, excess, engine_lat;
        std::vector<std::pair<int64_t, int64_t>> windows;  // the measured finals' [from, to)
        // The library's first decode: with language "auto", whisper.cpp
        // identifies the language with the previous call's audio context,
        // which on a new context is the full one.
        const bool fresh = std::isnan(dec.first_call_ms);
        int64_t cut = 0, unmapped = 0;
        for (const auto &u : run.utts) {
            if (u.cut) { ++cut; continue; }
            if (u.last_speech < 0) { ++unmapped; continue; }
            const int64_t from = u.t0_ms * 16, to = u.t1_ms * 16;
            const size_t last_chunk = static_cast<size_t>(u.last_speech / kChunk);
            const size_t silent_end_chunk = static_cast<size_t>((to + step - 1) / kChunk);
            if (silent_end_chunk >= run.write_s.size()) { ++unmapped; continue; }
            const double grid = (run.write_s[silent_end_chunk] - run.write_s[last_chunk]) * 1000;
            const double dec_ms = dec.settled_ms(pcm.data() + from, static_cast<int>(to - from), -1,
                                                 nullptr, o.repeats);
            const double l = (u.final_read_s - run.write_s[last_chunk]) * 1000;
            windows.emplace_back(from, to);
            lat.push_back(l);
            grid_ms.push_back(grid);
            decode_ms.push_back(dec_ms);
            floor_ms.push_back(grid + dec_ms);
            ratio.push_back(l / (grid + dec_ms));
            excess.push_back(l - (grid + dec_ms));
        }
        for (const auto &r : run.records)
            if (r.final) engine_lat.push_back(static_cast<double>(r.latency_ms));
        yyjson_mut_val *j = out.obj(out.root, "latency");
        out.num(j, "utterances", static_cast<double>(lat.size()));
        out.num(j, "finals", static_cast<double>(run.utts.size()));
        out.num(j, "cut_finals", static_cast<double>(cut));
        out.num(j, "unmapped_finals", static_cast<double>(unmapped));
        out.num(j, "latency_median_ms", median(lat));
        out.num(j, "latency_max_ms", maximum(lat));
        out.num(j, "floor_median_ms", median(floor_ms));
        out.num(j, "grid_median_ms", median(grid_ms));
        out.num(j, "decode_alone_median_ms", median(decode_ms));
        out.num(j, "ratio_median", median(ratio));
        out.num(j, "ratio_max", maximum(ratio));
        out.num(j, "excess_median_ms", median(excess));
        out.num(j, "excess_max_ms", maximum(excess));
        // The target, per utterance: latency <= 1.2 x floor + 20 ms.
        std::vector<double> margin;
        for (size_t i = 0; i < lat.size(); ++i) margin.push_back(lat[i] - (1.2 * floor_ms[i] + 20));
        out.num(j, "target_margin_median_ms", median(margin));
        out.num(j, "engine_latency_median_ms", median(engine_lat));
        if (!lat.empty()) {
            out.num(j, "first_latency_ms", lat[0]);
            out.num(j, "first_floor_ms", floor_ms[0]);
            out.num(j, "first_excess_ms", excess[0]);
            const std::vector<double> rest_ratio(ratio.begin() + 1, ratio.end());
            const std::vector<double> rest_excess(excess.begin() + 1, excess.end());
            out.num(j, "rest_ratio_max", maximum(rest_ratio));
            out.num(j, "rest_excess_max_ms", maximum(rest_excess));
            out.num(j, "rest_excess_median_ms", median(rest_excess));
        }
        // How long after its window closed each partial was read: the first
        // decode of the stream against the rest.
        std::vector<double> partial_delay;
        for (const auto &r : run.records) {
            const size_t closed = static_cast<size_t>((r.t1_ms * 16 - 1) / kChunk);
            if (!r.final && closed < run.write_s.size())
                partial_delay.push_back((r.read_s - run.write_s[closed]) * 1000);
        }
        if (!partial_delay.empty()) {
            out.num(j, "first_partial_delay_ms", partial_delay[0]);
            out.num(j, "rest_partial_delay_median_ms",
                    median(std::vector<double>(partial_delay.begin() + 1, partial_delay.end())));
        }
        out.num(j, "blocks", static_cast<double>(static_cast<int64_t>(pcm.size()) / step));
        if (fresh && !decode_ms.empty()) {
            out.num(j, "fresh_first_decode_ms", dec.first_call_ms);
            out.num(j, "settled_first_decode_ms", decode_ms[0]);
        }
        out.num(j, "stream_decodes", static_cast<double>(last.stat("decodes")));
        out.num(j, "stream_decode_avg_ms", static_cast<double>(last.stat("decode_avg_ms")));
        out.num(j, "steps", static_cast<double>(last.stat("steps")));
        write_plot_data(o, run, regions, floor_ms, grid_ms);

        if (o.has("context")) {
            std::fprintf(stderr, "stream_bench: encoder context and language, per final window\n");
            std::vector<double> tr_en, full_en, tr_auto, ctx_ratio, auto_ratio, secs;
            std::ofstream per(o.out + "/windows.dat");
            per << "# window_s trimmed_ctx trimmed_en_ms full_en_ms trimmed_auto_ms\n";
            for (size_t i = 0; i < windows.size(); ++i) {
                const int64_t from = windows[i].first, to = windows[i].second;
                const int n = static_cast<int>(to - from);
                const float *w = pcm.data() + from;
                // Interleaved, so that the machine's noise falls on both alike.
                std::vector<double> a, b;
                for (int r = 0; r < 2; ++r) {
                    a.push_back(dec.decode_ms(w, n, -1, "en"));
                    b.push_back(dec.decode_ms(w, n, 0, "en"));
                }
                tr_en.push_back(median(a));
                full_en.push_back(median(b));
                tr_auto.push_back(decode_ms[i]);
                ctx_ratio.push_back(median(b) / median(a));
                auto_ratio.push_back(decode_ms[i] / median(a));
                secs.push_back(n / 16000.0);
                per << n / 16000.0 << ' ' << dec.trimmed_ctx(n) << ' ' << median(a) << ' '
                    << median(b) << ' ' << decode_ms[i] << '\n';
            }
            yyjson_mut_val *c = out.obj(out.root, "context");
            out.num(c, "windows", static_cast<double>(secs.size()));
            out.num(c, "window_median_s", median(secs));
            out.num(c, "trimmed_en_median_ms", median(tr_en));
            out.num(c, "full_en_median_ms", median(full_en));
            out.num(c, "full_over_trimmed_median", median(ctx_ratio));
            out.num(c, "full_over_trimmed_min", ctx_ratio.empty() ? NAN : *std::min_element(ctx_ratio.begin(), ctx_ratio.end()));
            out.num(c, "auto_over_en_median", median(auto_ratio));

            // One 5 s window: the shape the target names, from the longest
            // utterance's start (whatever the scripted model hears, the cost
            // depends only on the length).
            int64_t from = 0;
            for (const auto &g : regions)
                if (g.start + 80000 <= static_cast<int64_t>(pcm.size())) { from = std::max<int64_t>(0, g.start - 1600); break; }
            const int n5 = std::min<int>(80000, static_cast<int>(pcm.size() - from));
            const float *w5 = pcm.data() + from;
            std::vector<double> a, b;
            for (int r = 0; r < o.repeats; ++r) {
                a.push_back(dec.decode_ms(w5, n5, -1, "en"));
                b.push_back(dec.decode_ms(w5, n5, 0, "en"));
            }
            const double tr_auto5 = dec.settled_ms(w5, n5, -1, nullptr, o.repeats);
            const double full_auto5 = dec.settled_ms(w5, n5, 0, nullptr, std::max(1, o.repeats - 1));
            yyjson_mut_val *f = out.obj(c, "five_seconds");
            out.num(f, "samples", n5);
            out.num(f, "trimmed_ctx", dec.trimmed_ctx(n5));
            out.num(f, "full_ctx", whisper_n_audio_ctx(dec.ctx));
            out.num(f, "trimmed_en_ms", median(a));
            out.num(f, "full_en_ms", median(b));
            out.num(f, "trimmed_auto_ms", tr_auto5);
            out.num(f, "full_auto_ms", full_auto5);
            out.num(f, "full_over_trimmed_en", median(b) / median(a));
            out.num(f, "full_over_trimmed_auto", full_auto5 / tr_auto5);
            out.num(f, "auto_over_en_trimmed", tr_auto5 / median(a));
        }

        // Schedule: what the stream spent decoding against one decode per
        // utterance (its final window, decoded once).
        yyjson_mut_val *s = out.obj(out.root, "schedule");
        const double stream_ms = static_cast<double>(last.stat("decodes") * last.stat("decode_avg_ms"));
        out.num(s, "stream_decode_ms", stream_ms);
        out.num(s, "stream_decodes", static_cast<double>(last.stat("decodes")));
        out.num(s, "offline_decode_ms", sum(decode_ms));
        out.num(s, "offline_decodes", static_cast<double>(decode_ms.size()));
        out.num(s, "stream_over_offline", stream_ms / sum(decode_ms));
        out.num(s, "audio_s", static_cast<double>(pcm.size()) / kRate);
    }

    if (o.has("fullspeed")) {
        std::fprintf(stderr, "stream_bench: full-speed run%s\n", kInstrumented ? " (instrumented)" : "");
        FullSpeedRun run = full_speed_run(o, pcm, regions, 10.0);
        yyjson_mut_val *f = out.obj(out.root, "fullspeed");
        out.str(f, "gate", run.gate);
        out.num(f, "wall_ms", run.wall_s * 1000);
        out.num(f, "audio_s", static_cast<double>(pcm.size()) / kRate);
        out.num(f, "decodes", static_cast<double>(run.last.stat("decodes")));
        out.num(f, "decode_avg_ms", static_cast<double>(run.last.stat("decode_avg_ms")));
        out.num(f, "steps", static_cast<double>(run.last.stat("steps")));
        out.num(f, "blocks", static_cast<double>(static_cast<int64_t>(pcm.size()) / (run.last.stat("step_ms") * 16)));
        out.num(f, "finals", static_cast<double>(run.last.stat("final_segments")));
        out.num(f, "peak_rss_mb", run.peak_rss_kb / 1024.0);
        if (kInstrumented) {
            const double inside = run.decode_s + run.vad_s;
            out.num(f, "whisper_full_ms", run.decode_s * 1000);
            out.num(f, "whisper_full_calls", static_cast<double>(run.decode_calls));
            out.num(f, "silero_ms", run.vad_s * 1000);
            out.num(f, "silero_calls", static_cast<double>(run.vad_calls));
            out.num(f, "overhead_ms", (run.wall_s - inside) * 1000);
            out.num(f, "overhead_share", (run.wall_s - inside) / run.wall_s);
            // The same stream's schedule cost, timed precisely: every final
            // window decoded once, on its own.
            Decoder &dec = get_decoder();
            std::vector<double> once;
            for (const auto &u : run.utts) {
                if (u.last_speech < 0) continue;
                const int64_t from = u.t0_ms * 16, to = u.t1_ms * 16;
                once.push_back(dec.settled_ms(pcm.data() + from, static_cast<int>(to - from), -1, nullptr, o.repeats));
            }
            out.num(f, "offline_decode_ms", sum(once));
            out.num(f, "offline_decodes", static_cast<double>(once.size()));
            out.num(f, "stream_over_offline", run.decode_s * 1000 / sum(once));
        } else {
            // The library reports whole milliseconds: a rough split only.
            const double decode_ms = static_cast<double>(run.last.stat("decodes") * run.last.stat("decode_avg_ms"));
            const GatePass g = gate_pass(o, pcm, get_decoder().config);
            out.num(f, "reported_decode_ms", decode_ms);
            out.str(f, "gate_pass_mode", g.mode);
            out.num(f, "gate_pass_ms", g.total_ms);
            out.num(f, "gate_pass_blocks", static_cast<double>(g.blocks));
            out.num(f, "gate_pass_speech_blocks", static_cast<double>(g.speech_blocks));
            out.num(f, "gate_block_median_ms", g.median_block_ms);
            out.num(f, "rough_overhead_share", (run.wall_s * 1000 - decode_ms - g.total_ms) / (run.wall_s * 1000));
        }
    }

    if (o.has("language") && !kInstrumented) {
        if (o.multilingual_model.empty()) fail("the language part needs --multilingual-model");
        std::fprintf(stderr, "stream_bench: language auto against en, %d streams each\n",
                     o.language_runs);
        // The speech from its first sentence on, 3.5 s of it.
        int64_t from = regions.empty() ? 0 : std::max<int64_t>(0, regions[0].start - 1600);
        if (from + kRate * 7 / 2 > static_cast<int64_t>(pcm.size())) from = 0;
        if (kRate * 7 / 2 > static_cast<int64_t>(pcm.size())) fail("the language part needs 3.5 s of speech");
        const struct {
            const char *kind;
            std::string model;
        } kinds[] = {{"english_only", o.model}, {"multilingual", o.multilingual_model}};
        std::map<std::string, std::vector<double>> first, later;
        // Interleaved, so that the machine's noise falls on every kind alike.
        for (int run = 0; run < o.language_runs; ++run)
            for (const auto &k : kinds)
                for (const char *language : {"auto", "en"}) {
                    const LanguageStream m = language_stream(k.model, language, pcm.data() + from);
                    first[std::string(k.kind) + "." + language].push_back(m.first_ms);
                    later[std::string(k.kind) + "." + language].push_back(m.later_ms);
                }
        yyjson_mut_val *l = out.obj(out.root, "language");
        out.num(l, "streams", o.language_runs);
        for (const auto &k : kinds) {
            yyjson_mut_val *kj = out.obj(l, k.kind);
            out.str(kj, "model", k.model);
            const std::string key = k.kind;
            const double fa = median(first[key + ".auto"]), fe = median(first[key + ".en"]);
            const double la = median(later[key + ".auto"]), le = median(later[key + ".en"]);
            out.num(kj, "first_auto_ms", fa);
            out.num(kj, "first_en_ms", fe);
            out.num(kj, "later_auto_ms", la);
            out.num(kj, "later_en_ms", le);
            out.num(kj, "first_auto_over_en", fa / fe);
            out.num(kj, "later_auto_over_en", la / le);
        }
    }

    if (o.has("memory") && !kInstrumented) {
        decoder.reset();  // the direct decoder's model is not part of the stream's memory
        std::fprintf(stderr, "stream_bench: memory stream (%.1f min of audio at full speed)\n",
                     o.memory_minutes);
        double wall = 0;
        const auto samples = memory_run(o, pcm, o.memory_minutes, &wall);
        std::ofstream dat(o.out + "/memory.dat");
        dat << "# wall_s audio_min processed_min rss_mb\n";
        long after_first = -1, max_after = 0, min_after = -1, first_rss = samples.empty() ? 0 : samples[0].rss_kb;
        for (const auto &m : samples) {
            dat << m.wall_s << ' ' << m.audio_min << ' ' << m.processed_min << ' ' << m.rss_kb / 1024.0 << '\n';
            if (m.processed_min >= 1.0 || m.processed_min >= o.memory_minutes * 0.5) {
                if (after_first < 0) after_first = m.rss_kb;
                max_after = std::max(max_after, m.rss_kb);
                min_after = min_after < 0 ? m.rss_kb : std::min(min_after, m.rss_kb);
            }
        }
        yyjson_mut_val *m = out.obj(out.root, "memory");
        out.str(m, "model", o.memory_model);
        out.num(m, "audio_min", o.memory_minutes);
        out.num(m, "wall_s", wall);
        out.num(m, "samples", static_cast<double>(samples.size()));
        out.num(m, "first_rss_mb", first_rss / 1024.0);
        out.num(m, "rss_after_first_minute_mb", after_first / 1024.0);
        out.num(m, "min_rss_after_first_minute_mb", min_after / 1024.0);
        out.num(m, "max_rss_after_first_minute_mb", max_after / 1024.0);
        out.num(m, "final_rss_mb", samples.empty() ? NAN : samples.back().rss_kb / 1024.0);
        out.num(m, "growth_after_first_minute_mb", (max_after - after_first) / 1024.0);
        // Growth that goes on differs from one step up to a new high-water
        // mark: the largest rise between two reads, and the growth after it.
        long rise_kb = 0;
        size_t rise_at = 0;
        for (size_t i = 1; i < samples.size(); ++i)
            if (samples[i].processed_min >= 1.0 && samples[i].rss_kb - samples[i - 1].rss_kb > rise_kb) {
                rise_kb = samples[i].rss_kb - samples[i - 1].rss_kb;
                rise_at = i;
            }
        if (rise_kb > 0) {
            long max_later = samples[rise_at].rss_kb;
            for (size_t i = rise_at; i < samples.size(); ++i) max_later = std::max(max_later, samples[i].rss_kb);
            out.num(m, "largest_rise_mb", rise_kb / 1024.0);
            out.num(m, "largest_rise_minute", samples[rise_at].processed_min);
            out.num(m, "growth_after_largest_rise_mb", (max_later - samples[rise_at].rss_kb) / 1024.0);
        }
        out.num(m, "peak_rss_mb", resident_kb("VmHWM:") / 1024.0);
        // The resident set when the worker had taken so many minutes.
        yyjson_mut_val *at = out.obj(m, "rss_at_minute_mb");
        for (double minute : {1.0, 2.0, 5.0, 10.0, 15.0, 20.0, 25.0, 30.0, 45.0, 60.0}) {
            if (minute > o.memory_minutes) break;
            for (const auto &x : samples)
                if (x.processed_min >= minute) {
                    out.num_owned_key(at, fmt_minute(minute), x.rss_kb / 1024.0);
                    break;
                }
        }
    }

    out.save(o.out + "/" + o.json);
    std::fprintf(stderr, "stream_bench: wrote %s/%s\n", o.out.c_str(), o.json.c_str());
    return 0;
}
