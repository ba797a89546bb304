// Soak: eight host threads push audio in random chunks and read at random
// intervals, one more asks for the last error in a loop, while the main
// thread starts and stops streams with random timing arguments and gates.
// Every record must come back from exactly one read, in a consistent order,
// and the statistics must add up.
//
//   soak [--seconds N] [--model PATH] [--silero PATH] [--seed N]
#include <yyjson.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_ring.h"
#include "config.h"
#include "platform.h"
#include "tarnwick.h"
#include "test_platform.h"

namespace {

// One segment from a read: its id, its start and end times as reported under t0_ms and t1_ms, and
// whether it is final.
struct Record {
    int64_t id, t0, t1;
    bool final;
};

// Everything one read returned, tagged with the epoch: the number of the stream that was current
// when the read was made. Statistics that are booleans are stored as 0 or 1.
struct ReadResult {
    int epoch;
    std::vector<Record> records;
    std::map<std::string, int64_t> stats;
};

// Set by any thread on a failed check; the main loop stops at its next turn and the exit code
// becomes 1.
std::atomic<bool> failed{false};

void fail(const std::string &what) {
    std::fprintf(stderr, "soak: FAILED: %s\n", what.c_str());
    failed = true;
}

// Checks only the byte structure. The lead byte gives the length (0xE2 has top bits 1110, so 3),
// each following byte must be 10xxxxxx, and no sequence may run past n. A continuation byte in
// lead position gives length 0 and fails.
bool well_formed_utf8(const char *s, size_t n) {
    // yyjson validates on read; a string it accepted is well-formed. This is a
    // second, independent look at the bytes.
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > n) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// Parses one read; false when the text is not the result document.
bool parse(const char *text, ReadResult &out) {
    // strlen needs NUL-terminated text; text that yyjson cannot parse is a test failure, unlike
    // the error document below.
    yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
    if (!doc) {
        fail(std::string("not JSON: ") + text);
        return false;
    }
    yyjson_val *root = yyjson_doc_get_root(doc);
    yyjson_val *segments = yyjson_obj_get(root, "segments");
    if (!segments) {
        yyjson_doc_free(doc);
        return false;  // the error document: no stream was ever started
    }
    // The reported count must equal the number of segments actually listed.
    if (static_cast<size_t>(yyjson_get_sint(yyjson_obj_get(root, "count"))) !=
        yyjson_arr_size(segments))
        fail("count differs from the segments");
    yyjson_val *seg;
    yyjson_arr_iter it = yyjson_arr_iter_with(segments);
    while ((seg = yyjson_arr_iter_next(&it))) {
        yyjson_val *t = yyjson_obj_get(seg, "text");
        if (!well_formed_utf8(yyjson_get_str(t), yyjson_get_len(t))) fail("ill-formed text");
        out.records.push_back({yyjson_get_sint(yyjson_obj_get(seg, "id")),
                               yyjson_get_sint(yyjson_obj_get(seg, "t0_ms")),
                               yyjson_get_sint(yyjson_obj_get(seg, "t1_ms")),
                               yyjson_get_bool(yyjson_obj_get(seg, "final"))});
    }
    yyjson_val *key;
    yyjson_obj_iter sit = yyjson_obj_iter_with(yyjson_obj_get(root, "stats"));
    while ((key = yyjson_obj_iter_next(&sit))) {
        yyjson_val *v = yyjson_obj_iter_get_val(key);
        // Booleans become 0 or 1 so every statistic can be compared as an integer in check_epoch.
        out.stats[yyjson_get_str(key)] = yyjson_is_bool(v) ? yyjson_get_bool(v) : yyjson_get_sint(v);
    }
    yyjson_doc_free(doc);
    return true;
}

// Readers hold epoch_lock shared from tarnwick_read until they have copied epoch. Main holds it
// exclusive while it checks the ended stream, bumps epoch and starts the next one, so each read is
// tagged with the stream that produced it.
struct Shared {
    std::shared_mutex epoch_lock;  // exclusive only around a start
    int epoch = 0;
    std::mutex results_mutex;
    std::vector<ReadResult> results;
    std::atomic<bool> running{true};
    // pause_writers and writers_busy form a handshake: main sets the flag, then waits for the
    // count to reach 0 before it measures dropped samples.
    std::atomic<bool> pause_writers{false};
    std::atomic<int> writers_busy{0};
    std::atomic<int64_t> reads{0}, writes{0};
};

// One read, kept with the stream it belongs to; returns its statistics.
std::map<std::string, int64_t> read_once(Shared &sh) {
    // The lock covers both the read and the copy of epoch; releasing it between them would let a
    // start slip in and tag an old stream's records with the new epoch.
    std::shared_lock<std::shared_mutex> lock(sh.epoch_lock);
    char *text = tarnwick_read();
    if (!text) {
        fail("read returned null");
        // An empty map from the read after a stop makes check_epoch report "no statistics after
        // stop".
        return {};
    }
    ReadResult r;
    r.epoch = sh.epoch;
    const bool ok = parse(text, r);
    tarnwick_free_string(text);
    sh.reads++;
    if (!ok) return {};
    // Copied before r is moved into the shared vector.
    std::map<std::string, int64_t> stats = r.stats;
    std::lock_guard<std::mutex> guard(sh.results_mutex);
    sh.results.push_back(std::move(r));
    return stats;
}

// Each writer picks a sine tone or silence at random and writes 1 to 32000 samples per call; the
// only results accepted are the full count or -1.
void writer(Shared &sh, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<float> tone(32000), silence(32000, 0.0f);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * std::sin(0.05f * static_cast<float>(i));
    while (sh.running) {
        if (sh.pause_writers) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        // The writer counts itself busy before checking the flag again. If main's wait saw 0
        // before this increment, main had already set the flag, so the second check sees it and
        // the write is skipped; no write can land while main measures.
        sh.writers_busy++;
        if (!sh.pause_writers) {
            const int n = std::uniform_int_distribution<int>(1, 32000)(rng);
            const float *pcm = rng() % 2 ? tone.data() : silence.data();
            const int got = tarnwick_write(pcm, n);
            if (got != n && got != -1) fail("write returned " + std::to_string(got));
            sh.writes++;
        }
        sh.writers_busy--;
        // Up to 20 ms between writes.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    }
}

// Reads at random intervals of up to 50 ms for as long as the soak runs.
void reader(Shared &sh, unsigned seed) {
    std::mt19937 rng(seed);
    while (sh.running) {
        read_once(sh);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 50000));
    }
}

// Spins without sleeping so calls to tarnwick_last_error overlap starts, stops and writes; every
// answer must be non-null and shorter than 1024 bytes.
void error_reader(Shared &sh) {
    while (sh.running) {
        const char *e = tarnwick_last_error();
        if (!e || std::strlen(e) >= 1024) fail("bad last error");
    }
}

// The checks of one ended stream, given every read attributed to it.
// `final_stats` come from a read after the stream's stop. Runs while no read
// is in flight.
void check_epoch(int epoch, const std::vector<ReadResult> &reads,
                 const std::map<std::string, int64_t> &st, int64_t &records_checked) {
    // Empty statistics mean the read after the stop did not return the result document.
    if (st.empty()) {
        fail("no statistics after stop");
        return;
    }
    int64_t count = 0, finals = 0;
    std::map<int64_t, int> finals_by_id;
    for (const ReadResult &r : reads) {
        if (r.epoch != epoch) continue;
        // Kept per read: within one read, a partial must not follow its own final. finals_by_id
        // spans all reads, so the same final returned by two reads fails.
        std::map<int64_t, bool> final_seen;
        int64_t previous_id = 0;
        for (const Record &rec : r.records) {
            ++count;
            if (rec.t0 > rec.t1) fail("t0 after t1");
            // Ids must not decrease within one read; previous_id restarts at 0 for each read.
            if (rec.id < previous_id) fail("ids out of commit order");
            previous_id = rec.id;
            if (final_seen[rec.id] && !rec.final) fail("partial after its final");
            if (rec.final) {
                final_seen[rec.id] = true;
                ++finals;
                if (++finals_by_id[rec.id] > 1) fail("two finals for one utterance");
            }
        }
    }
    // The total number of records over all reads must equal lat_samples in the statistics after
    // the stop. st.at throws if the key is absent.
    if (count != st.at("lat_samples"))
        fail("epoch " + std::to_string(epoch) + ": " + std::to_string(count) +
             " records returned, " + std::to_string(st.at("lat_samples")) + " committed");
    if (finals != st.at("final_segments")) fail("finals do not match final_segments");
    // Every final's id must be below next_id.
    for (const auto &kv : finals_by_id)
        if (kv.first >= st.at("next_id")) fail("id beyond next_id");
    records_checked += count;
}

// Checks the stream that ended and forgets its reads; no read is in flight.
void close_epoch(Shared &sh, const std::map<std::string, int64_t> &final_stats,
                 int64_t &records_checked) {
    // Runs with main holding epoch_lock exclusive, or after all threads are joined, so no read is
    // in flight; results_mutex is still taken because every access to results is under it.
    std::lock_guard<std::mutex> guard(sh.results_mutex);
    check_epoch(sh.epoch, sh.results, final_stats, records_checked);
    // Cleared so the next stream's checks see only its own reads.
    sh.results.clear();
}

}  // namespace

int main(int argc, char **argv) {
    // 120 s by default. The seed is random unless --seed repeats a run's random choices; thread
    // timing still varies.
    double seconds = 120;
    std::string model = KWS_TEST_MODELS "/hello.bin";
    std::string silero = KWS_SHARED_DATA "/ggml-silero-v6.2.0.bin";
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    // Options are read in name-value pairs; unknown names are ignored, as is a final name without
    // a value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--model") model = argv[i + 1];
        else if (a == "--silero") silero = argv[i + 1];
        else if (a == "--seed") seed = static_cast<unsigned>(std::atol(argv[i + 1]));
    }
    // Silero is used only when its model file can be opened.
    std::FILE *silero_file = std::fopen(silero.c_str(), "rb");
    const bool have_silero = silero_file != nullptr;
    if (silero_file) std::fclose(silero_file);
    std::printf("soak: %.0f s, seed %u, Silero %s\n", seconds, seed, have_silero ? "on" : "absent");
    test_platform::set_env("TARNWICK_THREADS", KWS_TEST_THREADS);

    Shared sh;
    std::vector<std::thread> threads;
    // Eight writers and eight readers with distinct seeds seed+0 to seed+15, plus one error
    // reader: 17 threads in all.
    for (unsigned i = 0; i < 8; ++i) {
        threads.emplace_back(writer, std::ref(sh), seed + 2 * i);
        threads.emplace_back(reader, std::ref(sh), seed + 2 * i + 1);
    }
    threads.emplace_back(error_reader, std::ref(sh));

    std::mt19937 rng(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int streams = 0;
    int64_t records_checked = 0;
    std::map<std::string, int64_t> final_stats;
    while (std::chrono::steady_clock::now() < end && !failed) {
        // The ranges reach below zero so some starts get negative timing arguments.
        const int step = std::uniform_int_distribution<int>(-100, 2000)(rng);
        const int length = std::uniform_int_distribution<int>(-100, 12000)(rng);
        // Gate 0 turns VAD off. Gate 1 turns it on with a model path that does not exist. Gate 2
        // uses the Silero model when present, otherwise the same missing path.
        const int gate = static_cast<int>(rng() % 3);
        test_platform::set_env("TARNWICK_VAD", gate == 0 ? "0" : "1");
        test_platform::set_env("TARNWICK_VAD_MODEL", gate == 2 && have_silero ? silero.c_str() : "/nonexistent");
        {
            // The exclusive lock waits for in-flight reads. The previous stream is checked with
            // the statistics read after its stop, and epoch is bumped before the start so every
            // later read belongs to the new stream.
            std::unique_lock<std::shared_mutex> lock(sh.epoch_lock);
            if (streams > 0) close_epoch(sh, final_stats, records_checked);
            ++sh.epoch;
            if (tarnwick_start(model.c_str(), step, length) != 0)
                fail(std::string("start: ") + tarnwick_last_error());
        }
        ++streams;
        // Each stream runs 50 to 2049 ms before the measurement and the stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 2000));

        // Dropped samples: with the writers paused, the ring holds at most its
        // capacity of everything written.
        sh.pause_writers = true;
        while (sh.writers_busy) std::this_thread::yield();
        {
            // Shared lock for the same epoch tagging that read_once does; the result goes into
            // results so its segments count toward this stream's total.
            std::shared_lock<std::shared_mutex> lock(sh.epoch_lock);
            char *text = tarnwick_read();
            ReadResult r;
            r.epoch = sh.epoch;
            if (text && parse(text, r)) {
                // Rebuilds the configuration from the same arguments and environment to get the
                // ring's capacity in samples.
                const kws::StreamConfig c = kws::load_configuration(step, length, kws::environment_utf8, 1);
                const int64_t cap = kws::ring_capacity(c.step_ms, c.length_ms, c.max_utterance_ms);
                // audio_ms is the written sample count over 16, truncated, so the true count lies
                // between written_low and written_low + 15. dropped must lie within what that
                // range allows beyond the capacity: audio_ms 2000 with cap 24000 allows 8000 to
                // 8015.
                const int64_t written_low = r.stats["audio_ms"] * 16;
                const int64_t dropped = r.stats["dropped_samples"];
                if (dropped < std::max<int64_t>(0, written_low - cap) ||
                    dropped > std::max<int64_t>(0, written_low + 15 - cap))
                    fail("dropped_samples " + std::to_string(dropped) + " for " +
                         std::to_string(written_low) + " samples, ring " + std::to_string(cap));
                std::lock_guard<std::mutex> guard(sh.results_mutex);
                sh.results.push_back(std::move(r));
            }
            tarnwick_free_string(text);
        }
        // Writers resume before the stop.
        sh.pause_writers = false;

        // The stop is timed and must finish within a minute.
        const auto stop_begin = std::chrono::steady_clock::now();
        tarnwick_stop();
        if (std::chrono::steady_clock::now() - stop_begin > std::chrono::seconds(60))
            fail("stop took over a minute");
        // Also pushed into results, so its records count. Its statistics are used by close_epoch
        // when the next stream starts, or after the loop ends.
        final_stats = read_once(sh);  // the ended stream's last records and statistics
    }
    // Threads see running false and leave their loops; the last stream is then checked with no
    // read in flight.
    sh.running = false;
    for (auto &t : threads) t.join();
    if (streams > 0) close_epoch(sh, final_stats, records_checked);
    std::printf("soak: %d streams, %lld records checked, %lld reads, %lld writes: %s\n", streams,
                static_cast<long long>(records_checked), static_cast<long long>(sh.reads.load()),
                static_cast<long long>(sh.writes.load()), failed ? "FAILED" : "ok");
    // Exit code 1 when any check failed.
    return failed ? 1 : 0;
}
