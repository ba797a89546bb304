// Helpers for end-to-end tests through the public interface.
#pragma once

#include <gtest/gtest.h>
#include <yyjson.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick.h"
#include "test_platform.h"

namespace api {

namespace fs = std::filesystem;
using test_platform::set_env;
using test_platform::unset_env;

struct Segment {
    int64_t id, t0, t1, latency;
    std::string text;
    bool final;
    bool operator==(const Segment &o) const {
        return id == o.id && t0 == o.t0 && t1 == o.t1 && text == o.text && final == o.final;
    }
};

inline std::ostream &operator<<(std::ostream &os, const Segment &s) {
    return os << "{" << s.id << " " << s.t0 << ".." << s.t1 << " \"" << s.text << "\" "
              << (s.final ? "final" : "partial") << "}";
}

// One parsed read: its segments and its stats (as integers; gate as text).
struct Read {
    std::vector<Segment> segments;
    std::string raw, gate;
    bool live = false;
    int64_t count = -1;
    std::vector<std::pair<std::string, int64_t>> stats;
    int64_t stat(const std::string &key) const {
        for (const auto &kv : stats)
            if (kv.first == key) return kv.second;
        ADD_FAILURE() << "no stat " << key << " in " << raw;
        return -1;
    }
};

inline Read parse(const char *text) {
    Read r;
    if (!text) {
        ADD_FAILURE() << "read returned null";
        return r;
    }
    r.raw = text;
    yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
    if (!doc) {
        ADD_FAILURE() << "not JSON: " << text;
        return r;
    }
    yyjson_val *root = yyjson_doc_get_root(doc);
    r.count = yyjson_get_sint(yyjson_obj_get(root, "count"));
    yyjson_val *seg;
    yyjson_arr_iter it = yyjson_arr_iter_with(yyjson_obj_get(root, "segments"));
    while ((seg = yyjson_arr_iter_next(&it))) {
        r.segments.push_back({yyjson_get_sint(yyjson_obj_get(seg, "id")),
                              yyjson_get_sint(yyjson_obj_get(seg, "t0_ms")),
                              yyjson_get_sint(yyjson_obj_get(seg, "t1_ms")),
                              yyjson_get_sint(yyjson_obj_get(seg, "latency_ms")),
                              yyjson_get_str(yyjson_obj_get(seg, "text")),
                              yyjson_get_bool(yyjson_obj_get(seg, "final"))});
    }
    yyjson_val *key, *stats = yyjson_obj_get(root, "stats");
    yyjson_obj_iter sit = yyjson_obj_iter_with(stats);
    while ((key = yyjson_obj_iter_next(&sit))) {
        yyjson_val *v = yyjson_obj_iter_get_val(key);
        const std::string name = yyjson_get_str(key);
        if (yyjson_is_int(v)) r.stats.emplace_back(name, yyjson_get_sint(v));
        if (name == "gate") r.gate = yyjson_get_str(v);
        if (name == "live") r.live = yyjson_get_bool(v);
    }
    yyjson_doc_free(doc);
    return r;
}

inline Read read_now() {
    char *text = tarnwick_read();
    Read r = parse(text);
    tarnwick_free_string(text);
    return r;
}

// Reads until the worker has taken every whole step of the audio written,
// collecting the segments of every read on the way. A slow machine (or a
// sanitizer) only makes it wait longer: it gives up when the worker has made
// no progress for a minute.
inline Read wait_processed(std::vector<Segment> &collected, int64_t processed_ms) {
    int64_t seen_ms = -1;
    for (int idle = 0; idle < 6000; ++idle) {
        Read r = read_now();
        collected.insert(collected.end(), r.segments.begin(), r.segments.end());
        const int64_t now_ms = r.stat("processed_ms");
        if (now_ms >= processed_ms) return r;
        if (now_ms > seen_ms) {
            seen_ms = now_ms;
            idle = 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "worker stalled at " << seen_ms << " ms, short of " << processed_ms << " ms";
    return {};
}

inline std::string model(const char *name) { return std::string(KWS_TEST_MODELS) + "/" + name; }

inline std::string silero_model() {
    const char *env = std::getenv("KWS_SILERO_MODEL");
    return env && env[0] ? env : std::string(KWS_SHARED_DATA) + "/ggml-silero-v6.2.0.bin";
}

// Clears every TARNWICK_ variable so the host environment cannot leak in.
inline void clear_environment() {
    for (const char *name :
         {"TARNWICK_MAX_UTTERANCE_MS", "TARNWICK_MAX_TOKENS", "TARNWICK_THREADS",
          "TARNWICK_LANGUAGE", "TARNWICK_VAD", "TARNWICK_VAD_MODEL", "TARNWICK_VAD_THRESHOLD",
          "TARNWICK_VAD_PAD_MS", "TARNWICK_ENERGY_THRESHOLD", "TARNWICK_LOG"})
        unset_env(name);
    set_env("TARNWICK_THREADS", KWS_TEST_THREADS);
}

// A private folder with a copy of a generated model (and, on request, the
// Silero model beside it), optionally in a subfolder given in UTF-8. `path` is
// the model's path in UTF-8, as tarnwick_start takes it.
struct ModelDir {
    fs::path root, dir;
    std::string path;
    explicit ModelDir(const char *name, const char *utf8_subfolder = "") {
        root = test_platform::make_private_dir();
        dir = root / fs::u8path(utf8_subfolder);
        fs::create_directories(dir);
        path = (dir / name).u8string();
        fs::copy_file(model(name), dir / name);
    }
    bool add_silero() {
        if (!fs::exists(silero_model())) return false;
        const fs::path copy = dir / "ggml-silero-v6.2.0.bin";
        fs::copy_file(silero_model(), copy);
        // The copy keeps the original's permissions; Windows deletes no
        // read-only file.
        fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
        return true;
    }
    ~ModelDir() { fs::remove_all(root); }
};

// Audio on the 500 ms step grid: 'S' a loud tone block, '.' a silent one.
inline std::vector<float> blocks(const std::string &pattern, int samples_per_block = 8000) {
    std::vector<float> pcm;
    for (char c : pattern)
        for (int i = 0; i < samples_per_block; ++i)
            pcm.push_back(c == 'S' ? 0.2f * static_cast<float>(std::sin(i * 0.2)) : 0.0f);
    return pcm;
}

inline void write_all(const std::vector<float> &pcm) {
    ASSERT_EQ(tarnwick_write(pcm.data(), static_cast<int>(pcm.size())),
              static_cast<int>(pcm.size()));
}

}  // namespace api
