// Hosts that end the way C and C++ programs usually do, one way per run, each
// in a process of its own. Built twice: linked against the library, and
// loading it at run time (EXIT_HOST_LOADS_LIBRARY), so that a host's exit
// handler can be registered before the library is there.
//
//   exit_host MODE MODEL [LIBRARY]
//
// Modes (the cleanup stops the stream, reads, and prints "exit_host: read "
// and the document):
//   global-destructor    a global object's destructor is the cleanup
//   atexit-before-start  atexit(cleanup) after the load, before the first start
//   atexit-after-start   atexit(cleanup) after the start
//   atexit-before-load   atexit(cleanup) before the library is loaded
//   start-after-exit     an exit handler registered before the load starts a
//                        stream and writes, then prints both results
//   sigint-MS            a SIGINT handler calls exit(0); SIGINT comes MS
//                        milliseconds into a tight loop of 160-sample writes
//   sigint-cleanup-MS    the same, with atexit(cleanup) after the start
//   fork-child-exits     forks with the worker decoding; the child exits at
//                        once, the parent waits for it, then stops and reads
//   leave-after-MS       writes 10 s, returns MS milliseconds later without a
//                        stop, printing the wall clock in ms as it returns:
//                        how long the exit takes with a decode in flight
// global-destructor and the atexit modes leave an utterance open at exit.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if !defined(EXIT_HOST_LOADS_LIBRARY)
#  include "tarnwick.h"
#endif
#include "tarnwick_functions.h"
#include "test_platform.h"
#include "tone.h"

#if !defined(_WIN32)
#  include <pthread.h>
#  include <sys/wait.h>
#  include <unistd.h>
#endif

#if defined(__SANITIZE_THREAD__)
// Exiting from a signal handler is what the sigint modes do on purpose, as
// many hosts do: not a finding of ThreadSanitizer's here.
extern "C" const char *__tsan_default_options() { return "report_signal_unsafe=0"; }
#endif

namespace {

test_tarnwick::Functions lib;

void load(const char *path) {
#if defined(EXIT_HOST_LOADS_LIBRARY)
    void *handle = test_platform::load_library(path);
    if (!handle || !test_tarnwick::find_functions(handle, lib)) {
        std::fprintf(stderr, "exit_host: cannot load the tarnwick_ functions from %s\n", path);
        std::exit(3);
    }
#else
    (void)path;
    lib = {tarnwick_start, tarnwick_stop, tarnwick_write, tarnwick_read, tarnwick_last_error,
           tarnwick_free_string};
#endif
}

void cleanup() {
    lib.stop();
    char *document = lib.read();
    std::printf("exit_host: read %s\n", document ? document : "(null)");
    std::fflush(stdout);
    lib.free_string(document);
}

struct Service {
    bool armed = false;
    ~Service() {
        if (armed) cleanup();
    }
};
Service service;

void start_or_fail(const char *model) {
    if (lib.start(model, 0, 0) != 0) {
        std::fprintf(stderr, "exit_host: start failed: %s\n", lib.last_error());
        std::exit(3);
    }
}

// Two seconds of tone (the speech gate is off), then reads until the first
// partial shows the utterance open.
void open_an_utterance() {
    const std::vector<float> audio = test_tone::tone_440(2);
    if (lib.write(audio.data(), static_cast<int>(audio.size())) != static_cast<int>(audio.size())) {
        std::fprintf(stderr, "exit_host: write failed: %s\n", lib.last_error());
        std::exit(3);
    }
    for (int i = 0; i < 6000; ++i) {
        char *document = lib.read();
        const bool partial = document && std::strstr(document, "\"final\":false");
        lib.free_string(document);
        if (partial) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "exit_host: no partial within a minute\n");
    std::exit(3);
}

const char *model_path = nullptr;

void start_after_exit() {
    const int started = lib.start(model_path, 0, 0);
    const std::string error = lib.last_error();
    const float samples[160] = {};
    const int written = lib.write(samples, 160);
    std::printf("exit_host: start %d (%s), write %d\n", started, error.c_str(), written);
    std::fflush(stdout);
    cleanup();
}

#if !defined(_WIN32)
// Ctrl-C as many programs handle it: exit from the signal handler, on
// whatever the main thread was doing.
[[noreturn]] void interrupted(int) { std::exit(0); }

[[noreturn]] void write_until_interrupted(int delay_ms, bool with_cleanup) {
    struct sigaction action {};
    action.sa_handler = interrupted;
    sigaction(SIGINT, &action, nullptr);
    start_or_fail(model_path);
    if (with_cleanup) std::atexit(cleanup);
    const pthread_t main_thread = pthread_self();
    // The signal comes only once the thread is detached, so that the exit
    // never finds it joinable.
    static std::atomic<bool> detached{false};
    std::thread([main_thread, delay_ms] {
        while (!detached.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        pthread_kill(main_thread, SIGINT);
    }).detach();
    detached.store(true);
    const std::vector<float> tone = test_tone::tone_440(1);
    for (size_t at = 0;; at = (at + 160) % tone.size()) lib.write(tone.data() + at, 160);
}
#endif

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: exit_host MODE MODEL [LIBRARY]\n");
        return 2;
    }
    const std::string mode = argv[1];
    model_path = argv[2];
    const char *library_path = argc > 3 ? argv[3] : nullptr;

    if (mode == "atexit-before-load") std::atexit(cleanup);
    if (mode == "start-after-exit") std::atexit(start_after_exit);
    load(library_path);

#if !defined(_WIN32)
    for (const char *prefix : {"sigint-cleanup-", "sigint-"}) {
        if (mode.rfind(prefix, 0) == 0)
            write_until_interrupted(std::atoi(mode.c_str() + std::strlen(prefix)),
                                    std::strcmp(prefix, "sigint-cleanup-") == 0);
    }
#endif
    if (mode.rfind("leave-after-", 0) == 0) {
        start_or_fail(model_path);
        const std::vector<float> audio = test_tone::tone_440(10);
        lib.write(audio.data(), static_cast<int>(audio.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(mode.c_str() + 12)));
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        std::printf("exit_host: returns at %lld ms\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
        return 0;
    }
#if !defined(_WIN32)
    if (mode == "fork-child-exits") {
        start_or_fail(model_path);
        open_an_utterance();
        const pid_t child = fork();
        if (child == 0) std::exit(0);
        int status = -1;
        waitpid(child, &status, 0);
        std::printf("exit_host: the child ended with %d\n", status);
        cleanup();
        return 0;
    }
#endif
    if (mode == "atexit-before-start") std::atexit(cleanup);
    start_or_fail(model_path);
    if (mode == "atexit-after-start") std::atexit(cleanup);
    if (mode == "global-destructor") service.armed = true;
    open_an_utterance();
    std::printf("exit_host: returns from main with an utterance open\n");
    std::fflush(stdout);
    return 0;
}
