#include <gtest/gtest.h>

#include "stream_state.h"

using namespace kws;

namespace {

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
    StatsSnapshot v = take_stats_snapshot(s, 1012999);
    EXPECT_EQ(v.audio_ms, 0);
    EXPECT_EQ(v.processed_ms, 1);
    EXPECT_EQ(v.elapsed_ms, 12);
    EXPECT_EQ(v.lat_avg_ms, 100);
    EXPECT_EQ(v.decode_avg_ms, 1);
    EXPECT_FALSE(v.live);
    EXPECT_EQ(v.live_id, 0);  // 0 exactly when not live
    s.utt_active = 1;
    s.ring.total = 16;
    v = take_stats_snapshot(s, 999000);  // clock set back
    EXPECT_TRUE(v.live);
    EXPECT_EQ(v.live_id, 9);
    EXPECT_EQ(v.audio_ms, 1);
    EXPECT_EQ(v.elapsed_ms, -1);
}

}  // namespace
