// The test builds' side of the hold points (Windows).
#include "hold_points.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace kws {
namespace {

constexpr const char *POINT_NAMES[] = {"step_copy", "decode", "model_load", "stop"};

// Trivially destructible: nothing of it is freed as the DLL detaches, where
// the heap's lock may be held by a thread the process ended.
struct HoldRequest {
    int point = -1;  // none
    long arrivals[8] = {};
    int count = 0;
};

HoldRequest read_request() {
    HoldRequest r;
    const char *spec = std::getenv("KWS_HOLD");
    const char *colon = spec ? std::strchr(spec, ':') : nullptr;
    if (!colon) return r;
    for (int i = 0; i < static_cast<int>(sizeof POINT_NAMES / sizeof POINT_NAMES[0]); ++i)
        if (std::strlen(POINT_NAMES[i]) == static_cast<size_t>(colon - spec) &&
            std::strncmp(spec, POINT_NAMES[i], static_cast<size_t>(colon - spec)) == 0)
            r.point = i;
    for (const char *p = colon + 1; *p && r.count < 8;) {
        char *end = nullptr;
        r.arrivals[r.count++] = std::strtol(p, &end, 10);
        p = *end == ',' ? end + 1 : end + std::strlen(end);
    }
    return r;
}

HANDLE event_for(long arrival, const wchar_t *what) {
    return CreateEventW(nullptr, TRUE, FALSE,
                        hold_event_name(arrival, what, GetCurrentProcessId()).c_str());
}

}  // namespace

void hold_point(HoldPoint point) {
    static const HoldRequest request = read_request();
    static std::atomic<long> arrivals{0};
    if (static_cast<int>(point) != request.point) return;
    const long arrival = ++arrivals;
    bool wanted = false;
    for (int i = 0; i < request.count; ++i) wanted = wanted || request.arrivals[i] == arrival;
    if (!wanted) return;
    const HANDLE held = event_for(arrival, L"held");
    const HANDLE release = event_for(arrival, L"release");
    SetEvent(held);
    WaitForSingleObject(release, INFINITE);
    CloseHandle(held);
    CloseHandle(release);
}

}  // namespace kws
