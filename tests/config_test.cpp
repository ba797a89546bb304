/*
 * Checks how the stream's settings are derived. Step and window arguments are clamped, and
 * variables are read through test_env::lookup with a processor count passed in, so defaults and
 * rejected values can be pinned without the real environment or machine. The tests also cover the
 * thread default, reading numbers with '.' under a decimal-comma locale, flag variables, and how
 * the path of the speech-gate model is built. Tests that set variables use the shared
 * test_env::vars() map and clear it when done, so a later test does not see them.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "platform.h"
#include "test_env.h"
#include "test_platform.h"

using namespace kws;

namespace {

// One row per call of clamp_timing: the step and window passed in, then the step, window and
// maximum utterance expected back, all in milliseconds.
struct ClampCase {
    int32_t step, length, want_step, want_length, want_max;
};

// Rows worth tracing: {0,0} gives step 500 and window 5000. {600,300} raises the window to the
// step, 600, and the maximum utterance to 2000. {15000,0} cuts the step to 10000 but takes the
// window, 15000, from the step as given. {40000,-1} caps the window at 30000.
TEST(Config, ArgumentClampTable) {
    const ClampCase cases[] = {
        {0, 0, 500, 5000, 5000},         {-7, 0, 500, 5000, 5000},
        {1, 0, 1, 5000, 5000},           {0, 700, 500, 700, 2000},
        {500, 1000, 500, 1000, 2000},    {500, 3000, 500, 3000, 3000},
        {500, 60000, 500, 30000, 30000}, {600, 300, 600, 600, 2000},
        {8000, 0, 8000, 8000, 8000},     {15000, 0, 10000, 15000, 15000},
        {15000, 2000, 10000, 15000, 15000}, {40000, -1, 10000, 30000, 30000},
    };
    // Each message names the row's arguments, so a failure shows which pair was wrong.
    for (const auto &c : cases) {
        const TimingConfig t = clamp_timing(c.step, c.length);
        EXPECT_EQ(t.step_ms, c.want_step) << c.step << "," << c.length;
        EXPECT_EQ(t.length_ms, c.want_length) << c.step << "," << c.length;
        EXPECT_EQ(t.max_utterance_ms, c.want_max) << c.step << "," << c.length;
    }
}

// Zero step and window and 8 processors. With no variables set, the threads come from that count
// and every other field is at its default.
TEST(Config, DefaultsWithoutEnvironment) {
    test_env::vars().clear();
    const StreamConfig c = load_configuration(0, 0, test_env::lookup, 8);
    EXPECT_EQ(c.max_tokens, 256);
    EXPECT_EQ(c.n_threads, 8);
    EXPECT_STREQ(c.language, "auto");
    EXPECT_EQ(c.vad_threshold, 0.5f);
    EXPECT_EQ(c.energy_threshold, 0.008f);
    EXPECT_EQ(c.vad_pad_ms, 100);
}

// A count of -3 gives 4, as 0 and every negative count do.
TEST(Config, ThreadDefaultFromProcessorCount) {
    EXPECT_EQ(default_thread_count(-3), 4);
    // The processor count as Windows reports it (GetSystemInfo's unsigned
    // dwNumberOfProcessors), taken as a signed 32-bit number.
    const struct {
        // What the system reports, before the cast below.
        uint32_t reported;
        // Threads expected: counts from 1 to 16 as they are, larger ones capped at 16.
        int32_t want;
    } cases[] = {{0, 4},           {1, 1},           {2, 2},         {15, 15},
                 {16, 16},         {17, 16},         {32, 16},       {0x7FFFFFFF, 16},
                 {0x80000000, 4},  {0xFFFFFFFE, 4},  {0xFFFFFFFF, 4}};
    // Casting 0x80000000 and above to int32_t wraps them to negative numbers, so these rows fall
    // under the same rule as 0 and give 4.
    for (const auto &c : cases)
        EXPECT_EQ(default_thread_count(static_cast<int32_t>(c.reported)), c.want) << c.reported;
}

// One variable set alone, with the value it is given and the result expected.
struct VarCase {
    const char *name;
    const char *value;
    // Field read back after loading, as text.
    std::string want;
};

// The shortest text that reads back as `x`, with '.' whatever the locale.
std::string shortest(float x) {
    // 32 bytes is more than enough for any float's shortest form.
    char text[32];
    // to_chars writes no terminator; the string is built from the start of the buffer to the end
    // pointer it returns.
    return std::string(text, std::to_chars(text, text + sizeof text, x).ptr);
}

// Reads the field a variable sets, as text. Any other name gives "?", so a misspelt row fails its
// comparison instead of passing.
std::string field(const StreamConfig &c, const std::string &name) {
    if (name == "TARNWICK_MAX_UTTERANCE_MS") return std::to_string(c.max_utterance_ms);
    if (name == "TARNWICK_MAX_TOKENS") return std::to_string(c.max_tokens);
    if (name == "TARNWICK_THREADS") return std::to_string(c.n_threads);
    if (name == "TARNWICK_LANGUAGE") return c.language;
    if (name == "TARNWICK_VAD_THRESHOLD") return shortest(c.vad_threshold);
    if (name == "TARNWICK_ENERGY_THRESHOLD") return shortest(c.energy_threshold);
    if (name == "TARNWICK_VAD_PAD_MS") return std::to_string(c.vad_pad_ms);
    return "?";
}

// Window 30,000 ms derives a maximum utterance of 30,000; 6 processors.
void expect_variables(const std::vector<VarCase> &cases) {
    for (const auto &c : cases) {
        // The whole map is replaced, so each row sees only its own variable.
        test_env::vars() = {{c.name, c.value}};
        // Step 500, window 30000 and 6 processors are the base that the rows' expected defaults
        // come from.
        const StreamConfig cfg = load_configuration(500, 30000, test_env::lookup, 6);
        EXPECT_EQ(field(cfg, c.name), c.want) << c.name << "=" << c.value;
    }
    test_env::vars().clear();
}

// '.' is the decimal point of both thresholds, whatever the host's locale.
const std::vector<VarCase> threshold_cases = {
    {"TARNWICK_VAD_THRESHOLD", "nope", "0"},
    {"TARNWICK_VAD_THRESHOLD", "1.5", "1.5"},
    {"TARNWICK_VAD_THRESHOLD", "0,5", "0"},
    {"TARNWICK_ENERGY_THRESHOLD", "-0.25", "-0.25"},
    {"TARNWICK_ENERGY_THRESHOLD", " 2.5e-3 or so", "0.0025"},
};

// Text that does not parse reads as 0, so it stays only where 0 is in range. "none" gives a pad of
// 0, but "x" gives 256 tokens because 0 tokens is rejected. " 1500ms" reads as 1500: the leading
// blank is skipped and the text after the number is ignored. A 40-byte language keeps 31 bytes.
TEST(Config, VariableTable) {
    expect_variables({
        {"TARNWICK_MAX_UTTERANCE_MS", "1000", "1000"},
        {"TARNWICK_MAX_UTTERANCE_MS", "30000", "30000"},
        {"TARNWICK_MAX_UTTERANCE_MS", "999", "30000"},
        {"TARNWICK_MAX_UTTERANCE_MS", "30001", "30000"},
        {"TARNWICK_MAX_UTTERANCE_MS", "-5", "30000"},
        {"TARNWICK_MAX_UTTERANCE_MS", "-2147483648", "30000"},
        {"TARNWICK_MAX_UTTERANCE_MS", "abc", "30000"},
        {"TARNWICK_MAX_UTTERANCE_MS", " 1500ms", "1500"},
        {"TARNWICK_MAX_TOKENS", "0", "256"},
        {"TARNWICK_MAX_TOKENS", "-3", "256"},
        {"TARNWICK_MAX_TOKENS", "x", "256"},
        {"TARNWICK_MAX_TOKENS", "32", "32"},
        {"TARNWICK_THREADS", "64", "64"},
        {"TARNWICK_THREADS", "0", "6"},
        {"TARNWICK_LANGUAGE", "", "auto"},
        {"TARNWICK_LANGUAGE", "de", "de"},
        {"TARNWICK_LANGUAGE", "0123456789012345678901234567890123456789",
         "0123456789012345678901234567890"},
        {"TARNWICK_VAD_PAD_MS", "none", "0"},
        {"TARNWICK_VAD_PAD_MS", "-1", "100"},
        {"TARNWICK_VAD_PAD_MS", "2001", "100"},
        {"TARNWICK_VAD_PAD_MS", "2000", "2000"},
    });
    // Run here under the default locale; the fixture below runs the same rows under a comma
    // locale.
    expect_variables(threshold_cases);
}

// Tests in a locale whose decimal point is a comma, as a host may set one.
class DecimalCommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        // The test is skipped, not failed, when the host has no such locale.
        if (!test_platform::set_decimal_comma_locale())
            GTEST_SKIP() << "no decimal-comma locale here (on Linux the build makes de_DE.UTF-8 "
                            "with localedef when Debian's locale sources are installed)";
    }
    // Puts back the "C" locale, so later tests do not read numbers under the comma locale.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

// Same expected text as under the "C" locale: "0,5" still reads as 0.
TEST_F(DecimalCommaLocale, ThresholdRows) { expect_variables(threshold_cases); }

// Blanks, signs, exponents, hexadecimal, infinities, NaNs, trailing text,
// overflow and underflow.
const char *const number_texts[] = {
    "0.5", " \t\n+1.5e1x", "-.25", "1e", "1e+", "0x1p-1", "0X.8P1", "0x", "inf", "-Infinity",
    "nan", "nan(7)", "1e999", "-1e999", "1e-999", "1,5", ".", "", "x1",
};

// Compares bit patterns, so NaN results can match (NaN never equals itself under ==) and -0 is
// told apart from +0.
uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Each text reads as this runtime's atof reads it in the "C" locale.
TEST_F(DecimalCommaLocale, NumbersReadAsInTheCLocale) {
    // Results are collected while the comma locale is active. The locale then changes to "C"
    // before std::atof runs, because atof follows the current locale.
    std::vector<uint64_t> got;
    for (const char *text : number_texts) got.push_back(bits(c_locale_atof(text)));
    std::setlocale(LC_ALL, "C");
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], bits(std::atof(number_texts[i]))) << '"' << number_texts[i] << '"';
}

// 30 ASCII bytes and a 2-byte character make 32 bytes; the field keeps 31, ending on the first
// byte of the character.
TEST(Config, LanguageCutInsideMultiByteCharacter) {
    // 30 ASCII bytes and an e-acute: the field keeps 31 bytes, half the character.
    test_env::vars() = {{"TARNWICK_LANGUAGE", std::string(30, 'a') + "\xC3\xA9"}};
    const StreamConfig c = load_configuration(0, 0, test_env::lookup, 1);
    EXPECT_EQ(std::string(c.language), std::string(30, 'a') + "\xC3");
    test_env::vars().clear();
}

// Only the first character counts: "0ff" is true, "off" is false. An empty value and an unset
// variable are both false.
TEST(Config, FlagVariablesLookAtTheFirstCharacter) {
    const struct {
        const char *value;
        bool zero;
    } cases[] = {{"0", true}, {"00", true}, {"0ff", true}, {"off", false},
                 {"false", false}, {"1", false}, {"", false}};
    for (const auto &c : cases) {
        test_env::vars() = {{"TARNWICK_VAD", c.value}};
        EXPECT_EQ(env_starts_with(test_env::lookup, "TARNWICK_VAD", '0'), c.zero) << c.value;
    }
    test_env::vars().clear();
    EXPECT_FALSE(env_starts_with(test_env::lookup, "TARNWICK_VAD", '0'));
}

// The text after the last separator, '/' or '\\' (whichever comes later), is replaced by the fixed
// model name. With no separator, the result is the name alone. "%s" in the directory is copied as
// plain text.
TEST(Config, SileroPathRule) {
    test_env::vars().clear();
    const struct {
        const char *model;
        const char *want;
    } cases[] = {
        {"models/base.bin", "models/ggml-silero-v6.2.0.bin"},
        {"C:\\m\\base.bin", "C:\\m\\ggml-silero-v6.2.0.bin"},
        {"a\\b/base.bin", "a\\b/ggml-silero-v6.2.0.bin"},
        {"a/b\\base.bin", "a/b\\ggml-silero-v6.2.0.bin"},
        {"base.bin", "ggml-silero-v6.2.0.bin"},
        {"/base.bin", "/ggml-silero-v6.2.0.bin"},
        {"dir%s/base.bin", "dir%s/ggml-silero-v6.2.0.bin"},
    };
    for (const auto &c : cases) {
        char *path = resolve_vad_model_path(c.model, test_env::lookup);
        EXPECT_STREQ(path, c.want) << c.model;
        std::free(path);
    }
}

// Paths are cut to 2047 bytes. A 2025-byte directory plus the 22-byte name fits exactly. At 2030,
// 17 bytes of the name remain. At 2047 or more, the path is the directory alone, cut to 2047.
TEST(Config, SileroPathCutsLongDirectories) {
    test_env::vars().clear();
    const std::string name = "ggml-silero-v6.2.0.bin";
    const struct {
        size_t dir_len;  // including the separator
        size_t name_kept;
    } cases[] = {{2025, 22}, {2030, 17}, {2047, 0}, {3000, 0}};
    for (const auto &c : cases) {
        const std::string dir = std::string(c.dir_len - 1, 'd') + "/";
        char *path = resolve_vad_model_path((dir + "m.bin").c_str(), test_env::lookup);
        // The directory is cut first, then the name is added and the whole is cut again, to allow
        // for directories longer than the limit.
        const std::string want = dir.substr(0, 2047) + name.substr(0, c.name_kept);
        EXPECT_EQ(std::string(path), want.substr(0, 2047)) << c.dir_len;
        std::free(path);
    }
}

// A non-empty TARNWICK_VAD_MODEL is used as given. An empty one falls back to the path built from
// the model's directory.
TEST(Config, SileroPathFromVariableIsTakenWhole) {
    test_env::vars() = {{"TARNWICK_VAD_MODEL", "elsewhere/vad.bin"}};
    char *path = resolve_vad_model_path("models/base.bin", test_env::lookup);
    EXPECT_STREQ(path, "elsewhere/vad.bin");
    std::free(path);
    test_env::vars() = {{"TARNWICK_VAD_MODEL", ""}};
    path = resolve_vad_model_path("models/base.bin", test_env::lookup);
    EXPECT_STREQ(path, "models/ggml-silero-v6.2.0.bin");
    std::free(path);
    test_env::vars().clear();
}

}  // namespace
