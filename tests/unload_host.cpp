// A host that loads the library at run time, starts a stream, writes audio and
// unloads the library without stopping, as a plugin host disabling a plugin
// does. The worker thread still runs the library's code, so the process must
// live on with the library kept in memory, and end normally with the stream
// still running. With --keep it skips the unload: a host that simply returns
// from main while the worker decodes.
//
//   unload_host LIBRARY MODEL [--keep]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "tarnwick_functions.h"
#include "test_platform.h"
#include "tone.h"

int main(int argc, char **argv) {
    const bool keep = argc == 4 && std::strcmp(argv[3], "--keep") == 0;
    if (argc != 3 && !keep) {
        std::fprintf(stderr, "usage: unload_host LIBRARY MODEL [--keep]\n");
        return 2;
    }
    const char *library_path = argv[1];
    void *library = test_platform::load_library(library_path);
    if (!library) {
        std::fprintf(stderr, "unload_host: cannot load %s\n", library_path);
        return 1;
    }
    test_tarnwick::Functions lib;
    if (!test_tarnwick::find_functions(library, lib)) {
        std::fprintf(stderr, "unload_host: %s lacks the tarnwick_ functions\n", library_path);
        return 1;
    }
    if (lib.start(argv[2], 0, 0) != 0) {
        std::fprintf(stderr, "unload_host: start failed: %s\n", lib.last_error());
        return 1;
    }
    // Thirty seconds of the tone: the worker is still decoding it when the
    // host goes.
    const std::vector<float> tone = test_tone::tone_440(30);
    if (lib.write(tone.data(), static_cast<int>(tone.size())) != static_cast<int>(tone.size())) {
        std::fprintf(stderr, "unload_host: write failed: %s\n", lib.last_error());
        return 1;
    }
    if (!keep) test_platform::unload_library(library);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (keep) {
        std::printf("unload_host: ends with a stream running\n");
        return 0;
    }
    if (!test_platform::library_loaded(library_path)) {
        std::fprintf(stderr, "unload_host: the library was unmapped while its stream runs\n");
        return 1;
    }
    std::printf("unload_host: alive a second after unloading the library with a stream running\n");
    return 0;
}
