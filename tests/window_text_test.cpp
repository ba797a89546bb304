/*
 * Tests the text handling around a decoded transcription window: cleaning one segment's text into
 * a fixed buffer, joining kept segments with their times, sizing the encoder's audio context,
 * choosing the language passed to whisper, and replacing ill-formed UTF-8. Each test calls one
 * function directly with table rows or boundary inputs, and none loads a model.
 */
#include <gtest/gtest.h>

#include <string>

#include "utf8.h"
#include "window_transcription.h"

using namespace kws;

namespace {

// A row whose want is null must be rejected. The rows show whitespace runs becoming one space and
// being trimmed, and whole bracketed, parenthesized, starred or punctuation-only text being
// rejected, while vertical tab and form feed count as ordinary bytes.
TEST(WindowText, CleaningTable) {
    const struct {
        const char *in;
        const char *want;  // null: rejected
    } cases[] = {
        {" hello world", "hello world"},
        {" one\t\ttwo\r\n", "one two"},
        {"  [BLANK_AUDIO]", nullptr},
        {"(music)", nullptr},
        {"*laughs*", nullptr},
        {" hi [noise]", "hi [noise]"},
        {"\v[x", "\v[x"},  // vertical tab is an ordinary byte
        {" - ", nullptr},
        {"...", nullptr},
        {"\xC3\xA9!", "\xC3\xA9!"},
        {"42", "42"},
        {"a\f b", "a\f b"},
        {"\t\n\r ", nullptr},
    };
    for (const auto &c : cases) {
        char piece[SEGMENT_TEXT_SIZE];
        const bool kept = clean_segment_text(c.in, piece);
        EXPECT_EQ(kept, c.want != nullptr) << c.in;
        // The string check runs only when both sides agree the piece was kept, so a wrong row
        // fails once, on the line above.
        if (kept && c.want) EXPECT_STREQ(piece, c.want) << c.in;
    }
}

// The 3000-byte run shows the cut falls after 2047 text bytes, and the next two cases show the cut
// never splits a character or leaves a trailing space.
TEST(WindowText, CleaningCutsAt2047BytesOnACharacterBoundary) {
    char piece[SEGMENT_TEXT_SIZE];
    const std::string ascii(3000, 'a');
    ASSERT_TRUE(clean_segment_text(ascii.c_str(), piece));
    EXPECT_EQ(std::string(piece), std::string(2047, 'a'));

    // 2046 ASCII bytes then a two-byte character: the half character goes.
    const std::string split = std::string(2046, 'a') + "\xC3\xA9" + "tail";
    ASSERT_TRUE(clean_segment_text(split.c_str(), piece));
    EXPECT_EQ(std::string(piece), std::string(2046, 'a'));

    // A whitespace run at the cut leaves no trailing space.
    const std::string spaced = std::string(2046, 'a') + "   b";
    ASSERT_TRUE(clean_segment_text(spaced.c_str(), piece));
    EXPECT_EQ(std::string(piece), std::string(2046, 'a'));
}

TEST(WindowText, CollectorJoinsAndTimes) {
    // Segment times are in 10 ms steps added to the window start: 1000 + 150 * 10 = 2500 and 1000
    // + 420 * 10 = 5200.
    TextCollector c(1000);  // window starts at 1,000 ms
    ASSERT_TRUE(c.add("first", 150, 200));
    ASSERT_TRUE(c.add("third", 300, 420));
    EXPECT_STREQ(c.text, "first third");
    EXPECT_EQ(c.first_t0_ms, 2500);
    EXPECT_EQ(c.last_t1_ms, 5200);
}

TEST(WindowText, CollectorStopsAt8191Bytes) {
    TextCollector c(0);
    const std::string big(2047, 'x');
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.add(big.c_str(), i, i + 1));
    // Three 2047-byte pieces plus two joining spaces: 3 * 2047 + 2 = 6143.
    EXPECT_EQ(c.length, 6143u);
    EXPECT_FALSE(c.add(big.c_str(), 3, 4));  // 6,143 + 2,047 + 2 > 8,191
    EXPECT_EQ(c.length, 6143u);
    // A rejected add changes nothing, so the end time stays at the third piece's 3 steps, 30 ms.
    EXPECT_EQ(c.last_t1_ms, 30);
    EXPECT_TRUE(c.add(std::string(2046, 'y').c_str(), 5, 6));  // exactly 8,191
    EXPECT_EQ(c.length, 8190u);
}

// A 30 s window is clamped to a limit of 1500 but does not fill a limit of 4000, and 100 with a
// limit of 64 shows a floor that the limit does not lower.
TEST(WindowText, AudioContextSizing) {
    EXPECT_EQ(audio_ctx_for(12800, 1500), 200);
    EXPECT_EQ(audio_ctx_for(80000, 1500), 410);
    EXPECT_EQ(audio_ctx_for(480000, 1500), 1500);
    EXPECT_EQ(audio_ctx_for(480000, 4000), 1660);
    EXPECT_EQ(audio_ctx_for(12800, 64), 100);
}

TEST(WindowText, LanguageRule) {
    EXPECT_TRUE(language_is_auto(""));
    EXPECT_TRUE(language_is_auto("auto"));
    EXPECT_TRUE(language_is_auto("AUTO"));
    EXPECT_FALSE(language_is_auto("Auto"));
    EXPECT_FALSE(language_is_auto("autox"));
    EXPECT_FALSE(language_is_auto("en"));

    const struct {
        const char *configured;
        bool multilingual;
        const char *given;
    } cases[] = {
        {"", true, "auto"},      {"auto", true, "auto"}, {"AUTO", true, "auto"},
        {"", false, "en"},       {"auto", false, "en"},  {"AUTO", false, "en"},
        {"de", false, "de"},     {"de", true, "de"},     {"Auto", false, "Auto"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(whisper_language(c.configured, c.multilingual), c.given)
            << '"' << c.configured << "\" " << (c.multilingual ? "multilingual" : "English-only");
}

// A truncated character gives one U+FFFD mark, while overlong, surrogate and above-U+10FFFF
// sequences give one mark per byte.
TEST(Utf8, SanitizeReplacesIllFormedBytes) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xE2\x80\x94", "\xE2\x80\x94"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xC3", "a\xEF\xBF\xBD"},                      // truncated at the end
        {"\xE2\x80 x", "\xEF\xBF\xBD x"},                 // one truncated character, one mark
        {"\x80x", "\xEF\xBF\xBDx"},                      // stray continuation
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", std::string("\xEF\xBF\xBD") + "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xFF", "\xEF\xBF\xBD"},
    };
    for (const auto &c : cases) {
        char out[64];
        const size_t n = utf8_sanitize(c.in.data(), c.in.size(), out, sizeof out);
        EXPECT_EQ(std::string(out, n), c.want) << c.in;
    }
}

// With five bytes of room, a 4-byte result fits whole, but a 5-byte one loses its whole two-byte
// character rather than half of it.
TEST(Utf8, SanitizeStopsOnACharacterBoundaryWhenFull) {
    char out[5];
    const size_t n = utf8_sanitize("ab\xC3\xA9", 4, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "ab\xC3\xA9");
    const size_t m = utf8_sanitize("abc\xC3\xA9", 5, out, sizeof out);
    EXPECT_EQ(std::string(out, m), "abc");
}

}  // namespace
