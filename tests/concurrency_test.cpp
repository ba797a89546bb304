// Several host threads write, read and ask for the last error while the
// worker decodes; built under ThreadSanitizer in CI.
#include <atomic>
#include <map>
#include <mutex>

#include "api_support.h"

using namespace api;

namespace {

TEST(Concurrency, HostThreadsAgainstADecodingWorker) {
    clear_environment();
    set_env("TARNWICK_VAD", "0");  // every block is speech: decodes all along
    ModelDir m("hello.bin");
    ASSERT_EQ(tarnwick_start(m.path.c_str(), 200, 2000), 0);

    std::atomic<bool> writing{true};
    std::mutex seen_mutex;
    std::vector<Segment> seen;
    std::atomic<int> reads{0};

    auto reader = [&] {
        while (writing) {
            char *text = tarnwick_read();
            Read r = parse(text);
            tarnwick_free_string(text);
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.insert(seen.end(), r.segments.begin(), r.segments.end());
            reads++;
        }
    };
    auto writer = [&](int seed) {
        std::vector<float> chunk(static_cast<size_t>(97 + seed * 31), 0.1f);
        for (int i = 0; i < 600; ++i)
            ASSERT_EQ(tarnwick_write(chunk.data(), static_cast<int>(chunk.size())),
                      static_cast<int>(chunk.size()));
    };
    auto error_reader = [&] {
        while (writing) {
            const char *e = tarnwick_last_error();
            ASSERT_NE(e, nullptr);
            volatile size_t n = std::strlen(e);
            (void)n;
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(reader);
    threads.emplace_back(reader);
    threads.emplace_back(error_reader);
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) writers.emplace_back(writer, i);
    for (auto &t : writers) t.join();
    // Let the worker catch up a little while the readers go on, then stop
    // with a decode likely under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tarnwick_stop();
    writing = false;
    for (auto &t : threads) t.join();

    const Read last = read_now();
    seen.insert(seen.end(), last.segments.begin(), last.segments.end());
    EXPECT_GT(reads.load(), 0);
    // Every stored record was returned exactly once.
    EXPECT_EQ(static_cast<int64_t>(seen.size()), last.stat("lat_samples"));
    std::map<int64_t, int> finals;
    int64_t final_count = 0;
    for (const Segment &s : seen) {
        EXPECT_LE(s.t0, s.t1);
        EXPECT_EQ(s.text, "hello world");
        if (s.final) {
            ++final_count;
            EXPECT_EQ(++finals[s.id], 1) << "two finals for id " << s.id;
        }
    }
    EXPECT_EQ(final_count, last.stat("final_segments"));
    EXPECT_GT(last.stat("decodes"), 0);
    EXPECT_EQ(last.stat("audio_ms"), 0);  // stopped
}

TEST(Concurrency, LifecycleCallsFromSeveralThreads) {
    clear_environment();
    ModelDir m("hello.bin");
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 5; ++k) {
                EXPECT_EQ(tarnwick_start(m.path.c_str(), 0, 0), 0);
                const std::vector<float> pcm(4000, 0.1f);
                tarnwick_write(pcm.data(), 4000);  // may land after another thread's stop
                tarnwick_stop();
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(read_now().gate, "off");
}

}  // namespace
