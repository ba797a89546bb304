/*
 * Carries out test_platform.h's seams, choosing POSIX or Win32 calls at compile time: environment
 * variables, private temporary folders, capture of file descriptor 2, processor, memory and thread
 * counts, run-time library loading, and a comma-decimal locale. The functions keep no state
 * between calls. stderr_of writes its capture into a folder from make_private_dir and removes that
 * folder when done.
 */
#include "test_platform.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#if defined(_WIN32)
#  include <io.h>
#  include <windows.h>
#  include <psapi.h>
#  include <tlhelp32.h>
#else
#  include <dirent.h>
#  include <dlfcn.h>
#  include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace test_platform {

void set_env(const char *name, const char *utf8_value) {
#if defined(_WIN32)
    // Name and value go through u8path into wide strings so non-ASCII characters survive.
    _wputenv_s(fs::u8path(name).wstring().c_str(), fs::u8path(utf8_value).wstring().c_str());
#else
    // The 1 replaces any existing value.
    setenv(name, utf8_value, 1);
#endif
}

void unset_env(const char *name) {
#if defined(_WIN32)
    _wputenv_s(fs::u8path(name).wstring().c_str(), L"");  // an empty value removes the variable
#else
    unsetenv(name);
#endif
}

fs::path make_private_dir() {
    std::random_device random;
    for (;;) {
        // create_directory returns false when the folder already exists, so a name collision draws
        // another random number.
        const fs::path dir = fs::temp_directory_path() / ("kws-test-" + std::to_string(random()));
        if (fs::create_directory(dir)) return dir;
    }
}

std::string stderr_of(const std::function<void()> &body) {
#if defined(_WIN32)
    const auto dup_fd = _dup;
    const auto dup2_fd = _dup2;
    const auto close_fd = _close;
    const auto file_fd = _fileno;
#else
    const auto dup_fd = dup;
    const auto dup2_fd = dup2;
    const auto close_fd = close;
    const auto file_fd = fileno;
#endif
    const fs::path dir = make_private_dir();
    const fs::path file = dir / "stderr.txt";
    // Flushed first so output buffered before the call is not written into the file; flushed again
    // after body so all its output reaches the file before fd 2 is restored.
    std::fflush(stderr);
    std::FILE *sink = std::fopen(file.string().c_str(), "wb");
    // dup keeps the original stderr so dup2 can put it back afterwards; that saved copy is then
    // closed.
    const int saved = dup_fd(2);
    dup2_fd(file_fd(sink), 2);
    body();
    std::fflush(stderr);
    dup2_fd(saved, 2);
    close_fd(saved);
    std::fclose(sink);
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The folder and its file are removed once the text has been read.
    fs::remove_all(dir);
    return text;
}

int32_t processor_count() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<int32_t>(info.dwNumberOfProcessors);
#else
    return static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
#endif
}

long resident_kib() {
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<long>(counters.WorkingSetSize / 1024);
#else
    long pages_total = 0, pages_resident = 0;
    if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
        std::fclose(f);
    }
    // statm's second field counts resident pages, so it is multiplied by the page size in KiB; a
    // missing or unreadable file gives 0.
    return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
#endif
}

int thread_count() {
    int n = 0;
#if defined(_WIN32)
    // Toolhelp lists every thread of the system; count this process's.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    // 0 when the snapshot cannot be taken.
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snapshot);
#else
    // Each task entry is one thread; names starting with '.' are the . and .. entries. The count
    // is 0 when the directory cannot be opened.
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
#endif
    return n;
}

#if defined(_WIN32)
namespace {

// Windows' loader wants an absolute path with backslashes.
std::wstring module_path(const char *path) {
    return fs::absolute(fs::u8path(path)).wstring();
}

}  // namespace

void *load_library(const char *path) { return LoadLibraryW(module_path(path).c_str()); }

void *library_function(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void unload_library(void *library) { FreeLibrary(static_cast<HMODULE>(library)); }

bool library_loaded(const char *path) {
    return GetModuleHandleW(module_path(path).c_str()) != nullptr;
}
#else
// RTLD_NOW resolves every symbol at load, so a missing one makes this return null; RTLD_LOCAL
// keeps the library's symbols out of lookups by libraries loaded later.
void *load_library(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

void *library_function(void *library, const char *name) { return dlsym(library, name); }

void unload_library(void *library) { dlclose(library); }

bool library_loaded(const char *path) {
    // RTLD_NOLOAD finds a loaded library without loading it, taking a
    // reference that is given back at once.
    void *library = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (library) dlclose(library);
    return library != nullptr;
}
#endif

bool set_decimal_comma_locale() {
#if defined(_WIN32)
    const char *const name = "German_Germany.1252";
#else
    const char *const name = "de_DE.UTF-8";
#endif
    // Copied, since the string setlocale returns may be overwritten by the next call.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // Accepted only when the locale exists and really uses a comma; otherwise the earlier locale
    // is restored.
    if (std::setlocale(LC_ALL, name) && std::strcmp(std::localeconv()->decimal_point, ",") == 0)
        return true;
    std::setlocale(LC_ALL, before.c_str());
    return false;
}

}  // namespace test_platform
