// A host that loads the library at run time and calls it from threads of its
// own, which then end while the process goes on.
//
//   thread_end_host LIBRARY --unload-after-failed-start MODEL
//       A thread's start fails (MODEL does not exist), so nothing keeps the
//       library loaded; the main thread unloads it while that thread lives,
//       then lets the thread end and joins it.
//   thread_end_host LIBRARY --streams MODEL
//       Two threads in turn start a stream, write a second of audio, stop,
//       read and end.
//
// Any access violation ends the process at once with exit code 3: Wine's
// loader catches an exception raised in a thread's exit callback, and the
// process may then hang instead of reporting it.
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "tarnwick_functions.h"
#include "test_platform.h"
#include "tone.h"

namespace {

LONG CALLBACK end_at_access_violation(EXCEPTION_POINTERS *exception) {
    const EXCEPTION_RECORD &record = *exception->ExceptionRecord;
    if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
        std::fprintf(stderr, "thread_end_host: access violation at %p on address %p\n",
                     record.ExceptionAddress,
                     reinterpret_cast<void *>(record.ExceptionInformation[1]));
        TerminateProcess(GetCurrentProcess(), 3);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

using Library = test_tarnwick::Functions;

// The thread's start fails; the library is unloaded while the thread still
// lives, and the thread ends after that.
int unload_after_failed_start(void *library, const char *library_path, const Library &f,
                              const char *model) {
    std::promise<std::string> failed;
    std::promise<void> unloaded;
    std::thread host_thread([&] {
        const int rc = f.start(model, 0, 0);
        failed.set_value(rc == -1 ? f.last_error() : "the start succeeded");
        unloaded.get_future().wait();
    });
    const std::string error = failed.get_future().get();
    test_platform::unload_library(library);
    int rc = 0;
    const std::string expected = std::string("failed to load whisper model: ") + model;
    if (error != expected) {
        std::fprintf(stderr, "thread_end_host: the start gave \"%s\"\n", error.c_str());
        rc = 1;
    }
    if (test_platform::library_loaded(library_path)) {
        std::fprintf(stderr, "thread_end_host: the library stayed loaded after a failed start\n");
        rc = 1;
    }
    unloaded.set_value();
    host_thread.join();
    if (rc == 0) std::printf("thread_end_host: the thread ended after the library was unloaded\n");
    return rc;
}

// One host thread's stream, start to read; an empty text when all went well.
std::string stream_once(const Library &f, const char *model) {
    if (f.start(model, 0, 0) != 0) return std::string("start failed: ") + f.last_error();
    const std::vector<float> tone = test_tone::tone_440(1);
    if (f.write(tone.data(), static_cast<int>(tone.size())) != static_cast<int>(tone.size()))
        return std::string("write failed: ") + f.last_error();
    f.stop();
    char *text = f.read();
    const bool document = text && std::strncmp(text, "{\"count\":", 9) == 0;
    const std::string read = text ? text : "null";
    f.free_string(text);
    return document ? std::string() : "the read returned " + read;
}

int streams(const Library &f, const char *model) {
    for (int i = 0; i < 2; ++i) {
        std::string failure;
        std::thread host_thread([&] { failure = stream_once(f, model); });
        host_thread.join();
        if (!failure.empty()) {
            std::fprintf(stderr, "thread_end_host: thread %d: %s\n", i, failure.c_str());
            return 1;
        }
    }
    std::printf("thread_end_host: two threads streamed and ended\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: thread_end_host LIBRARY --unload-after-failed-start|--streams MODEL\n");
        return 2;
    }
    AddVectoredExceptionHandler(1, end_at_access_violation);
    const char *library_path = argv[1];
    void *library = test_platform::load_library(library_path);
    Library f{};
    if (!library || !test_tarnwick::find_functions(library, f)) {
        std::fprintf(stderr, "thread_end_host: cannot load the tarnwick_ functions of %s\n",
                     library_path);
        return 1;
    }
    if (std::strcmp(argv[2], "--unload-after-failed-start") == 0)
        return unload_after_failed_start(library, library_path, f, argv[3]);
    if (std::strcmp(argv[2], "--streams") == 0) return streams(f, argv[3]);
    std::fprintf(stderr, "thread_end_host: unknown scenario %s\n", argv[2]);
    return 2;
}
