// bench_report: turns one run's results into BENCHMARKS.md.
//
//   bench_report --in DIR --out FILE.md --plot PATH [--date TEXT]
//
// DIR holds stream.json and instrumented.json (stream_bench), micro.json
// (Google Benchmark's JSON output, repetitions aggregated) and machine.txt
// ("label: value" lines). PATH is the plot, relative to FILE.md.
#include <yyjson.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reports the message on stderr with the program's prefix and ends the process with status 1.
// Because it never returns, callers such as Doc's constructor need no error path of their own.
[[noreturn]] void fail(const std::string &msg) {
    std::fprintf(stderr, "bench_report: %s\n", msg.c_str());
    std::exit(1);
}

// Owns one parsed yyjson document for the program's lifetime. yyjson_read_file returns null both
// when the file is missing and when it is not valid JSON, so either case stops the report before
// anything is written.
struct Doc {
    yyjson_doc *doc = nullptr;
    explicit Doc(const std::string &path) {
        doc = yyjson_read_file(path.c_str(), 0, nullptr, nullptr);
        if (!doc) fail("cannot read " + path);
    }
    ~Doc() { yyjson_doc_free(doc); }
    // "a.b.c" inside the root; NAN when absent or not a number.
    double num(const char *path) const {
        // Walks one dotted segment per pass. For "latency.ratio_median" the first pass looks up
        // "latency" (7 bytes), the next looks up "ratio_median" (12 bytes, up to the string's
        // end), and pos then passes the size, which ends the loop. A missing key turns v null,
        // which also ends the walk.
        yyjson_val *v = yyjson_doc_get_root(doc);
        std::string p = path;
        size_t pos = 0;
        while (v && pos <= p.size()) {
            // find returns npos on the last segment; clamping it to the size makes that segment
            // run to the end of the path.
            const size_t dot = std::min(p.find('.', pos), p.size());
            v = yyjson_obj_getn(v, p.c_str() + pos, dot - pos);
            pos = dot + 1;
        }
        // A NaN result makes every later comparison false and prints as "n/a" through fmt, so one
        // missing figure never stops the report.
        return v && yyjson_is_num(v) ? yyjson_get_num(v) : NAN;
    }
    // Looks up a string exactly one level deep, as in "setup" then "gate". A missing section
    // yields null, and yyjson's lookup on null yields null again, so the result is "" instead of a
    // crash. Callers test that empty result to choose the Silero or energy-gate wording.
    std::string str(const char *section, const char *key) const {
        yyjson_val *v = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(doc), section), key);
        return v && yyjson_is_str(v) ? yyjson_get_str(v) : "";
    }
    bool has(const char *section) const {
        return yyjson_obj_get(yyjson_doc_get_root(doc), section) != nullptr;
    }
};

// Google Benchmark's medians by run name: real time (ns) and counters.
struct Micro {
    // Maps each run_name to every numeric field of its entry, such as real_time, bytes_per_second
    // and items_per_second.
    std::map<std::string, std::map<std::string, double>> runs;
    // The Doc lives only in this constructor. Every name and value is copied into std::string keys
    // and doubles, so nothing points into the freed document afterwards.
    explicit Micro(const std::string &path) {
        Doc d(path);
        yyjson_val *arr = yyjson_obj_get(yyjson_doc_get_root(d.doc), "benchmarks");
        yyjson_val *b;
        yyjson_arr_iter it = yyjson_arr_iter_with(arr);
        while ((b = yyjson_arr_iter_next(&it))) {
            yyjson_val *agg = yyjson_obj_get(b, "aggregate_name");
            // Entries with an aggregate_name other than "median" (mean, stddev and so on) are
            // skipped. Entries with no aggregate_name at all are plain runs and are kept.
            if (agg && std::strcmp(yyjson_get_str(agg), "median") != 0) continue;
            const std::string name = yyjson_get_str(yyjson_obj_get(b, "run_name"));
            // Entries that share a run_name share one map. A later entry's fields overwrite an
            // earlier one's, so the last kept entry for a name wins field by field.
            auto &m = runs[name];
            yyjson_val *key;
            yyjson_obj_iter o = yyjson_obj_iter_with(b);
            while ((key = yyjson_obj_iter_next(&o))) {
                yyjson_val *v = yyjson_obj_iter_get_val(key);
                if (yyjson_is_num(v)) m[yyjson_get_str(key)] = yyjson_get_num(v);
            }
        }
    }
    // Returns NaN when either the run or the field is absent, so a benchmark left out of
    // micro.json shows as n/a in every ratio built from it.
    double get(const std::string &run, const char *field) const {
        auto r = runs.find(run);
        if (r == runs.end()) return NAN;
        auto f = r->second.find(field);
        return f == r->second.end() ? NAN : f->second;
    }
};

// Prints a fixed number of decimals, for example fmt(1234.567, 1) gives "1234.6" and fmt(12.34)
// gives "12". Any NaN or infinity becomes "n/a".
std::string fmt(double v, int decimals = 0) {
    if (!std::isfinite(v)) return "n/a";
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// Takes a fraction, not a percentage: pct(0.0137, 2) gives "1.37 %". A NaN share gives "n/a %".
std::string pct(double share, int decimals = 1) { return fmt(share * 100, decimals) + " %"; }

std::string times(double v, int decimals = 1) { return fmt(v, decimals) + "×"; }

// The measured flag is checked first. A NaN figure makes its comparison false, and without this
// check it would read as "missed" instead of "not measured".
std::string verdict(bool ok, bool measured) { return !measured ? "not measured" : ok ? "met" : "missed"; }

}  // namespace

int main(int argc, char **argv) {
    std::string in, out, plot, date;
    // Options are taken in pairs, so a value is never examined as an option. A final option with
    // no value fails the i + 1 < argc test and is silently ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--in") in = argv[i + 1];
        else if (a == "--out") out = argv[i + 1];
        else if (a == "--plot") plot = argv[i + 1];
        else if (a == "--date") date = argv[i + 1];
        else fail("unknown option " + a);
    }
    // Only --in and --out are required. An empty --plot leaves the image out and an empty --date
    // leaves the date out.
    if (in.empty() || out.empty()) fail("usage: bench_report --in DIR --out FILE.md --plot PATH");

    // All four JSON inputs must exist and parse. Any failure exits here, before the output file is
    // opened, so an existing report is left untouched.
    const Doc s(in + "/stream.json");
    const Doc mem(in + "/memory.json");
    const Doc ins(in + "/instrumented.json");
    const Micro m(in + "/micro.json");
    std::vector<std::string> machine;
    {
        // A missing machine.txt is tolerated: getline fails at once and the Machine section gets
        // no list items. Blank lines are dropped.
        std::ifstream f(in + "/machine.txt");
        std::string line;
        while (std::getline(f, line))
            if (!line.empty()) machine.push_back(line);
    }

    // ---- the figures against their targets ----
    const double lat_med = s.num("latency.latency_median_ms");
    const double floor_med = s.num("latency.floor_median_ms");
    // The margin comes precomputed from stream.json as a per-utterance median. The target is met
    // when latency never exceeds 1.2 × floor + 20 ms at the median, that is when the margin is
    // zero or negative.
    const double margin = s.num("latency.target_margin_median_ms");
    const bool lat_ok = margin <= 0;

    // The share is a fraction of wall time, so 0.02 is the 2 % target.
    const double overhead = ins.num("fullspeed.overhead_share");
    const bool overhead_ok = overhead <= 0.02;

    const double ctx5 = s.num("context.five_seconds.full_over_trimmed_auto");
    const double ctx5_en = s.num("context.five_seconds.full_over_trimmed_en");
    // Both the auto and the en ratio of full over trimmed context must reach 3 for the 5 s window.
    const bool ctx_ok = ctx5 >= 3 && ctx5_en >= 3;

    const double w16k = m.get("Write/decoding/16000/real_time", "bytes_per_second");
    const double w16k_gating = m.get("Write/gating/16000/real_time", "bytes_per_second");
    const double mc16k = m.get("MemcpyRing/16000", "bytes_per_second");
    // Compares the stream write's bytes per second with a memcpy into a ring of the same size,
    // both at 16,000 samples. For example, 6.2e9 / 11.0e9 ≈ 0.56 prints as "56 %" and is met. The
    // gating share is reported but not judged.
    const double bw_share = w16k / mc16k, bw_share_gating = w16k_gating / mc16k;
    const bool bw_ok = bw_share >= 0.5;
    const double calls = m.get("Write/decoding/160/real_time", "items_per_second");
    const double calls_gating = m.get("Write/gating/160/real_time", "items_per_second");
    // items_per_second counts one item per tarnwick_write call, so 2e6 is two million calls per
    // second. Only the decoding regime is judged; the gating figure is shown beside it.
    const bool calls_ok = calls >= 2e6;

    // real_time here is in nanoseconds per iteration. For example, a read of 180,000 ns against a
    // yyjson write of 100,000 ns is a ratio of 1.8, which is within the limit of 2.
    const double read_ns = m.get("Read/1000/real_time", "real_time");
    const double doc_ns = m.get("ResultDocument/1000", "real_time");
    const double yy_write = m.get("YyjsonWrite/1000", "real_time");
    const double yy_build = m.get("YyjsonBuildWrite/1000", "real_time");
    const bool read_ok = read_ns / yy_write <= 2;

    // The automatic language against a fixed one, per model kind.
    struct LanguageRatios {
        double first, later;
    };
    // Builds keys such as "language.multilingual.first_auto_over_en". The temporary string lives
    // until the end of the full expression, so its c_str stays valid while num walks it.
    const auto language_ratios = [&](const std::string &kind) {
        return LanguageRatios{s.num(("language." + kind + ".first_auto_over_en").c_str()),
                              s.num(("language." + kind + ".later_auto_over_en").c_str())};
    };
    const LanguageRatios en_only = language_ratios("english_only");
    const LanguageRatios multi = language_ratios("multilingual");
    // The English-only and multilingual models have their own limits, 1.1 and 2.5, and each limit
    // applies to both the first decode and the later ones.
    const bool en_only_ok = en_only.first <= 1.1 && en_only.later <= 1.1;
    const bool multi_ok = multi.first <= 2.5 && multi.later <= 2.5;

    const double mem_growth = mem.num("memory.growth_after_first_minute_mb");
    const double mem_first = mem.num("memory.rss_after_first_minute_mb");
    // Growth after the first minute may be up to 5 % of the RSS measured at that minute. For
    // example, 40 MB then allows up to 2 MB of growth.
    const bool mem_ok = mem_growth <= 0.05 * mem_first;

    // The whole report is built in memory and the output file is opened only at the end, so a
    // failure anywhere before that creates no partial file.
    std::ostringstream md;
    md << "# Benchmarks\n\n"
       << "One run of `scripts/bench.sh`" << (date.empty() ? "" : ", " + date) << ". "
       << "The machines here are shared and noisy, so every figure is a median or a ratio of "
          "two things measured side by side in the same run; absolute times move from run to run, "
          "the ratios much less.\n\n";
    md << "## Machine\n\n";
    for (const auto &l : machine) md << "- " << l << "\n";
    md << "\n## Setup\n\n"
       << "- Model: the scripted test model with tiny.en's shapes (4 + 4 layers, width 384, "
          "audio context 1,500), written by `make_test_model --preset tiny`. Its decoder says one "
          "scripted sentence from 0 s to 30 s whatever it hears, so every record's t0 and t1 are "
          "the start and end of the window that was decoded; whisper.cpp's mel, encoder and "
          "decoder run for real, so a decode costs what a real tiny model's does.\n"
       << "- Stream: " << fmt(s.num("setup.threads")) << " decode threads, the defaults "
          "otherwise (step 500 ms, window 5,000 ms, maximum utterance 5,000 ms, language `auto`), "
          "gate: **" << s.str("setup", "gate") << "**"
       << (s.str("setup", "silero").empty() ? " (no Silero model found: the Silero figures are "
                                              "skipped)" : " (the Silero v6.2.0 model)") << ".\n"
       << "- Speech: " << fmt(s.num("setup.sentences")) << " espeak-ng sentences of 1 to 3.5 s, "
          "each trimmed to its voice and followed by a pause of 0.9 to 2 s; "
       << fmt(s.num("setup.audio_s"), 1) << " s in all (`bench/make_speech.sh`).\n\n";

    // Each row pairs a target with its figures and the verdict computed above. Values fed to fmt
    // or pct that are missing print as n/a inside the row.
    md << "## Targets\n\n"
       << "| target | measured | |\n|---|---|---|\n"
       << "| final latency: median ≤ 1.2 × design floor + 20 ms | median latency "
       << fmt(lat_med) << " ms against a median floor of " << fmt(floor_med)
       << " ms; latency / floor: median " << fmt(s.num("latency.ratio_median"), 2) << ", max "
       << fmt(s.num("latency.ratio_max"), 2) << "; per utterance, latency − (1.2 × floor + 20 ms): median "
       << fmt(margin) << " ms | " << verdict(lat_ok, std::isfinite(margin)) << " |\n"
       << "| engine overhead ≤ 2 % of a full-speed run | " << pct(overhead, 2) << " ("
       << fmt(ins.num("fullspeed.overhead_ms"), 1) << " ms of " << fmt(ins.num("fullspeed.wall_ms"))
       << " ms) | " << verdict(overhead_ok, std::isfinite(overhead)) << " |\n"
       << "| trimmed context ≥ 3 × faster than the full one, 5 s window (English-only model) | "
       << times(ctx5) << " with language `auto`, " << times(ctx5_en) << " with `en` | "
       << verdict(ctx_ok, std::isfinite(ctx5)) << " |\n"
       << "| language `auto` / `en`, English-only model: ≤ 1.1 for a stream's first decode and "
          "for its later ones | first " << fmt(en_only.first, 2) << ", later "
       << fmt(en_only.later, 2) << " | " << verdict(en_only_ok, std::isfinite(en_only.first)) << " |\n"
       << "| language `auto` / `en`, multilingual model: ≤ 2.5 for a stream's first decode and "
          "for its later ones | first " << fmt(multi.first, 2) << ", later " << fmt(multi.later, 2)
       << " | " << verdict(multi_ok, std::isfinite(multi.first)) << " |\n"
       << "| `tarnwick_write` of 16,000 samples ≥ 50 % of memcpy bandwidth | " << pct(bw_share, 0)
       << " (" << fmt(w16k / 1e9, 1) << " GB/s against " << fmt(mc16k / 1e9, 1)
       << " GB/s); " << pct(bw_share_gating, 0) << " with the worker saturated | "
       << verdict(bw_ok, std::isfinite(bw_share)) << " |\n"
       << "| `tarnwick_write` of 160 samples ≥ 2 million calls/s without contention | "
       << fmt(calls / 1e6, 1) << " million/s; " << fmt(calls_gating / 1e6, 1)
       << " million/s with the worker saturated | " << verdict(calls_ok, std::isfinite(calls)) << " |\n"
       << "| `tarnwick_read` of 1,000 segments ≤ 2 × yyjson's own time | " << times(read_ns / yy_write, 2)
       << " (" << fmt(read_ns / 1000, 1) << " µs against " << fmt(yy_write / 1000, 1)
       << " µs); the document alone " << fmt(doc_ns / 1000, 1) << " µs, yyjson building and writing it "
       << fmt(yy_build / 1000, 1) << " µs | " << verdict(read_ok, std::isfinite(read_ns)) << " |\n"
       << "| memory flat after the first minute of a " << fmt(mem.num("memory.audio_min"), mem.num("memory.audio_min") < 1 ? 1 : 0)
       << "-minute stream | " << fmt(mem_first, 1) << " MB after the first minute, "
       << fmt(mem.num("memory.max_rss_after_first_minute_mb"), 1) << " MB at most after it (+"
       << fmt(mem_growth, 2) << " MB) | " << verdict(mem_ok, std::isfinite(mem_growth)) << " |\n\n";

    // Repeats the latency median and floor from the Targets table beside their parts, the grid
    // wait and the lone decode, read from stream.json.
    md << "## Final latency at real-time pace\n\n"
       << "The speech is written in 20 ms chunks paced by the clock, with a read after each "
          "write. For each utterance, the latency runs from the write of its last speech sample "
          "to the read that returns its final record. Its floor is what the design itself "
          "imposes: the step grid's wait (the final is decoded once the first silent block has "
          "been written whole, and that block ends up to 500 ms after the speech, more when the "
          "gate still hears speech in the block holding its end) plus the time whisper.cpp "
          "takes to decode that same final window once on its own (median of three, after one "
          "untimed decode).\n\n"
       << "| | median | max |\n|---|---|---|\n"
       << "| latency | " << fmt(lat_med) << " ms | " << fmt(s.num("latency.latency_max_ms")) << " ms |\n"
       << "| floor | " << fmt(floor_med) << " ms | |\n"
       << "| of which the grid's wait | " << fmt(s.num("latency.grid_median_ms")) << " ms | |\n"
       << "| of which one decode of the final window | " << fmt(s.num("latency.decode_alone_median_ms"))
       << " ms | |\n"
       << "| latency / floor | " << fmt(s.num("latency.ratio_median"), 2) << " | "
       << fmt(s.num("latency.ratio_max"), 2) << " |\n"
       << "| latency − floor | " << fmt(s.num("latency.excess_median_ms")) << " ms | "
       << fmt(s.num("latency.excess_max_ms")) << " ms |\n\n"
       << fmt(s.num("latency.utterances")) << " utterances measured ("
       << fmt(s.num("latency.cut_finals")) << " cut at the maximum length, "
       << fmt(s.num("latency.unmapped_finals")) << " without speech; the worker took "
       << fmt(s.num("latency.steps")) << " of the " << fmt(s.num("latency.blocks"))
       << " blocks). Above the floor stand the "
          "gate's verdict on the silent block, the worker's wake-up, the poll (up to 20 ms) and "
          "whatever the shared machine adds to the decode.\n\n"
       << "The stream's first decode pays whisper.cpp's first call on a new context: measured on "
          "a fresh context, the first decode of the first final window took "
       << fmt(s.num("latency.fresh_first_decode_ms")) << " ms against "
       << fmt(s.num("latency.settled_first_decode_ms")) << " ms once settled. In the stream the "
          "first partial was read " << fmt(s.num("latency.first_partial_delay_ms"))
       << " ms after its window closed, the later ones "
       << fmt(s.num("latency.rest_partial_delay_median_ms")) << " ms after (median); the steps "
          "that came meanwhile waited, and the first utterance's final took "
       << fmt(s.num("latency.first_latency_ms")) << " ms against a floor of "
       << fmt(s.num("latency.first_floor_ms")) << " ms. Every later utterance: latency / floor at most "
       << fmt(s.num("latency.rest_ratio_max"), 2) << ", latency − floor median "
       << fmt(s.num("latency.rest_excess_median_ms")) << " ms, at most "
       << fmt(s.num("latency.rest_excess_max_ms")) << " ms.\n\n";
    // The image path is written exactly as given, so it must already be relative to the output
    // file.
    if (!plot.empty())
        md << "![One stretch of the stream: speech, partial and final commits, latency per "
              "utterance](" << plot << ")\n\n"
           << "Top: speech (grey), every commit as the window it covers (line) and the moment a "
              "read returned it (dot); bottom: each utterance's latency beside its floor.\n\n";

    // The shares in this table are computed here as each part's milliseconds over
    // fullspeed.wall_ms from instrumented.json. The closing paragraph's figures come from
    // stream.json instead.
    md << "## Engine overhead\n\n"
       << "The same stream pushed as fast as the worker takes it (10 s of audio kept ahead of "
          "it, so it never waits and drops nothing), in a build of this program that links the "
          "engine statically and routes its calls of `whisper_full` and of the Silero pass "
          "through timers (`stream_bench_instrumented`, `-Wl,--wrap`). Wall time from the first "
          "write until every step is taken and no utterance is open (the worker took "
       << fmt(ins.num("fullspeed.steps")) << " of the " << fmt(ins.num("fullspeed.blocks"))
       << " blocks):\n\n"
       << "| | ms | share |\n|---|---|---|\n"
       << "| wall time | " << fmt(ins.num("fullspeed.wall_ms")) << " | 100 % |\n"
       << "| inside `whisper_full` (" << fmt(ins.num("fullspeed.whisper_full_calls")) << " calls) | "
       << fmt(ins.num("fullspeed.whisper_full_ms")) << " | "
       << pct(ins.num("fullspeed.whisper_full_ms") / ins.num("fullspeed.wall_ms"), 2) << " |\n"
       << "| inside the Silero pass ("
       << (ins.str("setup", "silero").empty() ? std::string("none: energy gate")
                                              : fmt(ins.num("fullspeed.silero_calls")) + " blocks")
       << ") | "
       << fmt(ins.num("fullspeed.silero_ms"), 1) << " | "
       << pct(ins.num("fullspeed.silero_ms") / ins.num("fullspeed.wall_ms"), 2) << " |\n"
       << "| everything else: the engine | " << fmt(ins.num("fullspeed.overhead_ms"), 1) << " | "
       << pct(overhead, 2) << " |\n\n"
       << "Through the shared library the same run took " << fmt(s.num("fullspeed.wall_ms"))
       << " ms (the library reports decode time in whole milliseconds only, which puts its "
          "overhead near " << pct(s.num("fullspeed.rough_overhead_share"), 1)
       << "). The gate alone over every block: " << s.str("fullspeed", "gate_pass_mode") << ", "
       << fmt(s.num("fullspeed.gate_block_median_ms"), 2) << " ms per 500 ms block (median).\n\n";

    // Reads the 5 s window's figures and the final windows' medians from stream.json's context
    // object. The full-over-trimmed ratios reuse ctx5 and ctx5_en from the Targets table.
    md << "## Encoder context and language\n\n"
       << "Each window is decoded with its trimmed `audio_ctx` (samples / 320 + 160 positions) "
          "and with the full context (0, that is 1,500), interleaved, with the library's own "
          "parameters, on the English-only model; and with language `auto` against `en`. For an "
          "English-only model the library gives whisper.cpp `en` in place of `auto`: such a "
          "model takes no language token, so identifying one would only cost a second encoder "
          "pass (the multilingual model's figures are in the next section).\n\n"
       << "| window | trimmed | full | full / trimmed |\n|---|---|---|---|\n"
       << "| 5 s (" << fmt(s.num("context.five_seconds.trimmed_ctx")) << " against "
       << fmt(s.num("context.five_seconds.full_ctx")) << " positions), `en` | "
       << fmt(s.num("context.five_seconds.trimmed_en_ms")) << " ms | "
       << fmt(s.num("context.five_seconds.full_en_ms")) << " ms | " << times(ctx5_en) << " |\n"
       << "| 5 s, `auto` | " << fmt(s.num("context.five_seconds.trimmed_auto_ms")) << " ms | "
       << fmt(s.num("context.five_seconds.full_auto_ms")) << " ms | " << times(ctx5) << " |\n"
       << "| the " << fmt(s.num("context.windows")) << " final windows (median "
       << fmt(s.num("context.window_median_s"), 1) << " s), `en`, medians | "
       << fmt(s.num("context.trimmed_en_median_ms")) << " ms | "
       << fmt(s.num("context.full_en_median_ms")) << " ms | "
       << times(s.num("context.full_over_trimmed_median")) << " (least "
       << times(s.num("context.full_over_trimmed_min")) << ") |\n\n"
       << "On this English-only model language `auto` costs "
       << times(s.num("context.auto_over_en_median"), 2)
       << " the time of a fixed language on the final windows (median), "
       << times(s.num("context.five_seconds.auto_over_en_trimmed"), 2)
       << " on the 5 s window.\n\n";

    // The table's header is written here; the rows come from the loop below, one row per entry of
    // kinds.
    md << "## The automatic language\n\n"
       << "Streams through the library, gate off, 4 decode threads, on the English-only "
          "tiny-shaped model and on its multilingual twin (`make_test_model --preset tiny "
          "--multilingual`): 1 s of speech written and its decode awaited (the stream's first "
          "decode, a 1 s window), then the rest up to 3.5 s, decoded at every step (five later "
          "decodes, 1.5 to 3.5 s windows). Times are the library's own `decode_avg_ms`; medians "
          "over " << fmt(s.num("language.streams")) << " streams per model and language, "
          "interleaved.\n\n"
       << "| model | first decode, `auto` | `en` | `auto` / `en` | later decodes (mean), `auto` | "
          "`en` | `auto` / `en` |\n|---|---|---|---|---|---|---|\n";
    // Pairs each JSON key under "language" with the label shown in its table row. The order of
    // this array is the order of the rows.
    const struct {
        const char *key, *label;
    } kinds[] = {{"english_only", "English-only"}, {"multilingual", "multilingual"}};
    for (const auto &kind : kinds) {
        const std::string k = std::string("language.") + kind.key + ".";
        // Appends the field to the kind's prefix, for example "language.english_only." +
        // "first_en_ms". The lambda captures k by reference, so it must not outlive this pass of
        // the loop.
        const auto v = [&](const char *f) { return s.num((k + f).c_str()); };
        md << "| " << kind.label << " | " << fmt(v("first_auto_ms")) << " ms | " << fmt(v("first_en_ms")) << " ms | "
           << fmt(v("first_auto_over_en"), 2) << " | " << fmt(v("later_auto_ms")) << " ms | "
           << fmt(v("later_en_ms")) << " ms | " << fmt(v("later_auto_over_en"), 2) << " |\n";
    }
    md << "\nOn an English-only model `auto` is `en`. On a multilingual model whisper.cpp "
          "identifies each window's language with an encoder pass of its own before the "
          "transcription's, at the audio context its state kept from the call before (on a new "
          "context, the whole 1,500 positions). The library first sets that context to the "
          "window's own, with a `whisper_full` call that ends before its first encode, so the "
          "identification runs over the window's positions; what remains is that one pass per "
          "window. A host that knows its language saves it with `TARNWICK_LANGUAGE`.\n\n";

    // The share of real time at the end is the stream's decode milliseconds over the audio length
    // in milliseconds. For example, 12,000 ms of decoding over 120 s of audio prints "10 %".
    md << "## Schedule cost\n\n"
       << "While an utterance goes on it is decoded again at every step; what that costs against "
          "decoding each utterance once (its final window, alone):\n\n"
       << "| | decodes | decode time |\n|---|---|---|\n"
       << "| the stream, full speed (timed inside `whisper_full`) | "
       << fmt(ins.num("fullspeed.whisper_full_calls")) << " | " << fmt(ins.num("fullspeed.whisper_full_ms"))
       << " ms |\n"
       << "| offline floor: each utterance once | " << fmt(ins.num("fullspeed.offline_decodes"))
       << " | " << fmt(ins.num("fullspeed.offline_decode_ms")) << " ms |\n"
       << "| ratio | | " << times(ins.num("fullspeed.stream_over_offline")) << " |\n\n"
       << "At real-time pace the stream made " << fmt(s.num("schedule.stream_decodes"))
       << " decodes for " << fmt(s.num("schedule.offline_decodes")) << " utterances, "
       << fmt(s.num("schedule.stream_decode_ms")) << " ms by the library's own count against "
       << fmt(s.num("schedule.offline_decode_ms")) << " ms offline ("
       << times(s.num("schedule.stream_over_offline")) << "): the partial readings cost "
       << "that much decode time; at " << fmt(s.num("schedule.stream_decode_ms") /
                                                  (s.num("schedule.audio_s") * 1000) * 100, 0)
       << " % of real time, the tiny-shaped model keeps up with room to spare on "
       << fmt(s.num("setup.threads")) << " threads.\n\n";

    // The rows of the table below come from the fixed list of names in the following loop, each
    // looked up in micro.json.
    md << "## Host paths (micro-benchmarks)\n\n"
       << "Google Benchmark, repetitions interleaved at random, medians. `Write/decoding`: a "
          "running stream whose worker is busy in whisper_full (gate off, tiny-shaped model): "
          "the writer has the stream to itself, as between the worker's short visits in a live "
          "stream. `Write/gating`: a silent stream with the energy gate, whose worker judges "
          "blocks as fast as the writer produces them and so contends for the stream mutex at "
          "every block, far beyond any live rate. `MemcpyRing`: the same bytes copied into a "
          "buffer of the ring's size (400,000 samples), advancing and wrapping as the ring does; "
          "`MemcpyHot`: into one cache-hot buffer. At 16,000 samples the write is its copy: "
          "`Write/decoding` and `MemcpyRing` run at par, a few percent either way being noise.\n\n"
       << "| benchmark | time | throughput |\n|---|---|---|\n";
    // These names must match micro.json's run_name exactly, including the "/real_time" suffix that
    // UseRealTime adds. An unmatched name still gets a row, with n/a values.
    for (const char *name :
         {"Write/decoding/160/real_time", "Write/gating/160/real_time", "MemcpyRing/160", "MemcpyHot/160",
          "Write/decoding/16000/real_time", "Write/gating/16000/real_time", "MemcpyRing/16000",
          "MemcpyHot/16000", "Read/1000/real_time", "ResultDocument/1000", "YyjsonWrite/1000",
          "YyjsonBuildWrite/1000", "EnergyGate/silent", "EnergyGate/speech"}) {
        const double t = m.get(name, "real_time");
        const double bps = m.get(name, "bytes_per_second");
        const double ips = m.get(name, "items_per_second");
        std::string label = name;
        // Strips the suffix only for display, so "Write/decoding/160/real_time" becomes
        // "Write/decoding/160".
        const size_t rt = label.find("/real_time");
        if (rt != std::string::npos) label.erase(rt);
        // Times of 10,000 ns or more are shown in microseconds: 182,345 ns prints as "182.3 µs"
        // and 850 ns as "850 ns". A missing time fails the test and prints "n/a ns".
        md << "| " << label << " | " << (t >= 10000 ? fmt(t / 1000, 1) + " µs" : fmt(t, 0) + " ns")
           << " | ";
        // rfind with position 0 is a prefix test: rows whose label starts with "Yyjson" show no
        // GB/s. A row with bytes but no items per second keeps a trailing ", ".
        if (std::isfinite(bps) && label.rfind("Yyjson", 0) != 0) md << fmt(bps / 1e9, 1) << " GB/s, ";
        if (std::isfinite(ips)) md << fmt(ips / 1e6, 2) << " M/s";
        md << " |\n";
    }
    // A 500 ms block is 5e8 ns, so a gate time in ns over 5e8, times 100, is its share of the
    // block. For example, 2,000 ns gives "0.0004 %".
    md << "\nThe read (`Read`) holds the stream mutex, builds the result document of 1,000 "
          "pending records, writes it and drains the records; `ResultDocument` is the engine's "
          "document alone, `YyjsonWrite` yyjson writing the same document built beforehand (its "
          "own time, the target's yardstick) and `YyjsonBuildWrite` yyjson building it directly "
          "and writing it. The energy gate judges a silent 500 ms block (every 20 ms frame) in "
       << fmt(m.get("EnergyGate/silent", "real_time") / 1000, 1) << " µs: "
       << fmt(m.get("EnergyGate/silent", "real_time") / 5e8 * 100, 4) << " % of the block's "
          "duration.\n\n";

    // Under one minute of audio, the length keeps one decimal, so 0.5 minutes prints "0.5" instead
    // of rounding to "0" or "1". The Targets row uses the same rule.
    md << "## Memory\n\n"
       << "A " << fmt(mem.num("memory.audio_min"), mem.num("memory.audio_min") < 1 ? 1 : 0) << "-minute stream (the speech over and over) "
          "pushed at full speed, 10 s ahead of the worker, with a read every 100 ms; the resident "
          "set sampled at every read. It runs on the small scripted model (width 64): the "
          "engine's own memory does not depend on the model, and the tiny-shaped one would take "
          "about ten minutes for it. " << fmt(mem.num("memory.samples")) << " samples over "
       << fmt(mem.num("memory.wall_s")) << " s:\n\n"
       << "| | RSS |\n|---|---|\n"
       << "| first read | " << fmt(mem.num("memory.first_rss_mb"), 1) << " MB |\n"
       << "| after the first minute of audio | " << fmt(mem_first, 1) << " MB |\n"
       << "| lowest after it | " << fmt(mem.num("memory.min_rss_after_first_minute_mb"), 1) << " MB |\n"
       << "| highest after it | " << fmt(mem.num("memory.max_rss_after_first_minute_mb"), 1) << " MB |\n"
       << "| at the end | " << fmt(mem.num("memory.final_rss_mb"), 1) << " MB |\n\n";
    {
        // Both lookups yield null when "memory" or "rss_at_minute_mb" is absent, and the size test
        // then skips the whole per-minute table and its sentence.
        yyjson_val *at = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(mem.doc), "memory"),
                                        "rss_at_minute_mb");
        if (at && yyjson_obj_size(at) > 0) {
            md << "Once the worker had taken so many minutes of audio:\n\n| minute |";
            yyjson_val *key;
            yyjson_obj_iter it = yyjson_obj_iter_with(at);
            // The table is transposed: one column per minute key, in the object's own order. rule
            // starts with the separator of the label column, and the "| minute |" cell was already
            // written above.
            std::string head, rule = "|---|", row = "| RSS, MB |";
            while ((key = yyjson_obj_iter_next(&it))) {
                head += std::string(" ") + yyjson_get_str(key) + " |";
                rule += "---|";
                row += " " + fmt(yyjson_get_num(yyjson_obj_iter_get_val(key)), 2) + " |";
            }
            // The growth share is growth over the first-minute RSS. For example, 0.8 MB over 40 MB
            // prints "2.0 %".
            md << head << "\n" << rule << "\n" << row << "\n\n"
               << "After the first minute the resident set grew by " << fmt(mem_growth, 2)
               << " MB (" << pct(mem_growth / mem_first, 1) << ") in all";
            // The largest-rise clause is added only when stream data holds that figure. The
            // sentence's full stop is written afterwards either way.
            const double rise = mem.num("memory.largest_rise_mb");
            if (std::isfinite(rise))
                md << "; its largest rise between two reads was " << fmt(rise, 2) << " MB, at minute "
                   << fmt(mem.num("memory.largest_rise_minute"), 1) << " of audio, and after that "
                      "read it grew by " << fmt(mem.num("memory.growth_after_largest_rise_mb"), 2)
                   << " MB to the end";
            md << ".\n\n";
        }
    }
    // This figure comes from stream.json's full-speed run on the tiny-shaped model, not from
    // memory.json.
    md
       << "On the tiny-shaped model the full-speed run's peak was "
       << fmt(s.num("fullspeed.peak_rss_mb")) << " MB, with the benchmark's own copy of the "
          "model for its direct decodes loaded beside the library's.\n\n";

    md << "## Reproducing\n\n"
       << "    scripts/bench.sh           # everything; writes BENCHMARKS.md and bench/stream.png\n"
       << "    scripts/bench.sh --smoke   # everything very briefly, asserting nothing (CI)\n\n"
       << "The programs are `build-bench/bench/stream_bench` (without arguments it lists its options), "
          "`stream_bench_instrumented` and `micro_bench`; the raw results and the plot's data "
          "stay in `build-bench/bench-results/`.\n";

    // The stream is checked only after writing. A failed open sets the failbit, and insertions do
    // not clear it, so the one test catches both a failed open and a failed write.
    std::ofstream f(out);
    f << md.str();
    if (!f) fail("cannot write " + out);
    // The success notice also goes to stderr, so stdout stays empty.
    std::fprintf(stderr, "bench_report: wrote %s\n", out.c_str());
    return 0;
}
