// Entry into whisper.cpp and ggml, and the end of their runtime when the
// process exits.
//
// Every call into whisper.cpp or ggml goes through a WhisperCall. Once the
// process has begun to exit, no new call is admitted, so the host's exit
// handlers and the runtime's teardown never run under a decode. The exit
// waits, without any of the stream's locks, until no other thread is inside
// whisper.cpp: a thread interrupted inside a library call by a signal handler
// that exits may hold those locks, and it never resumes.
#pragma once

#include <mutex>

namespace kws {

class WhisperCall {
public:
    WhisperCall();
    ~WhisperCall();
    WhisperCall(const WhisperCall &) = delete;
    WhisperCall &operator=(const WhisperCall &) = delete;

    // False once the process is exiting: the caller must not touch whisper.cpp.
    explicit operator bool() const { return admitted_; }

private:
    bool admitted_;
};

// True once the process has begun to exit: the library's exit handler ran,
// a stop at exit refused whisper.cpp's calls, or Windows has begun its DLL
// detach. Read by whisper.cpp's abort and encoder callbacks, so a decode in
// flight gives up after its current encode or decoder pass.
bool process_exiting();

// Refuses every new WhisperCall from now on.
void refuse_whisper_calls();

// Refuses every new WhisperCall and returns once no thread but this one is
// inside whisper.cpp: at most the encode or decoder pass in flight.
void end_whisper_calls();

// In a child made by fork only the forking thread lives on: the calls other
// threads had in flight are not the child's to wait for.
void forget_other_threads_calls();

// Ends the threads that ggml's OpenMP runtime keeps for the calling thread's
// decodes, waiting until they have ended; the next decode on this thread
// makes them anew. Left to themselves they would end only when this thread
// does, after it, while the host may already be ending the process: there
// (Windows ends every thread wherever it stands) a thread cut off in its
// exit code can leave locks held that the process's exit then waits for.
void end_decode_threads();

// Takes `lock`'s mutex. Once the process is exiting, its holder may be a
// thread that never runs again (ended by Windows, or interrupted for good by
// a signal handler that exits): then it waits a moment at most and returns
// false without the lock. A free mutex is taken at once, so the writes' path
// asks nothing more than a plain lock would.
bool wait_for_lock_unless_abandoned(std::unique_lock<std::mutex> &lock);
inline bool lock_unless_abandoned(std::unique_lock<std::mutex> &lock) {
    return lock.try_lock() || wait_for_lock_unless_abandoned(lock);
}

}  // namespace kws
