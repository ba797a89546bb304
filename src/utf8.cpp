#include "utf8.h"

#include <cstring>

namespace kws {
namespace {

constexpr unsigned char REPLACEMENT[] = {0xEF, 0xBF, 0xBD};

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of the sequence at s[0..n), n >= 1: the whole character when *valid,
// else its longest well-formed beginning (at least 1 byte), which stands for
// one replacement character.
size_t utf8_scan(const unsigned char *s, size_t n, bool *valid) {
    const unsigned char c = s[0];
    *valid = true;
    if (c < 0x80) return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;  // no overlong forms
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        *valid = false;
        return 1;
    }
    size_t i = 1;
    if (i < n && s[1] >= lo && s[1] <= hi) {
        for (++i; i < len && i < n && is_continuation(s[i]); ++i) {
        }
    }
    *valid = i == len;
    return i;
}

}  // namespace

size_t utf8_trim_partial_tail(const char *text, size_t n) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t lead = n;
    while (lead > 0 && n - lead < 3 && is_continuation(s[lead - 1])) --lead;
    if (lead == 0) return n;
    --lead;
    const unsigned char c = s[lead];
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
    return need > n - lead && c >= 0xC2 && c <= 0xF4 ? lead : n;
}

size_t utf8_sanitize(const char *text, size_t n, char *out, size_t cap) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t in = 0, written = 0;
    while (in < n) {
        bool valid;
        const size_t len = utf8_scan(s + in, n - in, &valid);
        const unsigned char *src = valid ? s + in : REPLACEMENT;
        const size_t out_len = valid ? len : sizeof REPLACEMENT;
        if (written + out_len + 1 > cap) break;
        std::memcpy(out + written, src, out_len);
        written += out_len;
        in += len;
    }
    out[written] = '\0';
    return written;
}

}  // namespace kws
