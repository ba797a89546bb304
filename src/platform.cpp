#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#if defined(_WIN32)
#  include <io.h>
#  include <windows.h>
#else
#  include <sys/stat.h>
#  include <sys/time.h>
#  include <unistd.h>
#endif

namespace kws {

int64_t wall_clock_us() {
#if defined(_WIN32)
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER t;
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    // 100 ns ticks since 1601 to microseconds since 1970.
    return static_cast<int64_t>(t.QuadPart / 10) - INT64_C(11644473600000000);
#else
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
#endif
}

int32_t processor_count() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<int32_t>(info.dwNumberOfProcessors);
#else
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 && n < INT32_MAX ? static_cast<int32_t>(n) : 0;
#endif
}

std::FILE *open_for_reading(const char *utf8_path) {
#if defined(_WIN32)
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8_path, -1, nullptr, 0);
    if (n <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        std::wstring wide(static_cast<size_t>(n), L'\0');
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8_path, -1, &wide[0], n);
        return _wfopen(wide.c_str(), L"rb");
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
#else
    return std::fopen(utf8_path, "rb");
#endif
}

int64_t file_length(std::FILE *file) {
#if defined(_WIN32)
    return _filelengthi64(_fileno(file));
#else
    struct stat info {};
    if (fstat(fileno(file), &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
#endif
}

bool seek_file(std::FILE *file, int64_t offset) {
#if defined(_WIN32)
    return _fseeki64(file, offset, SEEK_SET) == 0;
#else
    static_assert(sizeof(off_t) == 8, "a 64-bit off_t");
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

char *copy_string(const char *text, FaultSite site) {
    size_t size = std::strlen(text) + 1;
    char *copy = static_cast<char *>(mem_alloc(site, size));
    if (copy) std::memcpy(copy, text, size);
    return copy;
}

void keep_module_loaded() {
#if defined(_WIN32)
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                       reinterpret_cast<LPCWSTR>(&keep_module_loaded), &module);
#endif
}

}  // namespace kws
