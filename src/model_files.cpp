#include "model_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform.h"

namespace kws {
namespace {

// A whisper_model_loader over one open file; closing twice is harmless, since
// whisper.cpp closes it on some paths and not on others.
struct FileLoader {
    std::FILE *file;
    whisper_model_loader loader{};

    explicit FileLoader(const char *path) : file(open_for_reading(path)) {
        loader.context = this;
        loader.read = [](void *ctx, void *output, size_t size) {
            return std::fread(output, 1, size, static_cast<FileLoader *>(ctx)->file);
        };
        loader.eof = [](void *ctx) { return std::feof(static_cast<FileLoader *>(ctx)->file) != 0; };
        loader.close = [](void *ctx) { static_cast<FileLoader *>(ctx)->close(); };
    }
    ~FileLoader() { close(); }
    void close() {
        if (file) std::fclose(file);
        file = nullptr;
    }
};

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
    FileLoader f(path);
    if (!f.file) {
        write_error_line({"failed to open '", path, "': ", std::strerror(errno)});
        return nullptr;
    }
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    params.flash_attn = false;
    return whisper_init_with_params(&f.loader, params);
}

whisper_vad_context *load_vad_model(const char *path, whisper_vad_context_params params) {
    FileLoader f(path);
    if (!f.file) return nullptr;
    return whisper_vad_init_with_params(&f.loader, params);
}

}  // namespace kws
