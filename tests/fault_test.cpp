// Every allocation the engine makes, and its thread creation, failing on
// purpose: each failure must end as documented, with nothing leaked.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "last_error.h"
#include "lifecycle.h"
#include "result_document.h"
#include "segment_store.h"
#include "stream_state.h"
#include "test_env.h"

using namespace kws;

namespace {

// Which site fails, and from which of its calls on (1 = the first).
std::atomic<int> failing_site{-1};
// Atomic because the predicate can run on the decode thread while the test thread arms or disarms
// it.
std::atomic<int> site_calls{0};
std::atomic<int> fail_from{1};
// 1 << 30 makes every call from fail_from on fail.
std::atomic<int> fail_count{1 << 30};

// Counts only the calls of the armed site. Calls numbered from fail_from up to fail_from +
// fail_count - 1 fail: fail_site(json, 3, 1) fails the third call alone.
bool test_predicate(FaultSite site) {
    if (static_cast<int>(site) != failing_site.load()) return false;
    const int n = ++site_calls;
    return n >= fail_from.load() && n < fail_from.load() + fail_count.load();
}

// The counter and range are reset before the site is stored. A call that sees the new site
// therefore counts from zero against the new range.
void fail_site(FaultSite site, int from = 1, int count = 1 << 30) {
    site_calls = 0;
    fail_from = from;
    fail_count = count;
    failing_site = static_cast<int>(site);
}

const std::string MODEL = std::string(KWS_TEST_MODELS) + "/hello.bin";

class Faults : public ::testing::Test {
protected:
    // The process's single stream state, shared by every test here.
    stream_state &s = stream();
    void SetUp() override {
        set_fault_predicate(test_predicate);
        failing_site = -1;
        test_env::vars() = {{"TARNWICK_THREADS", KWS_TEST_THREADS}};
    }
    // Disarmed first, so the stop and the drain cannot fail themselves.
    void TearDown() override {
        failing_site = -1;
        stop_stream();
        drain_segments(s.segments);
        test_env::vars().clear();
    }
    std::string last_error() {
        char text[LAST_ERROR_SIZE];
        copy_last_error(text);
        return text;
    }
    // "<null>" stands for a null read, which no valid document equals.
    std::string read_text() {
        char *text = read_results();
        std::string out = text ? text : "<null>";
        std::free(text);
        return out;
    }
    // Gives up only when the worker has made no progress for a minute.
    void wait_processed(int64_t samples) {
        int64_t seen = -1;
        // 12000 rounds of 5 ms give a minute. idle is reset whenever the processed count moves.
        for (int idle = 0; idle < 12000; ++idle) {
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                if (s.processed_samples >= samples) return;
                if (s.processed_samples > seen) {
                    seen = s.processed_samples;
                    idle = 0;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FAIL() << "worker stalled at " << seen << " of " << samples << " samples";
    }
    void write_tone(int n) {
        std::vector<float> pcm(static_cast<size_t>(n), 0.25f);
        ASSERT_EQ(write_samples(pcm.data(), n), n);
    }
};

// The ring fails before any context or thread exists, so nothing is left to release. The gate mode
// chosen earlier stays set.
TEST_F(Faults, RingAtStart) {
    fail_site(FaultSite::ring);
    EXPECT_EQ(start_stream(MODEL.c_str(), 0, 0, test_env::lookup), -1);
    EXPECT_EQ(last_error(), "out of memory allocating audio ring");
    EXPECT_EQ(s.ctx, nullptr);
    EXPECT_EQ(s.vad_ctx, nullptr);
    EXPECT_EQ(s.ring.samples, nullptr);
    EXPECT_EQ(s.gate, GATE_ENERGY);  // the mode this start chose
    EXPECT_EQ(s.thread_started, 0);
    float x = 0.0f;
    EXPECT_EQ(write_samples(&x, 1), -1);
}

// running stays 1 and the ring stays allocated, so a read still gives an empty result document.
// Writes are refused because no thread was started.
TEST_F(Faults, ThreadCreation) {
    fail_site(FaultSite::thread_create);
    EXPECT_EQ(start_stream(MODEL.c_str(), 0, 0, test_env::lookup), -1);
    EXPECT_EQ(last_error(), "failed to create decode thread");
    EXPECT_EQ(s.running, 1);
    EXPECT_EQ(s.thread_started, 0);
    EXPECT_EQ(s.ctx, nullptr);
    EXPECT_NE(s.ring.samples, nullptr);
    const std::string doc = read_text();
    EXPECT_EQ(doc.rfind("{\"count\":0,\"segments\":[],\"stats\":{\"steps\":0", 0), 0u) << doc;
    EXPECT_NE(doc.find("\"gate\":\"energy\""), std::string::npos);
    float x = 0.0f;
    EXPECT_EQ(write_samples(&x, 1), -1);
    // Disarmed before the stop, so the stop that frees the ring cannot itself fail.
    failing_site = -1;
    stop_stream();  // releases the ring
    EXPECT_EQ(s.ring.samples, nullptr);
}

// A failed model path is not an error: the start succeeds with the energy gate.
TEST_F(Faults, SileroPathGivesTheEnergyGate) {
    fail_site(FaultSite::vad_path);
    ASSERT_EQ(start_stream(MODEL.c_str(), 0, 0, test_env::lookup), 0);
    EXPECT_EQ(s.gate, GATE_ENERGY);
}

// With TARNWICK_VAD=0 the speech gate is off. 32,000 samples make the 4 steps expected, 8,000
// samples each.
TEST_F(Faults, BlockCopyMakesEmptyBlocks) {
    test_env::vars()["TARNWICK_VAD"] = "0";
    fail_site(FaultSite::block_copy);
    ASSERT_EQ(start_stream(MODEL.c_str(), 0, 0, test_env::lookup), 0);
    write_tone(32000);
    wait_processed(32000);
    // The worker counts a silent block's skip after its step: stopping it
    // settles the counters. Empty blocks carry on the state, silence, so no
    // utterance ever opens and the stop has nothing to flush.
    stop_stream();
    const std::string doc = read_text();
    EXPECT_NE(doc.find("\"steps\":4,\"decodes\":0,\"vad_skips\":4"), std::string::npos) << doc;
}

// Every window copy fails, so no decode runs and no segment is stored, but the error message is
// set.
TEST_F(Faults, WindowCopy) {
    test_env::vars()["TARNWICK_VAD"] = "0";
    fail_site(FaultSite::window_copy);
    ASSERT_EQ(start_stream(MODEL.c_str(), 0, 0, test_env::lookup), 0);
    write_tone(24000);
    wait_processed(24000);
    EXPECT_EQ(last_error(), "out of memory allocating decode window");
    const std::string doc = read_text();
    EXPECT_NE(doc.find("{\"count\":0,"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"decodes\":0"), std::string::npos) << doc;
}

class StoreFaults : public Faults {
protected:
    // Frees and zeroes the store, so the first commit must allocate and its growth can be failed.
    void SetUp() override {
        Faults::SetUp();
        drain_segments(s.segments);
        std::free(s.segments.records);  // start from an empty, unallocated store
        s.segments = SegmentStore{};
        s.stats = Statistics{};
        s.committed_t1_ms = 0;
        s.last_partial_len = 0;
    }
};

// The commit still reports 1, but nothing is stored. last_partial_len is set to 7 anyway, so the
// next 7-byte partial returns 0. The final still moves committed_t1_ms to 500.
TEST_F(StoreFaults, ArrayGrowthDropsTheRecordSilently) {
    fail_site(FaultSite::segment_array);
    EXPECT_EQ(commit_segment(1, false, "partial", 0, 400, 16000), 1);
    EXPECT_EQ(s.last_partial_len, 7);  // a following partial of this length is suppressed
    EXPECT_EQ(commit_segment(1, false, "partia2", 0, 400, 16000), 0);
    EXPECT_EQ(commit_segment(1, true, "final", 0, 500, 16000), 1);
    EXPECT_EQ(s.committed_t1_ms, 500);
    EXPECT_EQ(s.segments.count, 0);
    EXPECT_EQ(s.stats.latency_count, 0);
    EXPECT_EQ(s.stats.final_segments, 0);
}

// The array grows to 32 slots before the text copy fails. The slots stay, the record does not.
TEST_F(StoreFaults, TextCopyDropsTheRecordButKeepsTheGrownArray) {
    fail_site(FaultSite::segment_text);
    EXPECT_EQ(commit_segment(1, true, "final", 0, 500, 16000), 1);
    EXPECT_EQ(s.segments.count, 0);
    EXPECT_EQ(s.segments.cap, 32);
    EXPECT_EQ(s.stats.final_segments, 0);
    EXPECT_EQ(s.committed_t1_ms, 500);
}

// The partial is committed before arming, so only the confirm's copy fails. The result is a final
// with empty text at the partial's t1 (400), counted as final, while committed_t1_ms stays 0.
TEST_F(StoreFaults, ConfirmCopyCommitsAnEmptyFinal) {
    commit_segment(4, false, "partial", 0, 400, 16000);
    fail_site(FaultSite::confirm_copy);
    confirm_last_partial(4);
    ASSERT_EQ(s.segments.count, 2);
    EXPECT_STREQ(s.segments.records[1].text, "");
    EXPECT_EQ(s.segments.records[1].final, 1);
    EXPECT_EQ(s.segments.records[1].t1_ms, 400);
    EXPECT_EQ(s.committed_t1_ms, 0);
    EXPECT_EQ(s.stats.final_segments, 1);
}

// Each allocation of a read failing in turn: the read gives valid JSON or
// null, and drains the store whatever happens.
TEST_F(Faults, ResultDocumentAllocations) {
    test_env::vars()["TARNWICK_VAD"] = "0";
    ASSERT_EQ(start_stream(MODEL.c_str(), 0, 0, test_env::lookup), 0);
    int nulls = 0;
    // Allocation k alone fails on each pass. 50 segments of 40 'x' are pushed under the lock
    // first, so every read has the same work.
    for (int k = 1; k <= 40; ++k) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            for (int i = 0; i < 50; ++i)
                push_segment(s.segments, s.stats, i, 0, 10, std::string(40, 'x').c_str(), 1, 0);
        }
        fail_site(FaultSite::json, k, 1);
        char *text = read_results();
        failing_site = -1;
        // Whatever the failure, the read leaves the store empty.
        EXPECT_EQ(s.segments.count, 0) << k;
        if (!text) {
            ++nulls;
            continue;
        }
        yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
        EXPECT_NE(doc, nullptr) << text;
        EXPECT_EQ(std::strncmp(text, "{\"count\":50,", 12), 0) << k;
        yyjson_doc_free(doc);
        std::free(text);
    }
    // At least one failed allocation must give a null read, not a partial document.
    EXPECT_GT(nulls, 0);  // the document, the root or the writer failed
}

TEST_F(Faults, ErrorDocumentAllocations) {
    // Needs the state of a process where no stream has run, when a read builds the error document.
    if (s.running) GTEST_SKIP() << "a stream was started in this process";
    for (int k = 1; k <= 10; ++k) {
        fail_site(FaultSite::json, k, 1);
        const std::string text = read_text();
        failing_site = -1;
        // Each failure gives null, an empty object, or the whole error document, never a cut one.
        // The last error stays the no-stream message.
        EXPECT_TRUE(text == "<null>" || text == "{}" ||
                    text == std::string("{\"error\":\"") + MSG_NO_STREAM + "\"}")
            << k << ": " << text;
        EXPECT_EQ(last_error(), MSG_NO_STREAM);
    }
}

}  // namespace
