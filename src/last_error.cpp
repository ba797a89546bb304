#include "last_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ggml.h"
#include "whisper.h"
#include "whisper_runtime.h"

namespace kws {
namespace {

std::mutex error_mutex;
char error_text[LAST_ERROR_SIZE];  // guarded by error_mutex

void ggml_quiet_log(ggml_log_level level, const char *text, void *user_data) {
    quiet_log_callback(static_cast<int>(level), text, user_data);
}

}  // namespace

void set_error(const char *format, ...) {
    char text[LAST_ERROR_SIZE];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::unique_lock<std::mutex> lock(error_mutex, std::defer_lock);
    if (lock_unless_abandoned(lock)) std::memcpy(error_text, text, sizeof text);
}

void copy_last_error(char *out) {
    std::unique_lock<std::mutex> lock(error_mutex, std::defer_lock);
    lock_unless_abandoned(lock);
    // Without the lock only once its holder has been ended: the text may be
    // half written, never unterminated.
    std::memcpy(out, error_text, LAST_ERROR_SIZE);
    out[LAST_ERROR_SIZE - 1] = '\0';
}

const char *last_error_snapshot() {
    thread_local char snapshot[LAST_ERROR_SIZE];
    copy_last_error(snapshot);
    return snapshot;
}

void quiet_log_callback(int level, const char *text, void * /*user_data*/) {
    // A decode cut short by the process's exit is no error to report.
    if (process_exiting()) return;
    if (static_cast<unsigned>(level) > 3u && text) std::fputs(text, stderr);
}

void install_log_sink(EnvLookup env) {
    if (env_starts_with(env, "TARNWICK_LOG", '1')) return;
    whisper_log_set(ggml_quiet_log, nullptr);
    ggml_log_set(ggml_quiet_log, nullptr);
}

}  // namespace kws
