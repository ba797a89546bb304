/*
 * Unit tests for AudioRing. They check the capacity computed from a loaded configuration, how
 * insertion evicts the oldest samples and moves head, and how span copies clamp to the samples
 * still held. The Ring helper fills each slot with its own stream position, so position k is
 * always expected at index k % cap.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "audio_ring.h"
#include "config.h"

using namespace kws;

namespace {

// A ring whose samples are their own stream positions, for easy checks.
struct Ring {
    AudioRing r;
    explicit Ring(int32_t cap) {
        r.cap = cap;
        // calloc zero-fills, so unwritten slots read 0.0f; the destructor frees this buffer.
        r.samples = static_cast<float *>(std::calloc(static_cast<size_t>(cap), sizeof(float)));
    }
    ~Ring() { std::free(r.samples); }
    // Writes positions r.total + i in chunks of at most chunk samples. Positions up to one million
    // stay exact as floats, being below 2^24.
    void write_positions(int64_t n, int32_t chunk) {
        std::vector<float> buf(static_cast<size_t>(chunk));
        while (n > 0) {
            const int32_t k = n < chunk ? static_cast<int32_t>(n) : chunk;
            for (int32_t i = 0; i < k; ++i) buf[i] = static_cast<float>(r.total + i);
            ring_insert(r, buf.data(), k);
            n -= k;
        }
    }
};

TEST(AudioRing, CapacityTable) {
    const struct {
        int32_t step, window;
        const char *max_env;
        int32_t want;
    } cases[] = {
        {0, 0, nullptr, 400000},      {1000, 10000, nullptr, 480000},
        {20000, 0, nullptr, 960000},  {10000, 30000, nullptr, 1280000},
        {500, 5000, "30000", 800000}, {500, 5000, "1000", 336000},
    };
    for (const auto &c : cases) {
        // The lambda captures nothing, so it reads the current case's value through a static local
        // instead.
        static const char *env_max;
        env_max = c.max_env;
        const EnvLookup env = [](const char *name) -> const char * {
            return std::strcmp(name, "TARNWICK_MAX_UTTERANCE_MS") == 0 ? env_max : nullptr;
        };
        // The capacity comes from the loaded configuration, not the raw arguments; the last two
        // rows differ only in TARNWICK_MAX_UTTERANCE_MS.
        const StreamConfig cfg = load_configuration(c.step, c.window, env, 4);
        EXPECT_EQ(ring_capacity(cfg.step_ms, cfg.length_ms, cfg.max_utterance_ms), c.want)
            << c.step << "," << c.window;
    }
}

TEST(AudioRing, FillsThenEvictsOneByOne) {
    Ring ring(400000);
    ring.write_positions(400000, 4096);
    EXPECT_EQ(ring.r.count, 400000);
    EXPECT_EQ(ring.r.dropped, 0);
    EXPECT_EQ(ring.r.head, 0);
    // Position 400000 lands at index 400000 % 400000 = 0, over the oldest sample, so one sample is
    // dropped and head moves to 1.
    ring.write_positions(1, 1);
    EXPECT_EQ(ring.r.dropped, 1);
    EXPECT_EQ(ring.r.head, 1);
    EXPECT_EQ(ring.r.samples[0], 400000.0f);
}

TEST(AudioRing, OneCallLargerThanTheRing) {
    Ring ring(1000);
    ring.write_positions(3, 3);
    // 3 + 1005 = 1008 positions into 1000 slots: the 8 oldest are dropped and head = 1008 % 1000 =
    // 8, just as if they were written one at a time.
    ring.write_positions(1005, 1005);
    EXPECT_EQ(ring.r.total, 1008);
    EXPECT_EQ(ring.r.dropped, 8);
    EXPECT_EQ(ring.r.head, 8);
    EXPECT_EQ(ring.r.count, 1000);
    for (int64_t k = 8; k < 1008; ++k) ASSERT_EQ(ring.r.samples[k % 1000], static_cast<float>(k));
}

TEST(AudioRing, ChunkSizesDoNotMatter) {
    for (int32_t chunk : {1, 7, 160, 999, 1000, 1001, 25000}) {
        Ring ring(1000);
        // Any chunk size leaves the last 1000 positions held: 123457 - 1000 = 122457 dropped, head
        // 123457 % 1000 = 457.
        ring.write_positions(123457, chunk);
        EXPECT_EQ(ring.r.total, 123457) << chunk;
        EXPECT_EQ(ring.r.dropped, 122457) << chunk;
        EXPECT_EQ(ring.r.head, 457) << chunk;
        for (int64_t k = 122457; k < 123457; ++k)
            ASSERT_EQ(ring.r.samples[k % 1000], static_cast<float>(k)) << chunk;
    }
}

TEST(AudioRing, MillionSamplesIntoDefaultRing) {
    Ring ring(400000);
    ring.write_positions(1000000, 16000);
    // 1,000,000 % 400,000 = 200,000 is the oldest slot, holding position 600,000; the slot just
    // before it holds the newest, 999,999.
    EXPECT_EQ(ring.r.head, 200000);
    EXPECT_EQ(ring_oldest(ring.r), 600000);
    EXPECT_EQ(ring.r.dropped, 600000);
    EXPECT_EQ(ring.r.samples[200000], 600000.0f);
    EXPECT_EQ(ring.r.samples[199999], 999999.0f);
}

TEST(AudioRing, CopySpans) {
    Ring ring(1000);
    ring.write_positions(2500, 300);  // holds [1500, 2500)
    const struct {
        int64_t from, to, first;
        int32_t count;
    } cases[] = {
        {1600, 1700, 1600, 100},  // inside the history
        {1900, 2100, 1900, 200},  // across the wrap at index 0
        {1000, 1600, 1500, 100},  // begins before the oldest sample
        {2499, 2500, 2499, 1},
        {0, 1500, 0, 0},          // wholly overwritten
        {2000, 2000, 0, 0},       // empty
    };
    for (const auto &c : cases) {
        int32_t n = -1;
        // A span is clamped to what is held: 1000..1600 starts at the oldest sample, 1500, and
        // gives 100. An empty or wholly overwritten span gives a null copy and n = 0.
        float *copy = ring_copy_span(ring.r, c.from, c.to, &n, FaultSite::window_copy);
        EXPECT_EQ(n, c.count) << c.from << ".." << c.to;
        EXPECT_EQ(copy == nullptr, c.count == 0);
        for (int32_t i = 0; i < n; ++i) ASSERT_EQ(copy[i], static_cast<float>(c.first + i));
        // The copy belongs to the caller, who frees it.
        std::free(copy);
    }
}

TEST(AudioRing, SamplesPassBitForBit) {
    Ring ring(8);
    const float special[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f,
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 7.5f};
    uint32_t payload_nan_bits = 0x7fc01234u;
    float payload_nan;
    std::memcpy(&payload_nan, &payload_nan_bits, 4);
    ring_insert(ring.r, special, 5);
    ring_insert(ring.r, &payload_nan, 1);
    int32_t n = 0;
    float *copy = ring_copy_span(ring.r, 0, 6, &n, FaultSite::window_copy);
    ASSERT_EQ(n, 6);
    // memcmp instead of ==, since NaN never equals itself and -0.0 equals 0.0. The ring of 8 holds
    // all six samples without wrapping.
    EXPECT_EQ(std::memcmp(copy, special, sizeof special), 0);
    EXPECT_EQ(std::memcmp(copy + 5, &payload_nan_bits, 4), 0);
    std::free(copy);
}

}  // namespace
