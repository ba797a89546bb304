// The last-error text and the quiet log sink.
//
// The text has a lock of its own: writers run on host threads and on the
// worker, mostly outside the stream mutex. Readers get a per-thread snapshot,
// so a host reading it never races with a writer. Once the process exits, a
// thread that never runs again may hold that lock: then a writer drops its
// text, and a reader copies the text without the lock.
#pragma once

#include <cstddef>

#include "config.h"

namespace kws {

constexpr size_t LAST_ERROR_SIZE = 1024;

constexpr const char *MSG_NO_STREAM = "no stream running \xE2\x80\x94 call tarnwick_start first";
constexpr const char *MSG_NO_ERROR = "no error";
constexpr const char *MSG_PROCESS_EXITING = "the process is exiting: no stream can start";
constexpr const char *MSG_STREAM_ABANDONED =
    "the process is exiting and a thread it ended holds the stream: no results";
constexpr const char *MSG_STREAM_ABANDONED_WRITE =
    "the process is exiting and a thread it ended holds the stream: no samples taken";

// printf-style; the result is cut to LAST_ERROR_SIZE - 1 bytes.
void set_error(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Copies the current text into `out` (LAST_ERROR_SIZE bytes).
void copy_last_error(char *out);

// The calling thread's snapshot of the text, refreshed by this call.
const char *last_error_snapshot();

// Passes error-level and continuation lines to stderr, drops the rest.
void quiet_log_callback(int level, const char *text, void *user_data);

// Installs the quiet sink into whisper.cpp and ggml unless TARNWICK_LOG begins
// with '1'. Never uninstalled.
void install_log_sink(EnvLookup env);

}  // namespace kws
