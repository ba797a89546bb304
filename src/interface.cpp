// The exported C interface. No C++ exception crosses it.
#include "tarnwick.h"

#include <cstdlib>

#include "last_error.h"
#include "lifecycle.h"
#include "platform.h"
#include "result_document.h"

namespace {

// A signal handler that calls exit runs the host's exit handlers on the
// thread it interrupted, maybe inside a call holding the stream's locks. A
// call made there must not wait for them: it fails at once, and sets no last
// error, whose lock the interrupted call may hold too.
thread_local int calls_on_this_thread = 0;

class CallScope {
public:
    CallScope() : nested_(calls_on_this_thread++ > 0) {}
    ~CallScope() { --calls_on_this_thread; }
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
    bool nested() const { return nested_; }

private:
    bool nested_;
};

constexpr const char *MSG_NESTED_CALL =
    "tarnwick_read called inside another tarnwick_ call on the same thread";

}  // namespace

extern "C" {

TARNWICK_API int tarnwick_start(const char *model_path, int step_ms, int length_ms) {
    CallScope call;
    if (call.nested()) return -1;
    return kws::start_stream(model_path, step_ms, length_ms, kws::environment_utf8);
}

TARNWICK_API void tarnwick_stop(void) {
    CallScope call;
    if (!call.nested()) kws::stop_stream();
}

TARNWICK_API int tarnwick_write(const float *pcm, int n_samples) {
    CallScope call;
    if (call.nested()) return -1;
    return kws::write_samples(pcm, n_samples);
}

TARNWICK_API char *tarnwick_read(void) {
    CallScope call;
    if (call.nested()) return kws::write_error_document(MSG_NESTED_CALL);
    return kws::read_results();
}

TARNWICK_API const char *tarnwick_last_error(void) { return kws::last_error_snapshot(); }

TARNWICK_API void tarnwick_free_string(char *text) { std::free(text); }

TARNWICK_API const char *tarnwick_version(void) { return "1.0.0"; }

}  // extern "C"
