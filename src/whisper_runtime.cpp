#include "whisper_runtime.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform.h"

#if defined(KWS_OPENMP)
// OpenMP 5.0, declared here so that the engine needs no OpenMP compiler
// flags. In libgomp, GCC's runtime that whisper.cpp is built with here, it
// ends the calling thread's own pool of threads and joins them.
extern "C" int omp_pause_resource_all(int kind);
#endif

namespace kws {
namespace {

#if defined(KWS_OPENMP)
constexpr int OMP_PAUSE_HARD = 2;  // omp_pause_hard: the threads end
#endif

std::atomic<bool> exiting{false};
// Threads inside whisper.cpp, counted before they look at `exiting`: either
// a thread sees the flag, or end_whisper_calls sees its count.
std::atomic<int> calls_inside{0};
// This thread's own calls in flight: the exit may run on a thread that a
// signal interrupted inside one, which it must not wait for.
thread_local int calls_inside_here = 0;

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(1);
// Far longer than any running holder keeps a stream lock.
constexpr auto ABANDONED_LOCK_WAIT = std::chrono::milliseconds(250);

}  // namespace

WhisperCall::WhisperCall() {
    calls_inside.fetch_add(1);
    admitted_ = !exiting.load();
    if (admitted_)
        ++calls_inside_here;
    else
        calls_inside.fetch_sub(1);
}

WhisperCall::~WhisperCall() {
    if (!admitted_) return;
    --calls_inside_here;
    calls_inside.fetch_sub(1);
}

bool process_exiting() { return exiting.load() || process_detaching(); }

void forget_other_threads_calls() { calls_inside.store(calls_inside_here); }

void refuse_whisper_calls() { exiting.store(true); }

void end_whisper_calls() {
    refuse_whisper_calls();
    while (calls_inside.load() > calls_inside_here) std::this_thread::sleep_for(POLL_INTERVAL);
}

void end_decode_threads() {
#if defined(KWS_OPENMP)
    WhisperCall call;
    if (call) omp_pause_resource_all(OMP_PAUSE_HARD);
#endif
}

bool wait_for_lock_unless_abandoned(std::unique_lock<std::mutex> &lock) {
    if (!process_exiting()) {
        lock.lock();
        return true;
    }
    const auto give_up = std::chrono::steady_clock::now() + ABANDONED_LOCK_WAIT;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
    return true;
}

}  // namespace kws
