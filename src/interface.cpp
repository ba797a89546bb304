// The exported C interface. No C++ exception crosses it.
#include "tarnwick.h"

#include <cstdlib>

#include "last_error.h"
#include "lifecycle.h"
#include "platform.h"
#include "result_document.h"

extern "C" {

TARNWICK_API int tarnwick_start(const char *model_path, int step_ms, int length_ms) {
    return kws::start_stream(model_path, step_ms, length_ms, kws::environment_utf8);
}

TARNWICK_API void tarnwick_stop(void) { kws::stop_stream(); }

TARNWICK_API int tarnwick_write(const float *pcm, int n_samples) {
    return kws::write_samples(pcm, n_samples);
}

TARNWICK_API char *tarnwick_read(void) { return kws::read_results(); }

TARNWICK_API const char *tarnwick_last_error(void) { return kws::last_error_snapshot(); }

TARNWICK_API void tarnwick_free_string(char *text) { std::free(text); }

TARNWICK_API const char *tarnwick_version(void) { return "1.0.0"; }

}  // extern "C"
