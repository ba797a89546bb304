// UTF-8 well-formedness (RFC 3629) for committed texts.
#pragma once

#include <cstddef>

namespace kws {

// Length of text[0..n) without a trailing character that a cut left
// incomplete (a lead byte followed by fewer continuation bytes than it needs).
size_t utf8_trim_partial_tail(const char *text, size_t n);

// Writes text[0..n) into out (capacity cap, NUL-terminated) with every
// ill-formed sequence replaced by U+FFFD. Stops early, on a character boundary,
// when out is full. Returns the bytes written.
size_t utf8_sanitize(const char *text, size_t n, char *out, size_t cap);

}  // namespace kws
