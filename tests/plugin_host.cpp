// A host of the exit_plugin DLL. It holds a thread of the library at a hold
// point (KWS_HOLD, see src/hold_points.h), then either returns from main with
// the plugin loaded, so that the plugin reads at process exit, or unloads the
// plugin, loads it again and unloads it again, then has a third load stop the
// stream outside the loader lock.
//
//   plugin_host MODE PLUGIN MODEL
//
// MODE, and where the library's thread stands when the plugin detaches:
//   exit-stop-read   exit; the worker holds the stream mutex after a step's copy
//   exit-read        the same, and the plugin reads without a stop
//   exit-in-start    exit; a plugin thread's start holds both of the library's
//                    locks in its model load
//   exit-in-stop     exit; a plugin thread's stop holds both of the library's
//                    locks, about to end the worker
//   unload-decoding  FreeLibrary while the worker is held before a decode
//   unload-waiting   FreeLibrary while the worker waits for audio
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "hold_points.h"
#include "test_platform.h"

namespace {

struct Plugin {
    void *library = nullptr;
    int (*start)(const char *) = nullptr;
    void (*stop_at_detach)(int) = nullptr;
    void (*restart_in_thread)(const char *) = nullptr;
    void (*stop_in_thread)() = nullptr;
    void (*stop_and_read)() = nullptr;

    bool load(const char *path) {
        library = test_platform::load_library(path);
        if (!library) return false;
        const auto find = [this](const char *name) {
            return test_platform::library_function(library, name);
        };
        start = reinterpret_cast<int (*)(const char *)>(find("plugin_start"));
        stop_at_detach = reinterpret_cast<void (*)(int)>(find("plugin_stop_at_detach"));
        restart_in_thread = reinterpret_cast<void (*)(const char *)>(find("plugin_restart_in_thread"));
        stop_in_thread = reinterpret_cast<void (*)()>(find("plugin_stop_in_thread"));
        stop_and_read = reinterpret_cast<void (*)()>(find("plugin_stop_and_read"));
        return start && stop_at_detach && restart_in_thread && stop_in_thread && stop_and_read;
    }
};

// The hold points' events, as the held thread names them.
class Holds {
public:
    // `spec` as KWS_HOLD takes it.
    explicit Holds(const char *spec) { test_platform::set_env("KWS_HOLD", spec); }

    // Waits until a thread arrives at `point` for the `n`-th time; false
    // after a minute. `passing`: the thread goes on at once, its arrival
    // only announced.
    static bool wait_held(const char *point, long n, bool passing = false) {
        if (passing) release(point, n);
        const HANDLE held = event_for(point, n, L"held");
        const bool arrived = WaitForSingleObject(held, 60000) == WAIT_OBJECT_0;
        CloseHandle(held);
        if (!arrived) std::fprintf(stderr, "plugin_host: nothing arrived at %s %ld\n", point, n);
        return arrived;
    }

    // Lets the thread held there go on. The event stays open to the
    // process's end, so that a thread yet to arrive still finds it set.
    static void release(const char *point, long n) { SetEvent(event_for(point, n, L"release")); }

private:
    static HANDLE event_for(const char *point, long n, const wchar_t *what) {
        return CreateEventW(nullptr, TRUE, FALSE,
                            kws::hold_event_name(point, n, what, GetCurrentProcessId()).c_str());
    }
};

void say(const char *text) {
    std::printf("plugin_host: %s\n", text);
    std::fflush(stdout);
}

// Returns from main with the plugin loaded and a library thread held. The
// process's other threads are then waiting or working, none starting or
// ending: Wine cannot end a process while one of its threads is between its
// creation and its first instruction, or in the midst of its end.
int exit_with(const char *mode, Plugin &plugin, const char *model) {
    if (!std::strcmp(mode, "exit-stop-read") || !std::strcmp(mode, "exit-read")) {
        // The third step block: one partial has been committed by then.
        Holds holds("step_copy:3");
        plugin.stop_at_detach(!std::strcmp(mode, "exit-stop-read"));
        if (plugin.start(model) != 0 || !holds.wait_held("step_copy", 3)) return 1;
    } else if (!std::strcmp(mode, "exit-in-start")) {
        // The restart's stop ends the first stream, flushing it, and its
        // model load holds.
        Holds holds("model_load:2");
        if (plugin.start(model) != 0) return 1;
        plugin.restart_in_thread(model);
        if (!holds.wait_held("model_load", 2)) return 1;
    } else if (!std::strcmp(mode, "exit-in-stop")) {
        // The stop comes once the worker has committed a partial.
        Holds holds("step_copy:3;stop:1");
        if (plugin.start(model) != 0 || !holds.wait_held("step_copy", 3, true)) return 1;
        plugin.stop_in_thread();
        if (!holds.wait_held("stop", 1)) return 1;
    } else {
        return 2;
    }
    say("returns from main with a library thread held");
    return 0;
}

// Two rounds of load, stream, unload, then a third load whose stop, outside
// the loader lock, ends the parked worker and flushes its utterance, so that
// the process ends with no thread of the library left. Decodes count over
// the process: a round's stream decodes at its 2nd, 3rd and 4th step
// blocks, and the next start's stop flushes the open utterance with one more.
int unload_twice(const char *mode, const char *plugin_path, const char *model) {
    const bool decoding = !std::strcmp(mode, "unload-decoding");
    if (!decoding && std::strcmp(mode, "unload-waiting") != 0) return 2;
    // Decoding: held at a round's second decode, after its first partial.
    // Waiting: past a round's last decode, the worker waits for audio.
    const long arrivals[2] = {decoding ? 2 : 3, decoding ? 5 : 7};
    Holds holds(decoding ? "decode:2,5" : "decode:3,7");
    for (long arrival : arrivals) {
        Plugin plugin;
        if (!plugin.load(plugin_path) || plugin.start(model) != 0 ||
            !holds.wait_held("decode", arrival, !decoding))
            return 1;
        // The announced worker finishes its last decode (tens of
        // milliseconds) and waits for audio. Should it still be decoding
        // under a loaded machine, the stop takes the same path.
        if (!decoding) std::this_thread::sleep_for(std::chrono::seconds(1));
        test_platform::unload_library(plugin.library);
        say("FreeLibrary returned");
        holds.release("decode", arrival);
    }
    Plugin plugin;
    if (!plugin.load(plugin_path)) return 1;
    plugin.stop_and_read();
    test_platform::unload_library(plugin.library);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: plugin_host MODE PLUGIN MODEL\n");
        return 2;
    }
    const char *mode = argv[1];
    if (!std::strncmp(mode, "unload-", 7)) return unload_twice(mode, argv[2], argv[3]);
    Plugin plugin;
    if (!plugin.load(argv[2])) {
        std::fprintf(stderr, "plugin_host: cannot load the plugin %s\n", argv[2]);
        return 1;
    }
    return exit_with(mode, plugin, argv[3]);
}
