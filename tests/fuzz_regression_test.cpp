// Cases that fuzz_api and fuzz_text (tests/fuzz/) once broke, through the
// public interface.
#include <cstring>
#include <string>

#include "api_support.h"

using namespace api;

namespace {

class FuzzRegression : public ::testing::Test {
protected:
    void SetUp() override { clear_environment(); }
    void TearDown() override { tarnwick_stop(); }
};

// A model path is any byte string; the error that quotes it stays UTF-8.
TEST_F(FuzzRegression, LastErrorOfAnIllFormedModelPathIsUtf8) {
    const char *path = "/nonexistent-kws-test/a\xFF" "b\xC3" ".bin\xFC\xCF\x8F";
    EXPECT_EQ(tarnwick_start(path, 0, 0), -1);
    EXPECT_STREQ(tarnwick_last_error(),
                 "failed to load whisper model: /nonexistent-kws-test/a\xEF\xBF\xBD"
                 "b\xEF\xBF\xBD.bin\xEF\xBF\xBD\xCF\x8F");
}

// The cut at 1,023 bytes leaves no half character behind.
TEST_F(FuzzRegression, LastErrorCutKeepsWholeCharacters) {
    std::string path = "/nonexistent-kws-test/";
    for (int i = 0; i < 600; ++i) path += "\xC3\xA9";
    EXPECT_EQ(tarnwick_start(path.c_str(), 0, 0), -1);
    // 52 ASCII bytes, then 485 whole characters of two bytes fit in 1,023.
    const std::string message = "failed to load whisper model: " + path;
    EXPECT_EQ(std::string(tarnwick_last_error()), message.substr(0, 1022));
}

}  // namespace
