/*
 * Unit tests of the last-error store: printf-style formatting, the cut at 1,023 bytes, a snapshot
 * call that hands back the same buffer each time, and a log sink that passes only some levels on
 * to stderr.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "last_error.h"
#include "test_platform.h"

using namespace kws;

namespace {

// Reads the message into a buffer of LAST_ERROR_SIZE bytes, the size that copy_last_error is
// given.
std::string current() {
    char text[LAST_ERROR_SIZE];
    copy_last_error(text);
    return text;
}

TEST(LastError, FormatsAndCutsAt1023Bytes) {
    set_error("unknown language code: %s", "xx");
    EXPECT_EQ(current(), "unknown language code: xx");
    const std::string path(2000, 'p');
    set_error("failed to load whisper model: %s", path.c_str());
    // The 30-byte prefix plus 2,000 'p' bytes is kept only up to its first 1,023 bytes.
    const std::string want = ("failed to load whisper model: " + path).substr(0, 1023);
    EXPECT_EQ(current(), want);
    set_error("whisper_full failed with code %d", -7);
    EXPECT_EQ(current(), "whisper_full failed with code -7");
}

TEST(LastError, SnapshotIsPerThreadAndStable) {
    set_error("%s", "first");
    const char *a = last_error_snapshot();
    set_error("%s", "second");
    const char *b = last_error_snapshot();
    // Both calls return one pointer, so a snapshot taken earlier now reads the later message.
    EXPECT_EQ(a, b);
    EXPECT_STREQ(b, "second");
}

TEST(LastError, QuietSinkPassesOnlyErrorsAndContinuations) {
    const std::string printed = test_platform::stderr_of([] {
        for (int level = 0; level <= 6; ++level) {
            const std::string line = "level " + std::to_string(level) + "\n";
            quiet_log_callback(level, line.c_str(), nullptr);
        }
    });
    // Levels 0 to 3 print nothing; levels 4, 5 and 6 print their line unchanged.
    EXPECT_EQ(printed, "level 4\nlevel 5\nlevel 6\n");
}

}  // namespace
