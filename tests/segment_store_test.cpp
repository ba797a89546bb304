/*
 * Tests how segments are stored and committed, along with the worker's pure timing helpers. The
 * fixture works on the single shared record returned by stream(), so SetUp and TearDown drain its
 * segments and reset its counters to keep the tests independent. The fixture tests cover store
 * growth, the suppression of partials by text length, the floor set by committed_t1_ms, UTF-8
 * repair, and the final repeat made by confirm_last_partial. They also check finalize_utterance
 * falling back to that repeat when the ring no longer holds the audio. The table tests check
 * place_segment, commit_latency_ms, next_step_block and silence_limit against worked values.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform.h"
#include "segment_store.h"
#include "stream_state.h"
#include "worker.h"

using namespace kws;

namespace {

// The store and commit state of the one stream record, reset per test.
class SegmentStoreTest : public ::testing::Test {
protected:
    stream_state &s = stream();
    // Setting start_us 1,000 s ahead makes every commit appear ahead of real time, so latencies
    // clamp to 0 (see the last Latency case). That is why latency_sum_ms stays 0 in the
    // suppression test.
    void SetUp() override {
        drain_segments(s.segments);
        s.stats = Statistics{};
        s.committed_t1_ms = 0;
        s.last_partial_len = 0;
        // Far in the future: the stream clock is ahead of the wall clock.
        s.start_us = wall_clock_us() + INT64_C(1000000000);
    }
    // Draining here keeps this test's records out of the next test's counts.
    void TearDown() override { drain_segments(s.segments); }
    std::string text(int i) const { return s.segments.records[i].text; }
};

// The table demands t1 = min(last_t1, to / 16) and t0 = max(first_t0, floor), with t0 then capped
// at t1. For example, 16,015 / 16 truncates to 1,000, and in the last row t0 1,200 is capped to t1
// 1,000.
TEST(SegmentTimes, PlacementTable) {
    const struct {
        int64_t first_t0, last_t1, to, floor, want_t0, want_t1;
    } cases[] = {
        {100, 500, 16000, 0, 100, 500},
        {100, 2000, 16000, 0, 100, 1000},   // t1 capped at to / 16
        {100, 500, 16015, 0, 100, 500},
        {100, 500, 16000, 300, 300, 500},   // t0 floored
        {100, 500, 16000, 800, 500, 500},   // floor beyond t1: zero length
        {1200, 1500, 16000, 0, 1000, 1000}, // first_t0 beyond to / 16
    };
    for (const auto &c : cases) {
        const SegmentTimes t = place_segment(c.first_t0, c.last_t1, c.to, c.floor);
        EXPECT_EQ(t.t0_ms, c.want_t0);
        EXPECT_EQ(t.t1_ms, c.want_t1);
    }
}

TEST(SegmentTimes, Latency) {
    // (5,000,000 − 0) µs is 5,000 ms, and 5,000 − 4,200 = 800. The sub-millisecond 999 µs is
    // truncated, and 1,000 − 4,200 is negative and clamps to 0.
    EXPECT_EQ(commit_latency_ms(5000000, 0, 4200), 800);
    EXPECT_EQ(commit_latency_ms(5000999, 0, 4200), 800);  // truncated
    EXPECT_EQ(commit_latency_ms(1000000, 0, 4200), 0);    // ahead of real time
}

TEST_F(SegmentStoreTest, GrowsFrom32ByDoublingAndKeepsCapacityAfterDrain) {
    // Thirty-three pushes pass the starting capacity of 32, which forces one doubling.
    // latency_count counts the pushes and survives the drain.
    for (int i = 0; i < 33; ++i) push_segment(s.segments, s.stats, 1, 0, 1, "x", 10, 0);
    EXPECT_EQ(s.segments.count, 33);
    EXPECT_GE(s.segments.cap, 64);
    const int32_t cap = s.segments.cap;
    drain_segments(s.segments);
    EXPECT_EQ(s.segments.count, 0);
    EXPECT_EQ(s.segments.cap, cap);
    EXPECT_EQ(s.stats.latency_count, 33);
}

TEST_F(SegmentStoreTest, PartialsOfRepeatedLengthAreSuppressedFinalsNever) {
    // "world" has the same length (5) as the previous partial "hello", so it returns 0 and is not
    // stored. "hello hello" (11) is stored. The final is stored regardless and sets
    // committed_t1_ms to its 700.
    EXPECT_EQ(commit_segment(1, false, "hello", 0, 500, 16000), 1);
    EXPECT_EQ(commit_segment(1, false, "world", 0, 500, 16000), 0);  // same length
    EXPECT_EQ(commit_segment(1, false, "hello hello", 0, 600, 16000), 1);
    EXPECT_EQ(commit_segment(1, true, "hello hello", 0, 700, 16000), 1);
    ASSERT_EQ(s.segments.count, 3);
    EXPECT_EQ(text(1), "hello hello");
    EXPECT_EQ(s.segments.records[2].final, 1);
    EXPECT_EQ(s.committed_t1_ms, 700);
    EXPECT_EQ(s.stats.final_segments, 1);
    EXPECT_EQ(s.stats.latency_count, 3);
    EXPECT_EQ(s.stats.latency_sum_ms, 0);  // pushed ahead of real time
}

TEST_F(SegmentStoreTest, FinalRaisesTheFloorOnlyUpwards) {
    // A floor of 900 lies past t1 500, so t0 is raised and capped at 500, giving a zero-length
    // segment. committed_t1_ms stays 900 rather than dropping to 500.
    s.committed_t1_ms = 900;
    commit_segment(2, true, "late", 100, 500, 16000);
    EXPECT_EQ(s.segments.records[0].t0_ms, 500);
    EXPECT_EQ(s.segments.records[0].t1_ms, 500);
    EXPECT_EQ(s.committed_t1_ms, 900);
}

TEST_F(SegmentStoreTest, CommittedTextsAreWellFormedUtf8) {
    // Both the truncated three-byte sequence and the lone 0xFF are each replaced by the three-byte
    // replacement character.
    commit_segment(1, true, "split \xE2\x80 dash \xFF", 0, 500, 16000);
    EXPECT_EQ(text(0), "split \xEF\xBF\xBD dash \xEF\xBF\xBD");
}

TEST_F(SegmentStoreTest, ConfirmRepeatsTheNewestPendingPartialOfItsId) {
    // Ten seconds in the past makes latencies positive, so the final's copied latency can be
    // checked as nonzero.
    s.start_us = wall_clock_us() - INT64_C(10000000);  // 10 s ago: real latencies
    commit_segment(3, false, "one", 0, 300, 16000);
    commit_segment(3, false, "one two", 0, 600, 16000);
    commit_segment(4, false, "other", 0, 900, 16000);
    // The newest pending partial of id 3 is record 1 ("one two"), even though id 4's partial is
    // newer overall. Its text, times and latency are appended as a final, and committed_t1_ms
    // becomes its 600.
    confirm_last_partial(3);
    ASSERT_EQ(s.segments.count, 4);
    const segment_record &partial = s.segments.records[1];
    const segment_record &final = s.segments.records[3];
    EXPECT_EQ(final.id, 3);
    EXPECT_EQ(final.final, 1);
    EXPECT_EQ(std::string(final.text), "one two");
    EXPECT_EQ(final.t0_ms, partial.t0_ms);
    EXPECT_EQ(final.t1_ms, partial.t1_ms);
    EXPECT_EQ(final.latency_ms, partial.latency_ms);
    EXPECT_GT(final.latency_ms, 0);
    EXPECT_EQ(s.committed_t1_ms, 600);
    EXPECT_EQ(s.stats.latency_count, 4);
    EXPECT_EQ(s.stats.final_segments, 1);
}

TEST_F(SegmentStoreTest, ConfirmFindsNothingAfterARead) {
    commit_segment(5, false, "gone", 0, 300, 16000);
    // Draining removes the partial, so confirm has nothing to repeat and adds no final.
    drain_segments(s.segments);
    confirm_last_partial(5);
    EXPECT_EQ(s.segments.count, 0);
    EXPECT_EQ(s.stats.final_segments, 0);
}

TEST_F(SegmentStoreTest, FinalizeFallsBackToTheLastPartialWhenTheWindowIsGone) {
    // The utterance's audio has left the ring: the final reading decodes
    // nothing, so the newest partial is confirmed as the final.
    s.ring = AudioRing{};
    // total 100,000 with nothing held means the utterance span 16,000–40,000 has already left the
    // ring.
    s.ring.total = 100000;  // nothing held
    commit_segment(7, false, "partial text", 0, 800, 16000);
    s.utt_active = 1;
    s.utt_id = 7;
    s.utt_start = 16000;
    s.utt_end = 40000;
    // With no window to decode, decodes stays 0. The utterance state is reset: utt_active 0,
    // utt_start −1, last_partial_len 0.
    finalize_utterance(0);
    ASSERT_EQ(s.segments.count, 2);
    EXPECT_EQ(s.segments.records[1].final, 1);
    EXPECT_EQ(text(1), "partial text");
    EXPECT_EQ(s.utt_active, 0);
    EXPECT_EQ(s.utt_start, -1);
    EXPECT_EQ(s.last_partial_len, 0);
    EXPECT_EQ(s.stats.decodes, 0);
    // Restores an empty ring so that total 100,000 does not reach later tests.
    s.ring = AudioRing{};
}

TEST(WorkerArithmetic, StepBlocksAndSilenceLimit) {
    // A block runs from 16,000 for 8,000 samples to 24,000. With 20,000 as the lower bound, the
    // block starts there and keeps the same end (length 4,000). A bound of 30,000 lies past the
    // end, which leaves no block (length ≤ 0).
    const StepBlock b = next_step_block(16000, 8000, 0);
    EXPECT_EQ(b.start, 16000);
    EXPECT_EQ(b.end, 24000);
    EXPECT_EQ(b.length, 8000);
    const StepBlock behind = next_step_block(16000, 8000, 20000);  // evicted past
    EXPECT_EQ(behind.start, 20000);
    EXPECT_EQ(behind.length, 4000);
    EXPECT_LE(next_step_block(16000, 8000, 30000).length, 0);
    // 48,000 − 500 × 16 = 40,000. The second case fits truncating 48,010 to 3,000 ms first: (3,000
    // − 496) × 16 = 40,064.
    EXPECT_EQ(silence_limit(48000, 500), 40000);
    EXPECT_EQ(silence_limit(48010, 496), 40064);
}

}  // namespace
