/*
 * Table-driven checks of the speech gate's verdicts. energy_verdict judges a block in 320-sample
 * frames by each frame's mean against a threshold, and silero_verdict judges one probability per
 * window. classify_block picks between them by mode. Each verdict gives either speech with the
 * sample where speech begins, or silence with silent_ms, and each table row checks both the flag
 * and that one number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "speech_gate.h"

using namespace kws;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

struct EnergyCase {
    const char *name;
    std::vector<float> block;
    float threshold;
    bool speech;
    int64_t at_or_silent_ms;  // speech_start - block_start, or silent_ms
};

std::vector<float> zeros(size_t n) { return std::vector<float>(n, 0.0f); }

// Zeros except frame number `frame`, samples frame*320 up to the next frame's start, which are set
// to value.
std::vector<float> with_frame(size_t n, size_t frame, float value) {
    auto b = zeros(n);
    for (size_t i = frame * 320; i < frame * 320 + 320; ++i) b[i] = value;
    return b;
}

// Zeros except the last `tail` samples, which are set to value.
std::vector<float> tail_only(size_t n, size_t tail, float value) {
    auto b = zeros(n);
    for (size_t i = n - tail; i < n; ++i) b[i] = value;
    return b;
}

TEST(SpeechGate, EnergyRuleTable) {
    const float t = 0.008f;
    // 320 samples of 2^-7 sum exactly, so the frame's mean is exactly 2^-7.
    const float exact = 0.0078125f;
    const float below_exact = std::nextafter(exact, 0.0f);
    auto nan_frame = with_frame(8000, 0, 1.0f);
    // One NaN makes the whole frame silent even though its other 319 samples are loud.
    nan_frame[5] = NaN;
    auto inf_frame = zeros(8000);
    inf_frame[400] = -Inf;
    // Speech needs a frame mean strictly above the threshold and is reported at that frame's first
    // sample: frame 7 gives 1000 + 7*320, an offset of 2240. Silence reports 20 ms per full frame,
    // 25 frames for 500. A tail past the last full frame is not looked at, and a block under 320
    // samples is judged as one frame with 0 ms of silence.
    const EnergyCase cases[] = {
        {"all zero", zeros(8000), t, false, 500},
        {"tail outside the last frame", tail_only(8010, 10, 1.0f), t, false, 500},
        {"frame 7 of 25", with_frame(8000, 7, 0.5f), t, true, 2240},
        {"mean equal to the threshold", with_frame(8000, 3, exact), exact, false, 500},
        {"mean one step above", with_frame(8000, 3, exact), below_exact, true, 960},
        {"NaN silences its frame", nan_frame, t, false, 500},
        {"negative infinity is speech", inf_frame, t, true, 320},
        {"negative threshold", zeros(8000), -0.001f, true, 0},
        {"NaN threshold", with_frame(8000, 0, 1.0f), NaN, false, 500},
        {"short block, loud", std::vector<float>(100, 0.5f), t, true, 0},
        {"short block, quiet", std::vector<float>(100, 0.001f), t, false, 0},
        {"one sample", std::vector<float>(1, -0.5f), t, true, 0},
        {"319 samples", zeros(319), t, false, 0},
        {"320 samples", std::vector<float>(320, 0.5f), t, true, 0},
    };
    for (const auto &c : cases) {
        const gate_verdict v =
            energy_verdict(c.block.data(), static_cast<int32_t>(c.block.size()), 1000, c.threshold);
        EXPECT_EQ(v.speech, c.speech) << c.name;
        // Speech rows compare the offset of speech_start from the block start of 1000; silence
        // rows compare silent_ms.
        EXPECT_EQ(v.speech ? v.speech_start - 1000 : v.silent_ms, c.at_or_silent_ms) << c.name;
    }
}

TEST(SpeechGate, EnergySumsInSampleOrder) {
    // 1 followed by 319 tiny values: in float order each tiny value vanishes
    // against 1, so the mean is exactly 1/320; pairwise summation would not be.
    std::vector<float> frame(320, 1e-8f);
    frame[0] = 1.0f;
    const float threshold = 1.0f / 320.0f;
    // Summed in sample order, the total stays exactly 1, so the mean equals the threshold, and
    // equal is not speech.
    EXPECT_FALSE(energy_verdict(frame.data(), 320, 0, threshold).speech);
}

struct SileroCase {
    const char *name;
    std::vector<float> probs;
    int32_t n_samples;
    float threshold;
    bool speech;
    int64_t at_or_silent_ms;
};

TEST(SpeechGate, SileroRuleTable) {
    std::vector<float> sixteen(16, 0.1f);
    std::vector<float> third_speech = sixteen;
    third_speech[3] = 0.9f;
    // A window is n_samples/probabilities samples, turned into whole ms at 16 samples per ms, with
    // 32 ms when that gives 0. For example, 8000/16 is 500 samples, which is 31 ms, so 16 silent
    // windows give 496 ms and window 3 starts 3*31*16 = 1488 samples in.
    const SileroCase cases[] = {
        {"16 probabilities over 8000 samples, none above", sixteen, 8000, 0.5f, false, 496},
        {"window 3 first above", third_speech, 8000, 0.5f, true, 1488},
        {"equal to the threshold is silence", {0.5f}, 8000, 0.5f, false, 500},
        {"threshold 1.0: never speech", {1.0f, 1.0f}, 8000, 1.0f, false, 500},
        {"threshold below 0: always speech", {0.0f}, 8000, -0.1f, true, 0},
        {"10 samples, one probability: fallback 32 ms", {0.1f}, 10, 0.5f, false, 32},
        {"15 samples per probability: 32 ms", {0.1f, 0.1f}, 30, 0.5f, false, 64},
        {"16 samples per probability: 1 ms", {0.1f, 0.1f}, 32, 0.5f, false, 2},
        {"31 samples per probability: 1 ms", {0.1f, 0.9f}, 62, 0.5f, true, 16},
        {"32 samples per probability: 2 ms", {0.1f}, 32, 0.5f, false, 2},
        {"NaN probability is silence", {NaN}, 8000, 0.5f, false, 500},
        {"NaN threshold is silence", {0.9f}, 8000, NaN, false, 500},
    };
    for (const auto &c : cases) {
        const gate_verdict v = silero_verdict(c.probs.data(), static_cast<int32_t>(c.probs.size()),
                                              c.n_samples, 5000, c.threshold);
        EXPECT_EQ(v.speech, c.speech) << c.name;
        EXPECT_EQ(v.speech ? v.speech_start - 5000 : v.silent_ms, c.at_or_silent_ms) << c.name;
    }
}

TEST(SpeechGate, ModeChoice) {
    const std::vector<float> silence = zeros(8000);
    const GateSettings off{GATE_OFF, nullptr, 0.5f, 0.008f};
    // The off mode returns speech at the block's first sample, 42 here, even for pure silence.
    const gate_verdict v = classify_block(off, silence.data(), 8000, 42);
    EXPECT_TRUE(v.speech);
    EXPECT_EQ(v.speech_start, 42);
    // Silero without a context falls back to the energy rule.
    const GateSettings silero_without_ctx{GATE_SILERO, nullptr, 0.5f, 0.008f};
    EXPECT_FALSE(classify_block(silero_without_ctx, silence.data(), 8000, 0).speech);
    // With the fourth field at -1, the energy rule calls silence speech.
    const GateSettings energy{GATE_ENERGY, nullptr, 0.5f, -1.0f};
    EXPECT_TRUE(classify_block(energy, silence.data(), 8000, 0).speech);
}

TEST(SpeechGate, Names) {
    EXPECT_STREQ(gate_name(GATE_OFF), "off");
    EXPECT_STREQ(gate_name(GATE_SILERO), "silero");
    EXPECT_STREQ(gate_name(GATE_ENERGY), "energy");
    // A mode value outside the three named ones is named "off".
    EXPECT_STREQ(gate_name(7), "off");
}

}  // namespace
