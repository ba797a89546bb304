#include "audio_ring.h"

#include <cstdlib>
#include <cstring>

#include "faults.h"

namespace kws {
namespace {

// Copies n samples out of the ring from `index` on, in at most two runs.
void copy_out(const AudioRing &r, int32_t index, float *dst, int32_t n) {
    const int32_t first = n < r.cap - index ? n : r.cap - index;
    std::memcpy(dst, r.samples + index, sizeof(float) * static_cast<size_t>(first));
    std::memcpy(dst + first, r.samples, sizeof(float) * static_cast<size_t>(n - first));
}

}  // namespace

int32_t ring_capacity(int32_t step_ms, int32_t length_ms, int32_t max_utterance_ms) {
    const int64_t by_utterance = static_cast<int64_t>(max_utterance_ms + RING_HEADROOM_MS) * 16;
    const int64_t by_window = static_cast<int64_t>(step_ms + length_ms) * 32;
    return static_cast<int32_t>(by_utterance > by_window ? by_utterance : by_window);
}

void ring_insert(AudioRing &r, const float *pcm, int32_t n) {
    // Head, count and clock start at 0 together, so position k always sits at
    // index k mod cap. Only the last `cap` samples of a call can survive it.
    int64_t position = r.total;
    if (n > r.cap) {
        position += n - r.cap;
        pcm += n - r.cap;
        n = r.cap;
    }
    const int32_t index = static_cast<int32_t>(position % r.cap);
    const int32_t first = n < r.cap - index ? n : r.cap - index;
    std::memcpy(r.samples + index, pcm, sizeof(float) * static_cast<size_t>(first));
    std::memcpy(r.samples, pcm + first, sizeof(float) * static_cast<size_t>(n - first));

    r.total = position + n;
    const bool full = r.total >= r.cap;
    r.count = full ? r.cap : static_cast<int32_t>(r.total);
    r.head = full ? static_cast<int32_t>(r.total % r.cap) : 0;
    r.dropped = full ? r.total - r.cap : 0;
}

float *ring_copy_span(const AudioRing &r, int64_t from, int64_t to, int32_t *count,
                      FaultSite site) {
    const int64_t oldest = ring_oldest(r);
    const int64_t start = from > oldest ? from : oldest;
    *count = 0;
    if (start >= to) return nullptr;
    const int32_t n = static_cast<int32_t>(to - start);
    float *out = static_cast<float *>(mem_alloc(site, sizeof(float) * static_cast<size_t>(n)));
    if (!out) return nullptr;
    copy_out(r, static_cast<int32_t>(start % r.cap), out, n);
    *count = n;
    return out;
}

}  // namespace kws
