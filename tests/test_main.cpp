// The test programs' main. GoogleTest's own prints a line at every start, and
// every death test case starts its program again, so a sweep's output would
// bury the one message that says why a case failed.
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
