// Places where a test build can hold a thread, so that a host test can end
// its process or unload a plugin with a thread of the library exactly there.
// A normal build compiles them to nothing; a Windows build with
// KWS_HOLD_POINTS (tests only) reads the environment once:
//
//   KWS_HOLD=POINT:N[,N...][;POINT:N...]  hold the thread that arrives at
//                            POINT for the N-th time (counted over the process)
//
// The held thread sets the event hold_event_name(POINT, N, "held") and waits
// for hold_event_name(POINT, N, "release"): a wait in the kernel, holding no
// lock of the C runtime or the heap, so that the process can end it there.
#pragma once

#include <string>

namespace kws {

enum class HoldPoint {
    step_copy,   // the worker, holding the stream mutex, with its step block copied
    decode,      // a window about to be decoded, no lock held
    model_load,  // a start about to load its model, holding both locks
    stop,        // a stop about to end the worker, holding both locks
};

#if defined(KWS_HOLD_POINTS)
void hold_point(HoldPoint point);

constexpr const char *HOLD_POINT_NAMES[] = {"step_copy", "decode", "model_load", "stop"};

// The name of a manual-reset event of this process.
inline std::wstring hold_event_name(const char *point, long arrival, const wchar_t *what,
                                    unsigned long process_id) {
    std::wstring name = L"Local\\kws-hold-" + std::to_wstring(process_id) + L"-";
    for (const char *c = point; *c; ++c) name += static_cast<wchar_t>(*c);
    return name + L"-" + std::to_wstring(arrival) + L"-" + what;
}
#else
inline void hold_point(HoldPoint) {}
#endif

}  // namespace kws
