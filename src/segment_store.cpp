/*
 * Turns decoded windows into pending records. commit_segment cleans the text to valid UTF-8,
 * places its times against the committed floor and measures latency, then appends under the stream
 * mutex through push_segment, which grows the array and copies the text. confirm_last_partial
 * turns a pending partial into a final. drain_segments empties the store after a read. Only finals
 * raise the floor committed_t1_ms, which place_segment uses to hold back later starts.
 */
#include "segment_store.h"

#include <cstdlib>
#include <cstring>

#include "audio_ring.h"
#include "faults.h"
#include "platform.h"
#include "stream_state.h"
#include "utf8.h"
#include "window_transcription.h"

namespace kws {
namespace {

constexpr int32_t FIRST_SEGMENT_CAP = 32;

bool grow(SegmentStore &store) {
    // The array starts at 32 records and doubles each time. A null result leaves records and cap
    // unassigned, and push_segment then drops its record.
    const int32_t cap = store.cap == 0 ? FIRST_SEGMENT_CAP : store.cap * 2;
    void *records = mem_realloc(FaultSite::segment_array, store.records, sizeof(segment_record) * static_cast<size_t>(cap));
    if (!records) return false;
    store.records = static_cast<segment_record *>(records);
    store.cap = cap;
    return true;
}

}  // namespace

SegmentTimes place_segment(int64_t first_t0_ms, int64_t last_t1_ms, int64_t to,
                           int64_t committed_t1_ms) {
    SegmentTimes t{};
    // The end is the earlier of the window's end and last_t1_ms, and the start is lifted to the
    // floor. E.g. first_t0 1200, last_t1 3400, a window ending at 3000 ms and a floor of 1500 give
    // 1500..3000. A floor of 3200 would give 3000..3000, a zero-length segment.
    const int64_t end_ms = to / SAMPLES_PER_MS;
    t.t1_ms = end_ms < last_t1_ms ? end_ms : last_t1_ms;
    t.t0_ms = first_t0_ms > committed_t1_ms ? first_t0_ms : committed_t1_ms;
    if (t.t0_ms > t.t1_ms) t.t0_ms = t.t1_ms;
    return t;
}

int32_t commit_latency_ms(int64_t now_us, int64_t start_us, int64_t t1_ms) {
    const int64_t elapsed_ms = duration_ms(start_us, now_us);
    // The difference is taken on the low 32 bits and read back as signed, so it wraps rather than
    // overflows. A t1 ahead of the elapsed time gives a negative value, which is clamped to 0.
    // E.g. 5000 ms elapsed and t1 4200 give 800.
    const int32_t latency = static_cast<int32_t>(static_cast<uint32_t>(elapsed_ms) -
                                                 static_cast<uint32_t>(t1_ms));
    return latency < 0 ? 0 : latency;
}

void push_segment(SegmentStore &store, Statistics &stats, int32_t id, int64_t t0_ms,
                  int64_t t1_ms, const char *text, int32_t latency_ms, int32_t final) {
    // Either failure drops the record before anything changes, so the statistics count only stored
    // records.
    if (store.count == store.cap && !grow(store)) return;
    char *copy = copy_string(text, FaultSite::segment_text);
    if (!copy) return;
    store.records[store.count++] = segment_record{id, t0_ms, t1_ms, latency_ms, final, copy};
    // A negative latency is stored but kept out of the latency sums.
    if (latency_ms >= 0) {
        stats.latency_sum_ms += latency_ms;
        stats.latency_count += 1;
        if (latency_ms > stats.latency_max_ms) stats.latency_max_ms = latency_ms;
    }
    if (final) stats.final_segments += 1;
}

void drain_segments(SegmentStore &store) {
    // Emptied first, so that the texts are no longer the store's once freed.
    const int32_t count = store.count;
    {
        // The scope closes before the frees, so only the reset of the count falls inside the
        // marked change.
        ResultsChange change;
        store.count = 0;
    }
    for (int32_t i = 0; i < count; ++i) std::free(store.records[i].text);
}

int32_t commit_segment(int32_t id, bool final, const char *text, int64_t first_t0_ms,
                       int64_t last_t1_ms, int64_t to) {
    stream_state &s = stream();
    // Whisper may split a multi-byte character across segments: every stored
    // text is well-formed UTF-8, so that no read fails on it.
    char clean[3 * UTTERANCE_TEXT_SIZE];
    // The buffer allows three bytes per text byte. len is the cleaned length, which the partial
    // check below compares.
    const size_t len = utf8_sanitize(text, std::strlen(text), clean, sizeof clean);

    // Commits never overlap (worker, then stop's flush after the join), so the
    // floor and the start time are read without the mutex.
    const SegmentTimes t = place_segment(first_t0_ms, last_t1_ms, to, s.committed_t1_ms);
    const int32_t latency = commit_latency_ms(wall_clock_us(), s.start_us, t.t1_ms);

    std::lock_guard<std::mutex> lock(s.mutex);
    ResultsChange change;
    if (final) {
        push_segment(s.segments, s.stats, id, t.t0_ms, t.t1_ms, clean, latency, 1);
        // Only finals raise the floor, and only upward. The floor rises even when push_segment
        // dropped the record.
        if (s.committed_t1_ms < t.t1_ms) s.committed_t1_ms = t.t1_ms;
        return 1;
    }
    // Suppression goes by byte length alone, so a changed partial of the same length is also
    // skipped. A final never resets last_partial_len.
    if (static_cast<int32_t>(len) == s.last_partial_len) return 0;
    s.last_partial_len = static_cast<int32_t>(len);
    push_segment(s.segments, s.stats, id, t.t0_ms, t.t1_ms, clean, latency, 0);
    return 1;
}

void confirm_last_partial(int32_t id) {
    stream_state &s = stream();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The scan runs newest first and passes over other utterances and finals, so the newest
    // partial of id is found even behind a later final. Records already drained by a read are out
    // of reach, and then the call does nothing.
    for (int32_t i = s.segments.count - 1; i >= 0; --i) {
        const segment_record &r = s.segments.records[i];
        if (r.id != id || r.final) continue;
        // Taken before the push, which may move the array.
        const int64_t t0 = r.t0_ms, t1 = r.t1_ms;
        const int32_t latency = r.latency_ms;
        ResultsChange change;
        char *copy = copy_string(r.text, FaultSite::confirm_copy);
        // Without a copy the final still lands with empty text, but the floor stays put.
        // push_segment makes its own copy, so this one is freed.
        push_segment(s.segments, s.stats, id, t0, t1, copy ? copy : "", latency, 1);
        if (copy && s.committed_t1_ms < t1) s.committed_t1_ms = t1;
        std::free(copy);
        return;
    }
}

}  // namespace kws
