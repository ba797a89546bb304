// micro_bench: the host's paths through the library against their floors.
//
//   Write/<regime>/N    tarnwick_write of N samples into a running stream:
//                       "decoding": the worker busy in whisper_full (gate off)
//                       "gating": the worker judging silent blocks as fast as
//                       they come (energy gate, a silent stream)
//   MemcpyRing/N        memcpy of the same bytes into a buffer of the ring's
//                       size, advancing and wrapping as the ring does
//   MemcpyHot/N         memcpy of the same bytes into one cache-hot buffer
//   Read/1000           the read of 1,000 pending segments: result document
//                       built and written under the stream mutex, records drained
//   ResultDocument/1000 the engine's document alone (build and write)
//   YyjsonWrite/1000    yyjson writing the same document, built beforehand
//   YyjsonBuildWrite/1000  yyjson building the same document directly, then writing
//   EnergyGate/...      the energy gate on one 500 ms block
//
//   micro_bench --model SMALL.bin --decode-model TINY.bin [benchmark flags]
#include <benchmark/benchmark.h>
#include <yyjson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio_ring.h"
#include "result_document.h"
#include "segment_store.h"
#include "speech_gate.h"
#include "statistics.h"
#include "stream_state.h"
#include "tarnwick.h"

namespace {

std::string g_model, g_decode_model;
constexpr int kRingSamples = 400000;  // the ring of the default 500 ms / 5,000 ms stream
constexpr int kSegments = 1000;
const char *kText = "this is the scripted benchmark model speaking a sentence";

// ---- writes ---------------------------------------------------------------------------

void start_stream(bool decoding) {
    setenv("TARNWICK_THREADS", "4", 1);
    setenv("TARNWICK_VAD_MODEL", "/nonexistent/ggml-silero-v6.2.0.bin", 1);
    if (decoding) setenv("TARNWICK_VAD", "0", 1);
    else unsetenv("TARNWICK_VAD");
    const std::string &model = decoding ? g_decode_model : g_model;
    if (tarnwick_start(model.c_str(), 0, 0) != 0) {
        std::fprintf(stderr, "micro_bench: tarnwick_start failed: %s\n", tarnwick_last_error());
        std::exit(1);
    }
}

void write_loop(benchmark::State &state, bool decoding) {
    const int n = static_cast<int>(state.range(0));
    // Silence: with the energy gate every block is judged and skipped.
    std::vector<float> pcm(static_cast<size_t>(n), decoding ? 0.01f : 0.0f);
    start_stream(decoding);
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick_write(pcm.data(), n));
    tarnwick_stop();
    tarnwick_free_string(tarnwick_read());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * n * static_cast<int64_t>(sizeof(float)));
}

void BM_WriteDecoding(benchmark::State &state) { write_loop(state, true); }
void BM_WriteGating(benchmark::State &state) { write_loop(state, false); }

void BM_MemcpyRing(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<float> pcm(static_cast<size_t>(n), 0.0f);
    std::vector<float> ring(kRingSamples, 0.0f);
    int at = 0;
    for (auto _ : state) {
        const int first = std::min(n, kRingSamples - at);
        std::memcpy(ring.data() + at, pcm.data(), sizeof(float) * static_cast<size_t>(first));
        std::memcpy(ring.data(), pcm.data() + first, sizeof(float) * static_cast<size_t>(n - first));
        at = (at + n) % kRingSamples;
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * n * static_cast<int64_t>(sizeof(float)));
}

void BM_MemcpyHot(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<float> pcm(static_cast<size_t>(n), 0.0f), dst(static_cast<size_t>(n), 0.0f);
    for (auto _ : state) {
        std::memcpy(dst.data(), pcm.data(), sizeof(float) * static_cast<size_t>(n));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * n * static_cast<int64_t>(sizeof(float)));
}

// ---- reads ----------------------------------------------------------------------------

std::vector<kws::segment_record> records() {
    std::vector<kws::segment_record> r;
    for (int i = 0; i < kSegments; ++i) {
        const int64_t t0 = 1000 + 3000LL * i;
        r.push_back({i / 2 + 1, t0, t0 + 2480, 180 + i % 70, i % 2, const_cast<char *>(kText)});
    }
    return r;
}

kws::StatsSnapshot snapshot() {
    kws::StatsSnapshot s{};
    s.steps = 6000;
    s.decodes = 4100;
    s.vad_skips = 1900;
    s.final_segments = 500;
    s.step_ms = 500;
    s.max_utterance_ms = 5000;
    s.audio_ms = 3000000;
    s.processed_ms = 3000000;
    s.start_us = kws::wall_clock_us() - INT64_C(3000400000);
    s.next_id = 501;
    s.committed_t1_ms = 2998480;
    s.gate = kws::GATE_SILERO;
    s.lat_avg_ms = 210;
    s.lat_max_ms = 640;
    s.lat_samples = 1000;
    s.decode_avg_ms = 140;
    return s;
}

// The same document with yyjson alone, as yyjson is best used for it: one
// value pool sized up front from memory kept between documents, the texts
// referenced rather than copied.
yyjson_mut_doc *build_directly(const std::vector<kws::segment_record> &recs,
                               const kws::StatsSnapshot &s) {
    static yyjson_alc *const kept = yyjson_alc_dyn_new();
    yyjson_mut_doc *doc = yyjson_mut_doc_new(kept);
    yyjson_mut_doc_set_val_pool_size(doc, 13 * recs.size() + 64);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_int(doc, root, "count", static_cast<int64_t>(recs.size()));
    yyjson_mut_val *arr = yyjson_mut_obj_add_arr(doc, root, "segments");
    for (const auto &r : recs) {
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(doc, arr);
        yyjson_mut_obj_add_int(doc, o, "id", r.id);
        yyjson_mut_obj_add_int(doc, o, "t0_ms", r.t0_ms);
        yyjson_mut_obj_add_int(doc, o, "t1_ms", r.t1_ms);
        yyjson_mut_obj_add_str(doc, o, "text", r.text);
        yyjson_mut_obj_add_int(doc, o, "latency_ms", r.latency_ms);
        yyjson_mut_obj_add_bool(doc, o, "final", r.final != 0);
    }
    yyjson_mut_obj_add_val(doc, root, "stats", kws::build_stats_object(doc, s));
    return doc;
}

void BM_YyjsonWrite(benchmark::State &state) {
    const auto recs = records();
    yyjson_mut_doc *doc = build_directly(recs, snapshot());
    size_t bytes = 0;
    for (auto _ : state) {
        size_t len = 0;
        char *text = yyjson_mut_write(doc, 0, &len);
        benchmark::DoNotOptimize(text);
        bytes += len;
        std::free(text);
    }
    yyjson_mut_doc_free(doc);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_YyjsonBuildWrite(benchmark::State &state) {
    const auto recs = records();
    const kws::StatsSnapshot s = snapshot();
    for (auto _ : state) {
        yyjson_mut_doc *doc = build_directly(recs, s);
        char *text = yyjson_mut_write(doc, 0, nullptr);
        benchmark::DoNotOptimize(text);
        yyjson_mut_doc_free(doc);
        std::free(text);
    }
}

void BM_ResultDocument(benchmark::State &state) {
    const auto recs = records();
    const kws::StatsSnapshot s = snapshot();
    for (auto _ : state) {
        char *text = kws::write_result_document(recs.data(), kSegments, s);
        benchmark::DoNotOptimize(text);
        std::free(text);
    }
}

// The whole read on the engine's own state: 1,000 records pending (refilled
// outside the timing), then the read that writes and drains them.
void BM_Read(benchmark::State &state) {
    kws::stream_state &s = kws::stream();
    s.running = 1;
    s.config.step_ms = 500;
    const auto recs = records();
    char *text = nullptr;
    for (auto _ : state) {
        state.PauseTiming();
        std::free(text);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            for (const auto &r : recs)
                kws::push_segment(s.segments, s.stats, r.id, r.t0_ms, r.t1_ms, r.text,
                                  r.latency_ms, r.final);
        }
        state.ResumeTiming();
        text = kws::read_results();
        benchmark::DoNotOptimize(text);
    }
    std::free(text);
    s.running = 0;
}

// ---- the energy gate ------------------------------------------------------------------

void BM_EnergyGateSilent(benchmark::State &state) {
    std::vector<float> block(8000, 0.001f);
    for (auto _ : state)
        benchmark::DoNotOptimize(kws::energy_verdict(block.data(), 8000, 0, 0.008f));
    state.SetItemsProcessed(state.iterations());
}

void BM_EnergyGateSpeech(benchmark::State &state) {
    std::vector<float> block(8000);
    for (size_t i = 0; i < block.size(); ++i) block[i] = 0.2f * std::sin(0.05f * static_cast<float>(i));
    for (auto _ : state)
        benchmark::DoNotOptimize(kws::energy_verdict(block.data(), 8000, 0, 0.008f));
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_WriteDecoding)->Name("Write/decoding")->Arg(160)->Arg(16000)->UseRealTime();
BENCHMARK(BM_WriteGating)->Name("Write/gating")->Arg(160)->Arg(16000)->UseRealTime();
BENCHMARK(BM_MemcpyRing)->Name("MemcpyRing")->Arg(160)->Arg(16000);
BENCHMARK(BM_MemcpyHot)->Name("MemcpyHot")->Arg(160)->Arg(16000);
BENCHMARK(BM_Read)->Name("Read")->Arg(kSegments)->UseRealTime();
BENCHMARK(BM_ResultDocument)->Name("ResultDocument")->Arg(kSegments);
BENCHMARK(BM_YyjsonWrite)->Name("YyjsonWrite")->Arg(kSegments);
BENCHMARK(BM_YyjsonBuildWrite)->Name("YyjsonBuildWrite")->Arg(kSegments);
BENCHMARK(BM_EnergyGateSilent)->Name("EnergyGate/silent");
BENCHMARK(BM_EnergyGateSpeech)->Name("EnergyGate/speech");

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--model")) g_model = argv[++i];
        else if (!std::strcmp(argv[i], "--decode-model")) g_decode_model = argv[++i];
    }
    if (g_model.empty() || g_decode_model.empty()) {
        std::fprintf(stderr, "usage: micro_bench --model SMALL.bin --decode-model TINY.bin "
                             "[benchmark flags]\n");
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
