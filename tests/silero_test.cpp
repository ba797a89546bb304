// The Silero gate on the real voice-activity model with espeak-ng speech.
#include "api_support.h"

using namespace api;

namespace {

// Reads raw 32-bit floats until a read comes up short, so a trailing partial float is dropped. A
// missing file yields an empty vector, which SetUp turns into a skip.
std::vector<float> load_speech() {
    std::ifstream in(std::string(KWS_TEST_AUDIO) + "/speech.f32", std::ios::binary);
    std::vector<float> pcm;
    float x;
    while (in.read(reinterpret_cast<char *>(&x), sizeof x)) pcm.push_back(x);
    return pcm;
}

class Silero : public ::testing::Test {
protected:
    std::vector<float> speech;
    void SetUp() override {
        clear_environment();
        // The tests skip rather than fail when the voice-activity model or the generated speech is
        // absent.
        if (!fs::exists(silero_model()))
            GTEST_SKIP() << "no Silero model at " << silero_model()
                         << " (set KWS_SILERO_MODEL to run these tests)";
        speech = load_speech();
        if (speech.empty()) GTEST_SKIP() << "no espeak-ng speech was generated at build time";
    }
    void TearDown() override { tarnwick_stop(); }

    std::vector<Segment> stream(const std::vector<float> &pcm, Read &last) {
        ModelDir m("hello.bin");
        // Adds the Silero model to the same directory as the scripted hello.bin model.
        m.add_silero();
        EXPECT_EQ(tarnwick_start(m.path.c_str(), 0, 0), 0);
        write_all(pcm);
        std::vector<Segment> seen;
        // Waits only for whole 500 ms steps: the sample count / 16 gives milliseconds, which are
        // rounded down to a multiple of 500.
        wait_processed(seen, static_cast<int64_t>(pcm.size()) / 16 / 500 * 500);
        tarnwick_stop();
        last = read_now();
        seen.insert(seen.end(), last.segments.begin(), last.segments.end());
        return seen;
    }
};

TEST_F(Silero, FindsSpeechInSpeechAndNothingInSilence) {
    // 24,000 samples of silence is a 1,500 ms lead-in at 16 samples per ms. The t0 ≥ 1,000 check
    // below leaves room for the pad placed before the speech.
    std::vector<float> pcm(24000, 0.0f);
    pcm.insert(pcm.end(), speech.begin(), speech.end());
    pcm.insert(pcm.end(), 32000, 0.0f);
    Read last;
    const std::vector<Segment> seen = stream(pcm, last);
    EXPECT_EQ(last.gate, "off");  // after stop
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().final);
    EXPECT_GE(seen.front().t0, 1000);  // not before the speech, less the pad
    EXPECT_GE(last.stat("vad_skips"), 3);

    Read quiet;
    EXPECT_TRUE(stream(std::vector<float>(64000, 0.0f), quiet).empty());
    // In pure silence the gate skips every step, so vad_skips equals steps.
    EXPECT_EQ(quiet.stat("vad_skips"), quiet.stat("steps"));
}

TEST_F(Silero, SameAudioSameVerdicts) {
    std::vector<float> pcm(16000, 0.0f);
    pcm.insert(pcm.end(), speech.begin(), speech.end());
    pcm.insert(pcm.end(), 16000, 0.0f);
    Read a, b;
    // Two fresh streams on identical audio must give identical records and skip counts, so the
    // gate's verdicts must not carry state from one stream to the next.
    EXPECT_EQ(stream(pcm, a), stream(pcm, b));
    EXPECT_EQ(a.stat("vad_skips"), b.stat("vad_skips"));
}

}  // namespace
