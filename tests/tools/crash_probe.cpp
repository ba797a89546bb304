// Overflows the stack in a second thread, for scripts/windows.sh to check that
// its crash search finds Wine's report of it: Wine may end the thread alone and
// let the process exit with 0, so the exit code proves nothing.
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

// Read at run time, so the compiler cannot see where the recursion ends.
volatile unsigned long depth_limit = ~0ul;

// Each frame holds a buffer the next one reads, and the call's result is used
// after it returns: neither a loop nor a tail call can stand in for it.
__attribute__((noinline)) unsigned long descend(volatile char *outer, unsigned long depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(outer[0] + 1);
    frame[sizeof frame - 1] = frame[0];
    if (depth == depth_limit) return frame[0];
    return descend(frame, depth + 1) + static_cast<unsigned long>(frame[sizeof frame - 1]);
}

}  // namespace

int main() {
    volatile char start[1] = {0};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        descend(start, 0);
        returned = true;
    });
    worker.join();
    if (returned) {
        std::fprintf(stderr, "crash_probe: the recursion returned without overflowing\n");
        return 1;
    }
    return 0;
}
