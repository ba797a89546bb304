#include <gtest/gtest.h>

#include <yyjson.h>

#include <string>

#include "stream_state.h"

using namespace kws;

namespace {

int64_t fake_now_us = 0;
int clock_reads = 0;
int64_t fake_clock() {
    ++clock_reads;
    return fake_now_us;
}

// "elapsed_ms" of a stats object built at `now_us` for a stream started at
// `start_us`.
std::string elapsed_member(int64_t start_us, int64_t now_us) {
    StatsSnapshot v{};
    v.start_us = start_us;
    v.clock_us = fake_clock;
    fake_now_us = now_us;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_doc_set_root(doc, build_stats_object(doc, v));
    char *text = yyjson_mut_write(doc, 0, nullptr);
    const std::string json = text;
    std::free(text);
    yyjson_mut_doc_free(doc);
    const size_t at = json.find("\"elapsed_ms\":");
    return json.substr(at, json.find(',', at) - at);
}

TEST(Statistics, SnapshotTruncatesAndReportsTheLiveUtterance) {
    stream_state s_local_storage;  // a record of its own, not the stream's
    stream_state &s = s_local_storage;
    s.config.step_ms = 500;
    s.config.max_utterance_ms = 5000;
    s.ring.total = 15;
    s.processed_samples = 31;
    s.start_us = 1000000;
    s.stats.latency_sum_ms = 201;  // 100 and 101
    s.stats.latency_count = 2;
    s.stats.decode_ms_sum = 3;     // 1 and 2
    s.stats.decode_count = 2;
    s.utt_id = 9;
    StatsSnapshot v = take_stats_snapshot(s);
    EXPECT_EQ(v.audio_ms, 0);
    EXPECT_EQ(v.processed_ms, 1);
    EXPECT_EQ(v.start_us, 1000000);
    EXPECT_EQ(v.clock_us, &wall_clock_us);
    EXPECT_EQ(v.lat_avg_ms, 100);
    EXPECT_EQ(v.decode_avg_ms, 1);
    EXPECT_FALSE(v.live);
    EXPECT_EQ(v.live_id, 0);  // 0 exactly when not live
    s.utt_active = 1;
    s.ring.total = 16;
    v = take_stats_snapshot(s);
    EXPECT_TRUE(v.live);
    EXPECT_EQ(v.live_id, 9);
    EXPECT_EQ(v.audio_ms, 1);
}

// The clock is read once, as the member is added, and the duration truncates
// toward zero (a clock set back gives a negative one).
TEST(Statistics, ElapsedIsReadWhenItsMemberIsAdded) {
    clock_reads = 0;
    EXPECT_EQ(elapsed_member(1000000, 1012999), "\"elapsed_ms\":12");
    EXPECT_EQ(clock_reads, 1);
    EXPECT_EQ(elapsed_member(1000000, 999000), "\"elapsed_ms\":-1");
    EXPECT_EQ(elapsed_member(1000000, 999001), "\"elapsed_ms\":0");
}

}  // namespace
