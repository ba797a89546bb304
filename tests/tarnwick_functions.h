// The library's functions as a host that loads it at run time holds them.
#pragma once

#include "test_platform.h"

namespace test_tarnwick {

struct Functions {
    int (*start)(const char *, int, int) = nullptr;
    void (*stop)() = nullptr;
    int (*write)(const float *, int) = nullptr;
    char *(*read)() = nullptr;
    const char *(*last_error)() = nullptr;
    void (*free_string)(char *) = nullptr;
};

// Looks the functions up in a loaded library; false when one is missing.
inline bool find_functions(void *library, Functions &f) {
    const auto find = [library](const char *name) {
        return test_platform::library_function(library, name);
    };
    f.start = reinterpret_cast<int (*)(const char *, int, int)>(find("tarnwick_start"));
    f.stop = reinterpret_cast<void (*)()>(find("tarnwick_stop"));
    f.write = reinterpret_cast<int (*)(const float *, int)>(find("tarnwick_write"));
    f.read = reinterpret_cast<char *(*)()>(find("tarnwick_read"));
    f.last_error = reinterpret_cast<const char *(*)()>(find("tarnwick_last_error"));
    f.free_string = reinterpret_cast<void (*)(char *)>(find("tarnwick_free_string"));
    return f.start && f.stop && f.write && f.read && f.last_error && f.free_string;
}

}  // namespace test_tarnwick
