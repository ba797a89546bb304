// The audio ring: a fixed array that always holds the most recent samples.
// Position k of the stream clock lives at index k mod capacity. Callers hold
// the stream mutex around every function here.
#pragma once

#include <cstdint>

#include "faults.h"

namespace kws {

constexpr int64_t SAMPLES_PER_MS = 16;
constexpr int32_t RING_HEADROOM_MS = 20000;

struct AudioRing {
    float *samples = nullptr;  // ring_cap floats, owned; null when no stream
    int32_t cap = 0;           // capacity in samples
    int32_t count = 0;         // valid samples, 0..cap
    int32_t head = 0;          // index of the oldest valid sample
    int64_t total = 0;         // samples written since start: the stream clock
    int64_t dropped = 0;       // samples overwritten by newer ones since start
};

// max((max_utterance + 20 s) * 16, (step + length) * 32) samples.
int32_t ring_capacity(int32_t step_ms, int32_t length_ms, int32_t max_utterance_ms);

// Oldest position still held.
inline int64_t ring_oldest(const AudioRing &r) { return r.total - r.count; }

// Appends n > 0 samples, evicting the oldest once full; advances the clock.
void ring_insert(AudioRing &r, const float *pcm, int32_t n);

// Heap copy (free()) of the samples of [max(from, oldest), to), to <= total;
// null when that span is empty or the allocation fails. *count gets its length;
// `site` names the caller for the allocation seam.
float *ring_copy_span(const AudioRing &r, int64_t from, int64_t to, int32_t *count,
                      FaultSite site);

}  // namespace kws
