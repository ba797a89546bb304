// A plugin DLL that streams through the library, linked against its import
// library. The host loads the plugin, has it start a stream and returns from
// main without unloading it: the plugin's global object then stops the
// stream and reads it as the process exits, from the plugin's detach, after
// Windows has ended every other thread, the library's worker included.
#include <cstdio>
#include <vector>

#include "tarnwick.h"
#include "tone.h"

namespace {

struct StopAtExit {
    ~StopAtExit() {
        tarnwick_stop();
        char *text = tarnwick_read();
        std::printf("exit_plugin: read after stop: %s\n", text ? text : "null");
        std::fflush(stdout);
        tarnwick_free_string(text);
    }
};

StopAtExit stop_at_exit;

}  // namespace

// Starts a stream on `model_path` and writes two seconds of a 440 Hz tone;
// 0, or -1 when the library refused.
extern "C" __declspec(dllexport) int plugin_start(const char *model_path) {
    if (tarnwick_start(model_path, 0, 0) != 0) {
        std::fprintf(stderr, "exit_plugin: start failed: %s\n", tarnwick_last_error());
        return -1;
    }
    const std::vector<float> tone = test_tone::tone_440(2);
    const int n = static_cast<int>(tone.size());
    if (tarnwick_write(tone.data(), n) != n) {
        std::fprintf(stderr, "exit_plugin: write failed: %s\n", tarnwick_last_error());
        return -1;
    }
    return 0;
}
