// The test builds' side of the hold points (Windows).
#include "hold_points.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace kws {
namespace {

// Index i of HOLD_POINT_NAMES is the HoldPoint with value i, since hold_point casts the enum to an
// int index.
constexpr int POINT_COUNT = sizeof HOLD_POINT_NAMES / sizeof HOLD_POINT_NAMES[0];
constexpr int MAX_ARRIVALS = 8;

// Trivially destructible: nothing of it is freed as the DLL detaches, where
// the heap's lock may be held by a thread the process ended.
struct HoldRequest {
    long arrivals[POINT_COUNT][MAX_ARRIVALS] = {};
    int count[POINT_COUNT] = {};
};

int point_named(const char *name, size_t length) {
    for (int i = 0; i < POINT_COUNT; ++i)
        if (std::strlen(HOLD_POINT_NAMES[i]) == length &&
            std::strncmp(name, HOLD_POINT_NAMES[i], length) == 0)
            return i;
    return -1;
}

// "decode:1,3;stop:2" gives decode the arrivals {1, 3} and stop {2}. Numbers after an unknown name
// are parsed and dropped, as is any number past the eighth for one point. Parsing ends at a
// segment that has no colon.
HoldRequest read_request() {
    HoldRequest r;
    const char *p = std::getenv("KWS_HOLD");
    while (p && *p) {
        const char *colon = std::strchr(p, ':');
        if (!colon) break;
        const int point = point_named(p, static_cast<size_t>(colon - p));
        p = colon + 1;
        for (;;) {
            char *end = nullptr;
            const long n = std::strtol(p, &end, 10);
            if (end == p) break;
            if (point >= 0 && r.count[point] < MAX_ARRIVALS) r.arrivals[point][r.count[point]++] = n;
            p = end;
            if (*p != ',') break;
            ++p;
        }
        if (*p == ';') ++p;
    }
    return r;
}

HANDLE event_for(int point, long arrival, const wchar_t *what) {
    return CreateEventW(nullptr, TRUE, FALSE,
                        hold_event_name(HOLD_POINT_NAMES[point], arrival, what,
                                        GetCurrentProcessId()).c_str());
}

}  // namespace

void hold_point(HoldPoint hold) {
    // Static, so the environment is read only once, at the first arrival at any point.
    static const HoldRequest request = read_request();
    static std::atomic<long> arrivals[POINT_COUNT];
    const int point = static_cast<int>(hold);
    if (request.count[point] == 0) return;
    // The count is shared by all threads and kept only for requested points; the atomic increment
    // gives each arriving thread its own number.
    const long arrival = ++arrivals[point];
    bool wanted = false;
    for (int i = 0; i < request.count[point]; ++i) wanted = wanted || request.arrivals[point][i] == arrival;
    if (!wanted) return;
    // CreateEventW opens the event when the test has already made one of that name, so either side
    // may create it first.
    const HANDLE held = event_for(point, arrival, L"held");
    const HANDLE release = event_for(point, arrival, L"release");
    SetEvent(held);
    WaitForSingleObject(release, INFINITE);
    CloseHandle(held);
    CloseHandle(release);
}

}  // namespace kws
