// The tests' platform seams: what POSIX and Windows spell differently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace test_platform {

// Sets or removes an environment variable of this process. The value is
// UTF-8; Windows stores it in the wide environment, so it keeps every
// character. It must not be empty: Windows cannot hold an empty variable.
void set_env(const char *name, const char *utf8_value);
void unset_env(const char *name);

// A new, empty folder of its own in the system's temporary folder.
std::filesystem::path make_private_dir();

// Runs `body` with the standard error stream (file descriptor 2) sent to a
// file; returns what was written to it.
std::string stderr_of(const std::function<void()> &body);

// Logical processors as the system reports them: GetSystemInfo's count on
// Windows (taken as signed), online processors elsewhere.
int32_t processor_count();

// Resident memory of this process in KiB, and its thread count.
long resident_kib();
int thread_count();

// A shared library loaded at run time from its UTF-8 path (dlopen,
// LoadLibraryW); null when it cannot be loaded.
void *load_library(const char *path);

// The address of a function the library exports; null when it has none.
void *library_function(void *library, const char *name);

// Gives back this load of the library (dlclose, FreeLibrary).
void unload_library(void *library);

// Whether the library at `path` is still loaded in this process.
bool library_loaded(const char *path);

// Sets a German locale, whose decimal point is a comma, for the whole process
// (de_DE.UTF-8, which LOCPATH may point to; German_Germany.1252 on Windows).
// False, with the locale left as it was, when there is none.
bool set_decimal_comma_locale();

}  // namespace test_platform
