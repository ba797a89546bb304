#include "model_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "model_format.h"
#include "platform.h"
#include "whisper_runtime.h"

namespace kws {
namespace {

// whisper.cpp ends its tensor loop by reading the next tensor header (three
// int32 values) and then asking whether the file has ended.
constexpr int END_PROBE_READS = 3;

// A whisper_model_loader over one open file; closing twice is harmless, since
// whisper.cpp closes it on some paths and not on others. It also watches
// whisper.cpp's reads: a read the file cannot fill, other than the final
// probe for a next tensor header, means whisper.cpp took in bytes that are not
// there, and its result must not be used.
struct FileLoader {
    std::FILE *file;
    whisper_model_loader loader{};
    bool short_read = false;
    int end_probes = 0;

    explicit FileLoader(const char *path) : file(open_for_reading(path)) {
        loader.context = this;
        loader.read = [](void *ctx, void *output, size_t size) {
            return static_cast<FileLoader *>(ctx)->read(output, size);
        };
        loader.eof = [](void *ctx) { return std::feof(static_cast<FileLoader *>(ctx)->file) != 0; };
        loader.close = [](void *ctx) { static_cast<FileLoader *>(ctx)->close(); };
    }
    ~FileLoader() { close(); }
    FileLoader(const FileLoader &) = delete;
    FileLoader &operator=(const FileLoader &) = delete;

    size_t read(void *output, size_t size) {
        // A load in flight when the process exits ends at its next read.
        const size_t n = file && !process_exiting() ? std::fread(output, 1, size, file) : 0;
        if (n < size) {
            // whisper.cpp does not look at the count: give it zeros, not
            // whatever its buffer held.
            std::memset(static_cast<char *>(output) + n, 0, size - n);
            if (n == 0 && size == sizeof(int32_t) && end_probes < END_PROBE_READS)
                ++end_probes;
            else
                short_read = true;
        } else if (end_probes > 0) {
            short_read = true;  // reading on after the end
        }
        return n;
    }
    // Every byte whisper.cpp asked for was there, and it stopped at the end.
    bool read_whole_file() const { return !short_read && end_probes == END_PROBE_READS; }

    void close() {
        if (file) std::fclose(file);
        file = nullptr;
    }
};

// True, after naming the file and the reason on stderr, unless the verdict is
// whole. `kind` is "whisper" or "silero"; `consequence` ends the line.
bool refuse_damaged(const FileVerdict &verdict, const char *kind, const char *path,
                    const char *consequence) {
    const char *what = nullptr;
    switch (verdict.kind) {
        case FileVerdict::whole: return false;
        case FileVerdict::truncated: what = "' is truncated: "; break;
        case FileVerdict::bad_value: what = "' has a bad header value: "; break;
        case FileVerdict::damaged: what = "' is damaged: "; break;
        case FileVerdict::read_error:
            write_error_line({"failed to read '", path, "': ", verdict.detail.c_str(), consequence});
            return true;
    }
    write_error_line({kind, " model '", path, what, verdict.detail.c_str(), consequence});
    return true;
}

const char *const PAST_THE_END = "whisper.cpp asked for bytes past its end";

whisper_context *load_checked_whisper_model(const char *path) {
    FileLoader f(path);
    if (!f.file) {
        write_error_line({"failed to open '", path, "': ", std::strerror(errno)});
        return nullptr;
    }
    if (refuse_damaged(inspect_whisper_file(f.file), "whisper", path, "")) return nullptr;
    std::rewind(f.file);
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = false;
    whisper_context *ctx = whisper_init_with_params(&f.loader, params);
    if (ctx && !f.read_whole_file()) {
        whisper_free(ctx);
        refuse_damaged({FileVerdict::truncated, PAST_THE_END}, "whisper", path, "");
        return nullptr;
    }
    return ctx;
}

whisper_vad_context *load_checked_vad_model(const char *path, whisper_vad_context_params params) {
    const char *const fallback = "; the energy gate takes over";
    FileLoader f(path);
    if (!f.file) return nullptr;
    if (refuse_damaged(inspect_silero_file(f.file), "silero", path, fallback)) return nullptr;
    std::rewind(f.file);
    whisper_vad_context *ctx = whisper_vad_init_with_params(&f.loader, params);
    if (ctx && !f.read_whole_file()) {
        whisper_vad_free(ctx);
        refuse_damaged({FileVerdict::truncated, PAST_THE_END}, "silero", path, fallback);
        return nullptr;
    }
    // whisper.cpp leaves a new context's recurrent state uninitialised; start
    // from a defined one.
    if (ctx) whisper_vad_reset_state(ctx);
    return ctx;
}

}  // namespace

void write_error_line(std::initializer_list<const char *> pieces) {
    try {
        std::string line;
        for (const char *piece : pieces) line += piece;
        line += '\n';
        std::fputs(line.c_str(), stderr);
    } catch (const std::bad_alloc &) {
        // Out of memory: the line is lost, the caller's result is not.
    }
}

whisper_context *load_whisper_model(const char *path) {
    WhisperCall call;
    if (!call) return nullptr;
    try {
        return load_checked_whisper_model(path);
    } catch (...) {
        // Out of memory while checking, or anything thrown inside whisper.cpp.
        return nullptr;
    }
}

whisper_vad_context *load_vad_model(const char *path, whisper_vad_context_params params) {
    WhisperCall call;
    if (!call) return nullptr;
    try {
        return load_checked_vad_model(path, params);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace kws
