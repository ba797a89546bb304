// Small platform seams: the wall clock, the processor count, opening a file by
// its UTF-8 path, its 64-bit length and seek, a heap copy of a string, keeping
// the library loaded while its worker runs, what the Windows loader is doing,
// the environment in UTF-8 and numbers read in the "C" locale. Kept here so the
// rest of the engine stays portable.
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

// Length in bytes of an open file, through a 64-bit call on every platform;
// -1 when the system cannot tell.
int64_t file_length(std::FILE *file);

// Moves an open file to an absolute byte offset with a 64-bit seek (a relative
// seek on Windows' C runtime goes through its 32-bit position and fails past
// 2 GiB). False with errno set when the seek fails.
bool seek_file(std::FILE *file, int64_t offset);

// Heap copy of a NUL-terminated text, released with free(); null when out of
// memory. `site` names the caller for the allocation seam.
char *copy_string(const char *text, FaultSite site);

// Keeps the module holding this code loaded until the process ends, whatever
// the host unloads, since the worker thread runs its code. On Windows the DLL
// is pinned (again at every call, harmlessly); on Linux the link's -z nodelete
// does it, and this does nothing.
void keep_module_loaded();

#if defined(_WIN32)
// True on Windows once ExitProcess has begun the DLL detach: the process's
// other threads have been ended (under Wine they are being ended), wherever
// they stood, maybe holding a lock. False elsewhere, where the process's exit
// ends no thread before the exit handlers run.
bool process_detaching();

// True on Windows while the calling thread holds the loader lock: inside a
// DLL's attach or detach code (a plugin's global constructor or destructor,
// its DllMain), for instance when a host unloads a plugin with FreeLibrary.
// No thread can start or end then, so nothing there may wait for one. False
// elsewhere.
bool holds_loader_lock();
#else
inline bool process_detaching() { return false; }
inline bool holds_loader_lock() { return false; }
#endif

// An environment variable's value in UTF-8; null when it is absent (on
// Windows also when empty). Windows reads the process's wide environment, so
// a value holds any character a path can, and the text, kept in one table of
// the process, stays valid until the same name is read again; elsewhere it is
// getenv's. Callers take turns: in the library every caller is a start,
// under the start's lock.
const char *environment_utf8(const char *name);

// The number at the start of `text` exactly as atof reads it in the "C"
// locale, whatever locale the host has set: '.' is the decimal point.
double c_locale_atof(const char *text);

}  // namespace kws
