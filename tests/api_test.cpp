/*
 * Drives the public tarnwick C interface end to end: argument errors, lifecycle states, model
 * loading, gate selection from TARNWICK_ variables, and what reaches stderr. Each Api test starts
 * with a cleared environment and ends by stopping any stream, so no test inherits another's
 * stream. Tests that need a process in which no stream was ever started, or that depend on which
 * log sink a start installs, run inside IN_FRESH_PROCESS. That macro runs them in a child of the
 * test binary that exits 0 only if no expectation failed there. Results are checked through parse,
 * which turns each read's JSON into segments and integer stats.
 */
#include <cstring>

#include "api_support.h"

using namespace api;

namespace {

// The exact last-error text for calls made with no running stream; read also embeds it verbatim in
// its error document.
const char *const NO_STREAM = "no stream running \xE2\x80\x94 call tarnwick_start first";

class Api : public ::testing::Test {
protected:
    void SetUp() override { clear_environment(); }
    // Stopping here keeps a failing test from leaving its stream running for the next one.
    void TearDown() override { tarnwick_stop(); }
};

// Runs `body` in a freshly started copy of this test binary, where no stream
// was ever started.
#define IN_FRESH_PROCESS(body)                                              \
    do {                                                                    \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                     \
        EXPECT_EXIT(                                                        \
            {                                                               \
                body;                                                       \
                std::exit(::testing::Test::HasFailure() ? 1 : 0);          \
            },                                                              \
            ::testing::ExitedWithCode(0), "");                              \
    } while (0)

TEST_F(Api, NeverStartedProcess) {
    // Before any call the last error is the empty string, not the "no error" a successful start
    // leaves. The error document is 59 bytes: 12 bytes of JSON around a 47-byte message (18 + 3
    // escaped bytes + 26), so the message is embedded unescaped. A null pcm is reported as an
    // argument error even with no stream, so arguments are checked before state.
    IN_FRESH_PROCESS({
        EXPECT_STREQ(tarnwick_last_error(), "");
        tarnwick_stop();
        char *doc = tarnwick_read();
        EXPECT_STREQ(doc, (std::string("{\"error\":\"") + NO_STREAM + "\"}").c_str());
        EXPECT_EQ(std::strlen(doc), 59u);
        tarnwick_free_string(doc);
        EXPECT_STREQ(tarnwick_last_error(), NO_STREAM);
        float x = 0.0f;
        EXPECT_EQ(tarnwick_write(nullptr, 1), -1);
        EXPECT_STREQ(tarnwick_last_error(), "pcm is NULL or n_samples <= 0");
        EXPECT_EQ(tarnwick_write(&x, 1), -1);
        EXPECT_STREQ(tarnwick_last_error(), NO_STREAM);
        EXPECT_EQ(tarnwick_start("", 0, 0), -1);
        EXPECT_STREQ(tarnwick_last_error(), "model_path is NULL or empty");
        EXPECT_EQ(tarnwick_start("/nonexistent/model.bin", 0, 0), -1);
        EXPECT_STREQ(tarnwick_last_error(), "failed to load whisper model: /nonexistent/model.bin");
        EXPECT_NE(read_now().raw.find("\"error\""), std::string::npos);
    });
}

using test_platform::stderr_of;

// Captures stderr across one successful start and stop with the given model.
std::string stderr_of_start(const std::string &model) {
    return stderr_of([&] {
        EXPECT_EQ(tarnwick_start(model.c_str(), 0, 0), 0);
        tarnwick_stop();
    });
}

TEST_F(Api, QuietLogSinkStaysOnceInstalled) {
    // This runs in a fresh process because the sink a start installs outlives the stream. Once a
    // start without TARNWICK_LOG has installed the quiet sink, setting the variable again brings
    // no whisper output back.
    IN_FRESH_PROCESS({
        ModelDir m("hello.bin");
        set_env("TARNWICK_LOG", "1");  // first start: whisper.cpp's own logging
        EXPECT_NE(stderr_of_start(m.path).find("whisper_"), std::string::npos);
        unset_env("TARNWICK_LOG");  // the quiet sink: only error lines
        EXPECT_EQ(stderr_of_start(m.path), "");
        set_env("TARNWICK_LOG", "1");  // the sink stays installed
        EXPECT_EQ(stderr_of_start(m.path), "");
    });
}

// whisper.cpp logs every language identification it runs. With the
// automatic language an English-only model identifies none, a multilingual
// one identifies the language of each window; the segments are those of a
// fixed "en" either way.
TEST_F(Api, AutomaticLanguageIsIdentifiedOnlyByMultilingualModels) {
    // A fresh process, so that TARNWICK_LOG=1 still reaches whisper's own logging, which is where
    // the identification lines come from.
    IN_FRESH_PROCESS({
        set_env("TARNWICK_LOG", "1");
        set_env("TARNWICK_VAD", "0");
        for (const char *name : {"hello.bin", "multi.bin"}) {
            std::vector<Segment> with_en;
            // "en" runs first, so with_en is filled before the "auto" run is compared with it.
            for (const std::string language : {"en", "auto"}) {
                SCOPED_TRACE(std::string(name) + ", language " + language);
                set_env("TARNWICK_LANGUAGE", language.c_str());
                std::vector<Segment> seen;
                int64_t decodes = 0;
                const std::string log = stderr_of([&] {
                    ASSERT_EQ(tarnwick_start(model(name).c_str(), 0, 0), 0);
                    write_all(blocks("SSSS"));
                    // 2000 ms is the four 500 ms blocks written, so every whole step has been
                    // taken.
                    wait_processed(seen, 2000);
                    tarnwick_stop();
                    // The read after stop picks up the records the stop flushed; decodes comes
                    // from this last document.
                    const Read last = read_now();
                    seen.insert(seen.end(), last.segments.begin(), last.segments.end());
                    decodes = last.stat("decodes");
                });
                int64_t identified = 0;
                // Counts every occurrence; searching again from at + 1 moves past the previous
                // match.
                for (size_t at = log.find("auto-detected language"); at != std::string::npos;
                     at = log.find("auto-detected language", at + 1))
                    ++identified;
                const bool identifies = language == "auto" && std::string(name) == "multi.bin";
                EXPECT_GE(decodes, 3);
                // Each decode identifies exactly once when identification applies, so the two
                // counts must match.
                EXPECT_EQ(identified, identifies ? decodes : 0);
                EXPECT_FALSE(seen.empty());
                if (language == "en") with_en = seen;
                else EXPECT_EQ(seen, with_en);
            }
        }
    });
}

TEST_F(Api, StartGivesNoErrorAndTheFreshDocument) {
    ModelDir m("hello.bin");
    ASSERT_EQ(tarnwick_start(m.path.c_str(), 0, 0), 0);
    EXPECT_STREQ(tarnwick_last_error(), "no error");
    const Read r = read_now();
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(r.segments.empty());
    // The private folder holds only the model, with no Silero file beside it, so the energy gate
    // is chosen.
    EXPECT_EQ(r.gate, "energy");
    EXPECT_FALSE(r.live);
    for (const char *zero : {"steps", "decodes", "vad_skips", "final_segments", "dropped_samples",
                             "audio_ms", "processed_ms", "committed_t1_ms", "live_id",
                             "lat_avg_ms", "lat_max_ms", "lat_samples", "decode_avg_ms"})
        EXPECT_EQ(r.stat(zero), 0) << zero;
    EXPECT_EQ(r.stat("next_id"), 1);
    // A step argument of 0 gives 500 ms, and clear_environment removed any
    // TARNWICK_MAX_UTTERANCE_MS override, so 5000 is the built-in value.
    EXPECT_EQ(r.stat("step_ms"), 500);
    EXPECT_EQ(r.stat("max_utterance_ms"), 5000);
    // The exact text, with the elapsed time taken from it.
    const size_t at = r.raw.find("\"elapsed_ms\":") + 13;
    // 13 is the length of "elapsed_ms" with its quotes and colon; the value runs from there to the
    // next comma.
    const std::string elapsed = r.raw.substr(at, r.raw.find(',', at) - at);
    // Comparing the whole text pins the key order and the absence of whitespace.
    EXPECT_EQ(r.raw,
              "{\"count\":0,\"segments\":[],\"stats\":{\"steps\":0,\"decodes\":0,\"vad_skips\":0,"
              "\"final_segments\":0,\"dropped_samples\":0,\"step_ms\":500,\"max_utterance_ms\":5000,"
              "\"audio_ms\":0,\"processed_ms\":0,\"elapsed_ms\":" + elapsed +
              ",\"next_id\":1,\"committed_t1_ms\":0,\"live\":false,\"live_id\":0,"
              "\"gate\":\"energy\",\"lat_avg_ms\":0,\"lat_max_ms\":0,\"lat_samples\":0,"
              "\"decode_avg_ms\":0}}");
    EXPECT_STREQ(tarnwick_version(), "1.0.0");
}

TEST_F(Api, WriteArgumentsAndStates) {
    ModelDir m("hello.bin");
    const float pcm[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    const struct {
        const float *pcm;
        int n;
    } bad[] = {{nullptr, 4}, {pcm, 0}, {pcm, -5}, {nullptr, -1}};
    // These bad arguments are checked before any start, so the argument error needs no stream.
    for (const auto &c : bad) {
        EXPECT_EQ(tarnwick_write(c.pcm, c.n), -1);
        EXPECT_STREQ(tarnwick_last_error(), "pcm is NULL or n_samples <= 0");
    }
    ASSERT_EQ(tarnwick_start(m.path.c_str(), 0, 0), 0);
    EXPECT_EQ(tarnwick_write(pcm, 4), 4);
    EXPECT_EQ(tarnwick_write(nullptr, 4), -1);
    tarnwick_stop();
    // After stop, valid arguments fail again with the no-stream error.
    EXPECT_EQ(tarnwick_write(pcm, 4), -1);
    EXPECT_STREQ(tarnwick_last_error(), NO_STREAM);
}

TEST_F(Api, StopInEveryState) {
    ModelDir m("hello.bin");
    // Stopping with no stream, and stopping twice, must both be harmless.
    tarnwick_stop();
    ASSERT_EQ(tarnwick_start(m.path.c_str(), 700, 0), 0);
    tarnwick_stop();
    tarnwick_stop();  // no visible effect
    const Read r = read_now();
    // After stop the document reports the gate as "off", while step_ms still shows the 700
    // requested at start.
    EXPECT_EQ(r.gate, "off");
    EXPECT_EQ(r.stat("audio_ms"), 0);
    EXPECT_EQ(r.stat("step_ms"), 700);
    EXPECT_FALSE(r.live);
    EXPECT_EQ(r.stat("committed_t1_ms"), 0);  // no live utterance, no flush
}

TEST_F(Api, FailedModelAfterAnEarlierStream) {
    ModelDir m("hello.bin");
    set_env("TARNWICK_VAD", "0");
    ASSERT_EQ(tarnwick_start(m.path.c_str(), 0, 0), 0);
    write_all(blocks("SSSS"));  // gate off: a live utterance at stop
    std::vector<Segment> seen;
    wait_processed(seen, 2000);
    // The percent signs must come back verbatim in the error text.
    const std::string bad = (m.dir / "missing%s%d.bin").string();
    EXPECT_EQ(tarnwick_start(bad.c_str(), 800, 0), -1);
    EXPECT_EQ(std::string(tarnwick_last_error()), "failed to load whisper model: " + bad);
    // The earlier stream was stopped and flushed; its records are still pending.
    const Read r = read_now();
    seen.insert(seen.end(), r.segments.begin(), r.segments.end());
    ASSERT_FALSE(seen.empty());
    // The failed start first stopped the running stream, and its live utterance was flushed as a
    // final segment.
    EXPECT_TRUE(seen.back().final);
    EXPECT_EQ(r.gate, "off");
    // The stats already show the failed request's 800 ms step, even though no stream runs.
    EXPECT_EQ(r.stat("step_ms"), 800);
    EXPECT_EQ(r.stat("max_utterance_ms"), 5000);
    const float x = 0.0f;
    EXPECT_EQ(tarnwick_write(&x, 1), -1);
}

TEST_F(Api, LongModelPathIsCutTo1023Bytes) {
    const std::string path = "/nonexistent/" + std::string(2000, 'p');
    // Longer than the error text can hold, so the message is cut to its first 1023 bytes.
    EXPECT_EQ(tarnwick_start(path.c_str(), 0, 0), -1);
    const std::string want = ("failed to load whisper model: " + path).substr(0, 1023);
    EXPECT_EQ(std::string(tarnwick_last_error()), want);
}

// A model that cannot be opened is named on stderr with the system's reason,
// under the quiet sink and with whisper.cpp's own logging alike; a missing
// Silero file only selects the energy gate, silently.
TEST_F(Api, UnopenableModelIsNamedOnStderr) {
    // A fresh process, because the log sink a start installs stays for the rest of the process.
    IN_FRESH_PROCESS({
        const std::string long_path = "/nonexistent/" + std::string(2000, 'p');
        for (const char *log : {"0", "1"}) {
            set_env("TARNWICK_LOG", log);
            for (const std::string &path : {std::string("/nonexistent/model.bin"), long_path}) {
                const std::string err = stderr_of([&] {
                    EXPECT_EQ(tarnwick_start(path.c_str(), 0, 0), -1);
                });
                // The stderr line names the full path, even the 2000-character one, while the last
                // error is cut to 1023 bytes.
                EXPECT_EQ(err, "failed to open '" + path + "': No such file or directory\n")
                    << "TARNWICK_LOG=" << log;
                EXPECT_EQ(std::string(tarnwick_last_error()),
                          ("failed to load whisper model: " + path).substr(0, 1023));
            }
        }
        unset_env("TARNWICK_LOG");
        ModelDir m("hello.bin");
        set_env("TARNWICK_VAD_MODEL", "/nonexistent/silero.bin");
        EXPECT_EQ(stderr_of([&] {
                      // A missing TARNWICK_VAD_MODEL file falls back to the energy gate without
                      // writing anything to stderr.
                      ASSERT_EQ(tarnwick_start(m.path.c_str(), 0, 0), 0);
                      EXPECT_EQ(read_now().gate, "energy");
                      tarnwick_stop();
                  }),
                  "");
    });
}

// Model paths are UTF-8 on every platform: a model in a folder whose name is
// not ASCII loads, and the Silero model beside it is found.
TEST_F(Api, ModelInANonAsciiFolder) {
    // The subfolder argument holds a '/', so it makes two nested non-ASCII folder levels.
    ModelDir m("hello.bin", "mod\xC3\xA8les/\xC3\xBCn\xC3\xAF" "code");
    // The Silero model is optional here; without it only the model-loading half is checked.
    const bool silero = m.add_silero();
    ASSERT_EQ(tarnwick_start(m.path.c_str(), 0, 0), 0) << tarnwick_last_error();
    EXPECT_EQ(read_now().gate, silero ? "silero" : "energy");
    if (!silero) std::cout << "[  SKIPPED ] the Silero half: no Silero model at " << silero_model() << "\n";
}

// The variable is set through the wide environment on Windows, where the
// narrow one would turn the u-umlaut into the ANSI code page's byte.
TEST_F(Api, VadModelVariableNamesANonAsciiFolder) {
    ModelDir m("hello.bin");
    // The Silero copy sits in a second folder, apart from the model, so only the variable can lead
    // to it.
    ModelDir vad("hello.bin", "vad-\xC3\xBC");
    if (!vad.add_silero()) GTEST_SKIP() << "no Silero model at " << silero_model();
    set_env("TARNWICK_VAD_MODEL", (vad.dir / "ggml-silero-v6.2.0.bin").u8string().c_str());
    ASSERT_EQ(tarnwick_start(m.path.c_str(), 0, 0), 0) << tarnwick_last_error();
    EXPECT_EQ(read_now().gate, "silero");
}

TEST_F(Api, NotAModelFile) {
    ModelDir m("hello.bin");
    const std::string junk = (m.dir / "junk.bin").string();
    // A text file with a model's extension fails to load with the same message as a missing file.
    std::ofstream(junk) << "this is not a model";
    EXPECT_EQ(tarnwick_start(junk.c_str(), 0, 0), -1);
    EXPECT_EQ(std::string(tarnwick_last_error()), "failed to load whisper model: " + junk);
}

TEST_F(Api, EmptyPathLeavesARunningStreamAlone) {
    ModelDir m("hello.bin");
    ASSERT_EQ(tarnwick_start(m.path.c_str(), 0, 0), 0);
    // A null path fails the argument check without touching the running stream, which still
    // accepts audio.
    EXPECT_EQ(tarnwick_start(nullptr, 0, 0), -1);
    EXPECT_STREQ(tarnwick_last_error(), "model_path is NULL or empty");
    const float x[16] = {};
    EXPECT_EQ(tarnwick_write(x, 16), 16);
    // 16 samples are 1 ms at 16 samples per millisecond.
    EXPECT_EQ(read_now().stat("audio_ms"), 1);
}

TEST_F(Api, StartWhileRunningRestarts) {
    ModelDir m("hello.bin");
    set_env("TARNWICK_VAD", "0");
    ASSERT_EQ(tarnwick_start(m.path.c_str(), 0, 0), 0);
    write_all(blocks("SSSS"));
    std::vector<Segment> seen;
    wait_processed(seen, 2000);
    // A second start while running replaces the stream: counters restart and unread records are
    // gone.
    ASSERT_EQ(tarnwick_start(m.path.c_str(), 0, 0), 0);
    const Read r = read_now();
    EXPECT_EQ(r.count, 0);  // the old stream's final went with the reset
    EXPECT_EQ(r.stat("next_id"), 1);
    EXPECT_EQ(r.stat("audio_ms"), 0);
    EXPECT_EQ(r.stat("decodes"), 0);
    EXPECT_STREQ(tarnwick_last_error(), "no error");
}

TEST_F(Api, LastErrorAddressIsStable) {
    ModelDir m("hello.bin");
    const char *before = tarnwick_last_error();
    ASSERT_EQ(tarnwick_start(m.path.c_str(), 0, 0), 0);
    tarnwick_stop();
    // The last-error pointer keeps the same address across start and stop.
    EXPECT_EQ(tarnwick_last_error(), before);
    // Freeing a null string must be accepted.
    tarnwick_free_string(nullptr);
}

// silero_beside copies the Silero model into the model's folder. vad and vad_model are values for
// TARNWICK_VAD and TARNWICK_VAD_MODEL, or null to leave them unset. The vad_model values JUNK and
// SILERO are placeholders resolved in the loop.
struct GateCase {
    const char *name;
    bool silero_beside;
    const char *vad;
    const char *vad_model;
    const char *want;
};

TEST_F(Api, GateSelection) {
    // Only "0" turns the gate off; "off" still gives silero when the file is beside the model. A
    // missing or invalid VAD model falls back to energy.
    const GateCase cases[] = {
        {"no Silero file", false, nullptr, nullptr, "energy"},
        {"Silero beside the model", true, nullptr, nullptr, "silero"},
        {"TARNWICK_VAD=0", true, "0", nullptr, "off"},
        {"TARNWICK_VAD=off", true, "off", nullptr, "silero"},
        {"TARNWICK_VAD_MODEL missing", true, nullptr, "/nonexistent/vad.bin", "energy"},
        {"TARNWICK_VAD_MODEL not a model", false, nullptr, "JUNK", "energy"},
        {"TARNWICK_VAD_MODEL names the real file", false, nullptr, "SILERO", "silero"},
    };
    for (const auto &c : cases) {
        // Cleared per case, since an earlier case may have set TARNWICK_VAD or TARNWICK_VAD_MODEL.
        clear_environment();
        ModelDir m("hello.bin");
        if (c.silero_beside && !m.add_silero()) {
            std::cout << "[  SKIPPED ] " << c.name << ": no Silero model at " << silero_model()
                      << "\n";
            continue;
        }
        if (c.vad) set_env("TARNWICK_VAD", c.vad);
        if (c.vad_model) {
            std::string path = c.vad_model;
            if (path == "JUNK") {
                path = (m.dir / "junk.bin").string();
                std::ofstream(path) << "junk";
            } else if (path == "SILERO") {
                path = silero_model();
                // Without a Silero model this case is skipped silently.
                if (!fs::exists(path)) continue;
            }
            set_env("TARNWICK_VAD_MODEL", path.c_str());
        }
        ASSERT_EQ(tarnwick_start(m.path.c_str(), 0, 0), 0) << c.name;
        EXPECT_EQ(read_now().gate, c.want) << c.name;
        // Falling back to another gate is not reported as an error.
        EXPECT_STREQ(tarnwick_last_error(), "no error") << c.name;
        tarnwick_stop();
    }
}

TEST_F(Api, UnknownLanguageFailsEveryWindowWithoutCounting) {
    ModelDir m("hello.bin");
    set_env("TARNWICK_VAD", "0");
    // Language codes are matched by case, so "Auto" is unknown. Each window fails, decodes stays 0
    // and the error text is set, yet processing still reaches 1500 ms.
    set_env("TARNWICK_LANGUAGE", "Auto");
    ASSERT_EQ(tarnwick_start(m.path.c_str(), 0, 0), 0);
    write_all(blocks("SSS"));
    std::vector<Segment> seen;
    const Read r = wait_processed(seen, 1500);
    EXPECT_STREQ(tarnwick_last_error(), "unknown language code: Auto");
    EXPECT_EQ(r.stat("decodes"), 0);
    EXPECT_TRUE(seen.empty());
}

TEST_F(Api, RingEvictionIsCounted) {
    ModelDir m("hello.bin");
    set_env("TARNWICK_VAD", "0");
    // A 1000 ms limit gives the 336,000-sample ring shown in AudioRing.CapacityTable.
    set_env("TARNWICK_MAX_UTTERANCE_MS", "1000");  // ring of 336,000 samples
    ASSERT_EQ(tarnwick_start(m.path.c_str(), 0, 0), 0);
    const std::vector<float> big(336005, 0.0f);
    write_all(big);
    const Read r = read_now();
    // Drops are counted at write time: 336,005 - 336,000 = 5. audio_ms is 336005 / 16 = 21000
    // after integer division.
    EXPECT_EQ(r.stat("dropped_samples"), 5);
    EXPECT_EQ(r.stat("audio_ms"), 336005 / 16);
}

}  // namespace
