// Small platform seams: the wall clock, the processor count, opening a file by
// its UTF-8 path and a heap copy of a string. Kept here so the rest of the
// engine stays portable.
#pragma once

#include <cstdint>
#include <cstdio>

#include "faults.h"

namespace kws {

// Wall clock in microseconds: seconds * 1,000,000 + microseconds.
int64_t wall_clock_us();

// A wall-clock duration in milliseconds, truncated toward zero.
inline int64_t duration_ms(int64_t from_us, int64_t to_us) { return (to_us - from_us) / 1000; }

// Logical processors reported by the OS; 0 when it cannot tell.
int32_t processor_count();

// Opens a file for binary reading; its path is UTF-8 on every platform (on
// Windows it is opened through its wide-character form). Null with errno set
// when it cannot be opened.
std::FILE *open_for_reading(const char *utf8_path);

// Heap copy of a NUL-terminated text, released with free(); null when out of
// memory. `site` names the caller for the allocation seam.
char *copy_string(const char *text, FaultSite site);

// An environment variable's value in UTF-8; null when it is absent (on
// Windows also when empty). Windows reads the process's wide environment, so
// a value holds any character a path can, and the text stays valid until this
// thread reads the same name again; elsewhere it is getenv's.
const char *environment_utf8(const char *name);

// The number at the start of `text` exactly as atof reads it in the "C"
// locale, whatever locale the host has set: '.' is the decimal point.
double c_locale_atof(const char *text);

}  // namespace kws
