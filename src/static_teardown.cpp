// The end of the library's static objects when the process exits, on ELF
// systems. Linked into the shared library only, which is linked with
// --wrap=__cxa_atexit, so that every static object made inside it (the
// engine's, whisper.cpp's, ggml's, whenever it is made) hands its destructor
// to the list kept here instead of to the C runtime.
//
// The C runtime runs exit handlers and static destructors together, the last
// registered first. whisper.cpp and ggml make statics at load and, lazily, at
// each model load; a host's exit handler registered in between would run
// after some of them were destroyed, and a stop there would decode on them.
// Instead one exit handler, registered as the library loads, ends the calls
// into whisper.cpp and then destroys the kept statics: every exit handler a
// host registers after the load runs before it, with the library whole, and
// one registered before the load finds the calls refused.
#include <pthread.h>

#include <mutex>

#include "whisper_runtime.h"

extern "C" {
extern void *__dso_handle;
int __real___cxa_atexit(void (*destructor)(void *), void *object, void *dso);
int __wrap___cxa_atexit(void (*destructor)(void *), void *object, void *dso);
}

namespace kws {
namespace {

struct KeptDestructor {
    void (*destructor)(void *);
    void *object;
};

// Far more than whisper.cpp and ggml make; past it the C runtime keeps them.
constexpr int MAX_KEPT = 1024;

std::mutex kept_mutex;  // statics are made on any thread
KeptDestructor kept[MAX_KEPT];
int kept_count = 0;
bool torn_down = false;

void end_library_at_exit(void *) {
    end_whisper_calls();
    for (;;) {
        KeptDestructor last;
        {
            std::lock_guard<std::mutex> lock(kept_mutex);
            torn_down = true;
            if (kept_count == 0) return;
            last = kept[--kept_count];
        }
        last.destructor(last.object);
    }
}

__attribute__((constructor)) void register_exit_handler() {
    __real___cxa_atexit(end_library_at_exit, nullptr, &__dso_handle);
    // A forked child that exits must not wait for the parent's worker.
    pthread_atfork(nullptr, nullptr, forget_other_threads_calls);
}

}  // namespace
}  // namespace kws

extern "C" int __wrap___cxa_atexit(void (*destructor)(void *), void *object, void *dso) {
    {
        std::lock_guard<std::mutex> lock(kws::kept_mutex);
        if (!kws::torn_down && kws::kept_count < kws::MAX_KEPT) {
            kws::kept[kws::kept_count++] = {destructor, object};
            return 0;
        }
    }
    return __real___cxa_atexit(destructor, object, dso);
}
