// Shared checks for the fuzz targets: a table-driven UTF-8 reference (written
// apart from src/utf8.cpp, so the two can be compared) and JSON walking.
#pragma once

#include <yyjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Aborts (a crash for libFuzzer) with a message when the condition fails.
#define FUZZ_CHECK(cond, ...)                                                   \
    do {                                                                        \
        if (!(cond)) {                                                          \
            std::fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__,       \
                         __LINE__, #cond);                                      \
            std::fprintf(stderr, __VA_ARGS__);                                  \
            std::fputc('\n', stderr);                                           \
            std::abort();                                                       \
        }                                                                       \
    } while (0)

namespace fuzz {

// Length of the character at s[0..n), n >= 1, by the table of well-formed
// byte sequences; on an ill-formed one, its maximal well-formed beginning
// (at least one byte) with *ok false.
inline size_t ref_char(const unsigned char *s, size_t n, bool *ok) {
    struct Row {
        unsigned char first_lo, first_hi;  // lead bytes
        size_t len;
        unsigned char second_lo, second_hi;
    };
    static const Row rows[] = {
        {0x00, 0x7F, 1, 0, 0},       {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF},
        {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF},
        {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
    };
    for (const Row &r : rows) {
        if (s[0] < r.first_lo || s[0] > r.first_hi) continue;
        size_t i = 1;
        if (r.len > 1 && n > 1 && s[1] >= r.second_lo && s[1] <= r.second_hi) {
            i = 2;
            while (i < r.len && i < n && s[i] >= 0x80 && s[i] <= 0xBF) ++i;
        }
        *ok = i == r.len;
        return i;
    }
    *ok = false;
    return 1;
}

inline bool well_formed(const char *text, size_t n) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < n;) {
        bool ok;
        i += ref_char(s + i, n - i, &ok);
        if (!ok) return false;
    }
    return true;
}

inline bool well_formed(const std::string &s) { return well_formed(s.data(), s.size()); }

// Every ill-formed sequence replaced by U+FFFD.
inline std::string ref_sanitize(const std::string &in) {
    std::string out;
    const auto *s = reinterpret_cast<const unsigned char *>(in.data());
    for (size_t i = 0; i < in.size();) {
        bool ok;
        const size_t len = ref_char(s + i, in.size() - i, &ok);
        if (ok)
            out.append(in, i, len);
        else
            out += "\xEF\xBF\xBD";
        i += len;
    }
    return out;
}

// Every key and string in the tree is well-formed UTF-8.
inline void check_strings(yyjson_val *v) {
    if (yyjson_is_str(v)) {
        FUZZ_CHECK(well_formed(yyjson_get_str(v), yyjson_get_len(v)), "ill-formed string");
    } else if (yyjson_is_arr(v)) {
        yyjson_val *item;
        yyjson_arr_iter it = yyjson_arr_iter_with(v);
        while ((item = yyjson_arr_iter_next(&it))) check_strings(item);
    } else if (yyjson_is_obj(v)) {
        yyjson_val *key;
        yyjson_obj_iter it = yyjson_obj_iter_with(v);
        while ((key = yyjson_obj_iter_next(&it))) {
            check_strings(key);
            check_strings(yyjson_obj_iter_get_val(key));
        }
    }
}

}  // namespace fuzz
