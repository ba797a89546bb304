// The engine's start seen from inside: what a stream takes from the machine.
#include <gtest/gtest.h>

#include <string>

#include "config.h"
#include "lifecycle.h"
#include "stream_state.h"
#include "test_env.h"
#include "test_platform.h"

using namespace kws;

namespace {

// Without TARNWICK_THREADS a stream decodes with one thread per processor of
// the machine, 4 when it reports none and at most 16. The test asks the system
// for the count itself, apart from the engine's own reading.
TEST(Lifecycle, DefaultThreadCountFollowsTheMachine) {
    test_env::vars().clear();
    const std::string model = std::string(KWS_TEST_MODELS) + "/hello.bin";
    ASSERT_EQ(start_stream(model.c_str(), 0, 0, test_env::lookup), 0);
    const int32_t threads = stream().config.n_threads;
    stop_stream();
    const int32_t processors = test_platform::processor_count();
    EXPECT_GT(processors, 0);
    EXPECT_EQ(threads, default_thread_count(processors)) << processors << " processors";
}

}  // namespace
