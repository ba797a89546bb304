// The test builds' side of the fault seams.
#include "faults.h"

#include <yyjson.h>

#include <atomic>

namespace kws {
namespace {

// Atomic, so a test can swap the predicate while library threads allocate; each inject_fault loads
// one whole pointer.
std::atomic<FaultPredicate> predicate{nullptr};

void *json_malloc(void *, size_t size) { return mem_alloc(FaultSite::json, size); }
void *json_realloc(void *, void *block, size_t, size_t size) {
    return mem_realloc(FaultSite::json, block, size);
}
void json_free(void *, void *block) { std::free(block); }

// yyjson's allocations and reallocations go through the json fault site; frees go straight to
// free, since a free cannot be made to fail. The context field is null.
const yyjson_alc hooked_json_allocator = {json_malloc, json_realloc, json_free, nullptr};

}  // namespace

bool inject_fault(FaultSite site) {
    const FaultPredicate p = predicate.load();
    return p && p(site);
}

void set_fault_predicate(FaultPredicate p) { predicate.store(p); }

const yyjson_alc *json_allocator() { return &hooked_json_allocator; }

}  // namespace kws
