// Seams for the library's allocations and its thread creation. A normal build
// compiles them to the plain runtime calls; a build with KWS_FAULT_INJECTION
// (tests only) lets a test make chosen ones fail.
#pragma once

#include <cstddef>
#include <cstdlib>

struct yyjson_alc;

namespace kws {

enum class FaultSite {
    ring,           // the audio ring at start
    thread_create,  // the worker at start
    block_copy,     // the worker's copy of a step block
    window_copy,    // the copy of a window to decode
    segment_array,  // growth of the segment store
    segment_text,   // a committed text's copy
    confirm_copy,   // the copy of a partial confirmed as final
    json,           // any allocation of the result document or its text
    vad_path,       // the Silero model path at start
};

#if defined(KWS_FAULT_INJECTION)
// True when the test's predicate wants this allocation to fail.
bool inject_fault(FaultSite site);
// Decides which allocations fail; null makes none fail.
using FaultPredicate = bool (*)(FaultSite site);
void set_fault_predicate(FaultPredicate predicate);
// yyjson allocator that consults the predicate; null in normal builds.
const yyjson_alc *json_allocator();
#else
inline bool inject_fault(FaultSite) { return false; }
inline const yyjson_alc *json_allocator() { return nullptr; }
#endif

inline void *mem_alloc(FaultSite site, size_t size) {
    return inject_fault(site) ? nullptr : std::malloc(size);
}

inline void *mem_calloc(FaultSite site, size_t count, size_t size) {
    return inject_fault(site) ? nullptr : std::calloc(count, size);
}

inline void *mem_realloc(FaultSite site, void *block, size_t size) {
    return inject_fault(site) ? nullptr : std::realloc(block, size);
}

}  // namespace kws
