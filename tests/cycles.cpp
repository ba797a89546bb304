// Start/stop cycles with audio pushed and an utterance live at every stop:
// memory and threads must not grow. Leaks are LeakSanitizer's to report.
//
//   cycles [--count N] [--model PATH]
#include <yyjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick.h"
#include "test_platform.h"

using test_platform::resident_kib;
using test_platform::set_env;
using test_platform::thread_count;

namespace {

bool live() {
    char *text = tarnwick_read();
    bool result = false;
    if (yyjson_doc *doc = text ? yyjson_read(text, std::strlen(text), 0) : nullptr) {
        yyjson_val *stats = yyjson_obj_get(yyjson_doc_get_root(doc), "stats");
        result = yyjson_get_bool(yyjson_obj_get(stats, "live"));
        yyjson_doc_free(doc);
    }
    tarnwick_free_string(text);
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    int count = 1000;
    std::string model = KWS_TEST_MODELS "/hello.bin";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--count")) count = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--model")) model = argv[i + 1];
    }
    set_env("TARNWICK_VAD", "0");  // every block speech: an utterance is live
    set_env("TARNWICK_THREADS", KWS_TEST_THREADS);
    // A fixed language spares each fresh context a full-length detection pass.
    set_env("TARNWICK_LANGUAGE", "en");
    // One block opens the utterance; stop's flush decodes all 13,000 samples.
    const std::vector<float> tone(13000, 0.25f);
    const int baseline_at = count / 10 > 0 ? count / 10 : 1;
    long rss_base = 0;
    int threads_base = 0;
    for (int i = 1; i <= count; ++i) {
        if (tarnwick_start(model.c_str(), 0, 0) != 0) {
            std::fprintf(stderr, "cycles: start %d failed: %s\n", i, tarnwick_last_error());
            return 1;
        }
        tarnwick_write(tone.data(), static_cast<int>(tone.size()));
        for (int k = 0; k < 2000 && !live(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        tarnwick_stop();
        if (i == baseline_at) {
            rss_base = resident_kib();
            threads_base = thread_count();
        }
    }
    const long rss_end = resident_kib();
    const int threads_end = thread_count();
    std::printf("cycles: %d start/stop cycles; after %d: %ld KiB, %d threads; at the end: %ld KiB, "
                "%d threads\n", count, baseline_at, rss_base, threads_base, rss_end, threads_end);
    bool ok = true;
    if (threads_end != threads_base) {
        std::fprintf(stderr, "cycles: threads grew from %d to %d\n", threads_base, threads_end);
        ok = false;
    }
    // Allow the allocator some slack; a leak of one ring (1.6 MB) per cycle
    // would show as hundreds of megabytes.
    if (rss_end - rss_base > 16 * 1024) {
        std::fprintf(stderr, "cycles: resident memory grew by %ld KiB\n", rss_end - rss_base);
        ok = false;
    }
    return ok ? 0 : 1;
}
