#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <new>
#include <string>

#if defined(_WIN32)
#  include <io.h>
#  include <map>
#  include <windows.h>
#  include <winternl.h>
#else
#  include <sys/stat.h>
#  include <sys/time.h>
#  include <unistd.h>
#endif

namespace kws {

#if defined(_WIN32)
namespace {

// UTF-8 to UTF-16; false when the text is not valid UTF-8. Throws
// std::bad_alloc.
bool widen(const char *utf8, std::wstring &wide) {
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0) return false;
    wide.assign(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, &wide[0], n);
    wide.pop_back();  // the terminator the count included
    return true;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD. Throws std::bad_alloc.
std::string narrow(const std::wstring &wide) {
    const int size = static_cast<int>(wide.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, &utf8[0], n, nullptr, nullptr);
    return utf8;
}

// A variable of the process's environment block, which every runtime's putenv
// updates; false when it is absent or empty. Throws std::bad_alloc.
bool read_wide_variable(const wchar_t *name, std::wstring &value) {
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    while (size > 0) {
        value.assign(size, L'\0');
        const DWORD n = GetEnvironmentVariableW(name, &value[0], size);
        if (n < size) {
            value.resize(n);
            return n > 0;
        }
        size = n;  // another thread made it longer in between: read it again
    }
    return false;
}

}  // namespace
#endif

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
    try {
        std::wstring wide;
        if (widen(utf8_path, wide)) return _wfopen(wide.c_str(), L"rb");
        errno = EINVAL;
        return nullptr;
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

#if defined(_WIN32)
// ntdll's own answers; MinGW's headers do not declare them.
extern "C" {
__declspec(dllimport) BOOLEAN NTAPI RtlDllShutdownInProgress(void);
__declspec(dllimport) BOOLEAN NTAPI RtlIsCriticalSectionLockedByThread(PRTL_CRITICAL_SECTION section);
__declspec(dllimport) PPEB NTAPI RtlGetCurrentPeb(void);
}

namespace {

// The loader lock is the PEB's LoaderLock: a critical section, at offset
// 0x110 of the 64-bit PEB (0xa0 of the 32-bit one) since Windows 2000; Wine
// keeps it there too.
PRTL_CRITICAL_SECTION loader_lock() {
#  if defined(_WIN64)
    constexpr size_t LOADER_LOCK_OFFSET = 0x110;
#  else
    constexpr size_t LOADER_LOCK_OFFSET = 0xa0;
#  endif
    const auto *peb = reinterpret_cast<const char *>(RtlGetCurrentPeb());
    return *reinterpret_cast<const PRTL_CRITICAL_SECTION *>(peb + LOADER_LOCK_OFFSET);
}

}  // namespace

bool process_detaching() { return RtlDllShutdownInProgress() != 0; }

bool holds_loader_lock() {
    const PRTL_CRITICAL_SECTION lock = loader_lock();
    return lock && RtlIsCriticalSectionLockedByThread(lock) != 0;
}
#endif

const char *environment_utf8(const char *name) {
#if defined(_WIN32)
    // One text per name, so what a caller holds stays put while other names
    // are read; the start's lock guards it, every caller being a start. Not
    // thread-local: MinGW registers such an object's destructor with a
    // reference on the DLL, given back at the thread's end inside the DLL's
    // own thread-exit code, and runs it after freeing the thread's TLS block.
    static std::map<std::string, std::string> values;
    try {
        std::wstring wide_name, wide_value;
        if (!widen(name, wide_name) || !read_wide_variable(wide_name.c_str(), wide_value))
            return nullptr;
        std::string &value = values[name];
        value = narrow(wide_value);
        return value.c_str();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
#else
    return std::getenv(name);
#endif
}

double c_locale_atof(const char *text) {
    // One locale object for the process, made on first use. Should the runtime
    // make none, the null stands for the thread's own locale (as in atof).
#if defined(_WIN32)
    static const _locale_t c_locale = _create_locale(LC_ALL, "C");
    return _strtod_l(text, nullptr, c_locale);
#else
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return c_locale ? strtod_l(text, nullptr, c_locale) : std::atof(text);
#endif
}

}  // namespace kws
