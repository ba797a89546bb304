// A plugin DLL that streams through the library, linked against its import
// library (the build with the hold points). Its global object reads the
// stream, after a stop or without one, from the plugin's detach: as the
// process exits, after Windows has ended every other thread, or as its host
// unloads it with FreeLibrary, under the loader lock with every thread alive.
#include <cstdio>
#include <thread>
#include <vector>

#include "tarnwick.h"
#include "tone.h"

namespace {

struct ReadAtDetach {
    bool stop_first = true;

    ~ReadAtDetach() {
        if (stop_first) {
            tarnwick_stop();
            const float second[16000] = {};
            std::printf("exit_plugin: stop returned, a write after it gives %d\n",
                        tarnwick_write(second, 16000));
        }
        char *text = tarnwick_read();
        std::printf("exit_plugin: read: %s\n", text ? text : "null");
        std::fflush(stdout);
        tarnwick_free_string(text);
    }
};

ReadAtDetach read_at_detach;

void fail(const char *what) {
    std::fprintf(stderr, "exit_plugin: %s failed: %s\n", what, tarnwick_last_error());
}

}  // namespace

// Starts a stream on `model_path` and writes two seconds of a 440 Hz tone;
// 0, or -1 when the library refused.
extern "C" __declspec(dllexport) int plugin_start(const char *model_path) {
    if (tarnwick_start(model_path, 0, 0) != 0) {
        fail("start");
        return -1;
    }
    const std::vector<float> tone = test_tone::tone_440(2);
    const int n = static_cast<int>(tone.size());
    if (tarnwick_write(tone.data(), n) != n) {
        fail("write");
        return -1;
    }
    return 0;
}

// Whether the detach stops before it reads.
extern "C" __declspec(dllexport) void plugin_stop_at_detach(int stop_first) {
    read_at_detach.stop_first = stop_first != 0;
}

// Starts a stream again, or stops it, on a thread of the plugin's own that
// the host does not wait for.
extern "C" __declspec(dllexport) void plugin_restart_in_thread(const char *model_path) {
    static char path[4096];
    std::snprintf(path, sizeof path, "%s", model_path);
    std::thread([] {
        if (tarnwick_start(path, 0, 0) != 0) fail("start on the plugin's thread");
    }).detach();
}

// Stops the stream and reads it, on the host's thread, outside the loader lock.
extern "C" __declspec(dllexport) void plugin_stop_and_read() {
    tarnwick_stop();
    char *text = tarnwick_read();
    std::printf("exit_plugin: a stop outside the loader lock reads: %s\n", text ? text : "null");
    std::fflush(stdout);
    tarnwick_free_string(text);
}

extern "C" __declspec(dllexport) void plugin_stop_in_thread() {
    std::thread([] { tarnwick_stop(); }).detach();
}
