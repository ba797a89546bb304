// The worker's road on scripted models with real whisper.cpp: audio goes in
// with one write, the worker takes every whole step, the stream stops, and the
// records must be exactly the expected ones.
#include "api_support.h"

using namespace api;

namespace {

class Road : public ::testing::Test {
protected:
    std::vector<Segment> seen;
    Read last;

    void SetUp() override { clear_environment(); }
    void TearDown() override { tarnwick_stop(); }

    // Starts on `model`, writes `pcm` at once, waits for every whole step,
    // stops and collects everything.
    void run(const char *model_name, const std::vector<float> &pcm, int step_ms = 0,
             int length_ms = 0) {
        ModelDir m(model_name);
        ASSERT_EQ(tarnwick_start(m.path.c_str(), step_ms, length_ms), 0);
        write_all(pcm);
        const int64_t step = step_ms > 0 ? step_ms : 500;
        const int64_t whole_steps_ms = static_cast<int64_t>(pcm.size()) / 16 / step * step;
        wait_processed(seen, whole_steps_ms);
        tarnwick_stop();
        last = read_now();
        seen.insert(seen.end(), last.segments.begin(), last.segments.end());
    }
};

TEST_F(Road, EnergyGateOneUtterance) {
    run("hello.bin", blocks("..SSSS.."));
    // Opens at 16,000 - 1,600; first partial at the second speech block; the
    // repeats of the same length are suppressed; the silent block ends it.
    const std::vector<Segment> want = {{1, 900, 1400, 0, "hello world", false},
                                       {1, 900, 1400, 0, "hello world", true}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(last.stat("steps"), 8);
    EXPECT_EQ(last.stat("vad_skips"), 4);
    EXPECT_EQ(last.stat("decodes"), 4);
    EXPECT_EQ(last.stat("final_segments"), 1);
    EXPECT_EQ(last.stat("lat_samples"), 2);
    EXPECT_EQ(last.stat("committed_t1_ms"), 1400);
    EXPECT_EQ(last.stat("next_id"), 2);
}

TEST_F(Road, SpeechLateInABlockAndATooShortUtterance) {
    // A single speech block never reaches 800 ms: its id is used up, nothing
    // is committed. The next utterance starts mid-block.
    std::vector<float> pcm = blocks("..S...");
    std::vector<float> late = blocks(".SSS..");
    for (size_t i = 8000; i < 12000; ++i) late[i] = 0.0f;  // speech from sample 60,000 on
    pcm.insert(pcm.end(), late.begin(), late.end());
    run("hello.bin", pcm);
    // The block at 56,000 first hears speech in its frame 12 (59,840), less the pad.
    const int64_t start_ms = (56000 + 12 * 320 - 1600) / 16;  // 3,640
    const std::vector<Segment> want = {{2, start_ms, start_ms + 500, 0, "hello world", false},
                                       {2, start_ms, start_ms + 500, 0, "hello world", true}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(last.stat("next_id"), 3);
}

TEST_F(Road, GateOffCutsAtTheMaximumLengthAndStopFlushes) {
    set_env("TARNWICK_VAD", "0");
    run("hello.bin", blocks("SSSSSSSSSSSSSS"));  // 14 blocks, 112,000 samples
    // [0, 80,000): partial then final at the cut; the continuation (id 2)
    // begins at 80,000 and is flushed by stop.
    const std::vector<Segment> want = {{1, 0, 500, 0, "hello world", false},
                                       {1, 0, 500, 0, "hello world", true},
                                       {2, 5000, 5500, 0, "hello world", false},
                                       {2, 5000, 5500, 0, "hello world", true}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(last.stat("committed_t1_ms"), 7000);  // flush end 112,000 / 16
    EXPECT_EQ(last.stat("final_segments"), 2);
    EXPECT_EQ(last.stat("next_id"), 3);
    EXPECT_EQ(last.stat("steps"), 14);
    EXPECT_EQ(last.stat("vad_skips"), 0);
    // Partials at blocks 2..10, the cut's partial and final, 3 continuation
    // partials, the flush.
    EXPECT_EQ(last.stat("decodes"), 9 + 2 + 3 + 1);
}

TEST_F(Road, StopFlushCoversTheTailDownTo800Ms) {
    set_env("TARNWICK_VAD", "0");
    const struct {
        int samples;
        size_t records;
        int64_t committed;
    } cases[] = {{12800, 1, 800}, {12799, 0, 799}, {20000, 2, 1250}};
    for (const auto &c : cases) {
        seen.clear();
        run("hello.bin", std::vector<float>(static_cast<size_t>(c.samples), 0.25f));
        EXPECT_EQ(seen.size(), c.records) << c.samples;
        if (!seen.empty()) EXPECT_TRUE(seen.back().final) << c.samples;
        EXPECT_EQ(last.stat("committed_t1_ms"), c.committed) << c.samples;
        EXPECT_FALSE(last.live);
    }
}

TEST_F(Road, SeveralSegmentsJoinAndTimesAreCappedByTheWindow) {
    set_env("TARNWICK_VAD", "0");
    run("two.bin", std::vector<float>(16000, 0.25f));  // two blocks, then the flush
    // [0, 16,000): one partial; the flush's final reads the same window.
    const std::vector<Segment> want = {{1, 0, 1000, 0, "hello world how are you", false},
                                       {1, 0, 1000, 0, "hello world how are you", true}};
    EXPECT_EQ(seen, want);
}

TEST_F(Road, TextsAreEscapedAndWellFormed) {
    set_env("TARNWICK_VAD", "0");
    run("escapes.bin", std::vector<float>(16000, 0.25f));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, "say \"hi\" back\\slash\x01tab caf\xC3\xA9 bad\xEF\xBF\xBD");
    EXPECT_NE(last.raw.find("\\\"hi\\\" back\\\\slash\\u0001tab caf\xC3\xA9"),
              std::string::npos);
}

TEST_F(Road, RejectedTextsCommitNothingButCountDecodes) {
    set_env("TARNWICK_VAD", "0");
    run("bracket.bin", std::vector<float>(24000, 0.25f));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(last.stat("decodes"), 2 + 1);  // two partial windows, the flush
    EXPECT_EQ(last.stat("final_segments"), 0);
}

TEST_F(Road, MultilingualModelWithLanguageDetection) {
    set_env("TARNWICK_VAD", "0");
    run("multi.bin", std::vector<float>(16000, 0.25f));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].text, "hello world");
}

}  // namespace
