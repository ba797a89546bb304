// The segment store: records committed since the last read, in commit order,
// and the rules by which a decoded window becomes a record.
#pragma once

#include <cstdint>

#include "statistics.h"

namespace kws {

struct segment_record {
    int32_t id;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t latency_ms;
    int32_t final;
    char *text;  // owned, well-formed UTF-8
};

struct SegmentStore {
    segment_record *records = nullptr;  // lives as long as the library
    int32_t count = 0;
    int32_t cap = 0;  // 0, then 32, doubling
};

struct SegmentTimes {
    int64_t t0_ms;
    int64_t t1_ms;
};

// t1 = min(to / 16, last_t1); t0 = max(first_t0, floor), never above t1.
SegmentTimes place_segment(int64_t first_t0_ms, int64_t last_t1_ms, int64_t to,
                           int64_t committed_t1_ms);

// Wall-clock ms since start minus t1, on the low 32 bits; never negative.
int32_t commit_latency_ms(int64_t now_us, int64_t start_us, int64_t t1_ms);

// Appends a record with its own copy of `text`; drops it silently when out of
// memory. Counts latency and finals. Caller holds the stream mutex and marks
// the change (ResultsChange).
void push_segment(SegmentStore &store, Statistics &stats, int32_t id, int64_t t0_ms,
                  int64_t t1_ms, const char *text, int32_t latency_ms, int32_t final);

// Frees every pending text; keeps the array. Caller holds the stream mutex.
void drain_segments(SegmentStore &store);

// Commits a decoded window's text (never empty) as a partial or final record
// of utterance `id`; a partial whose byte length repeats the previous one is
// suppressed. Takes the stream mutex. Returns 1 when a record was committed.
int32_t commit_segment(int32_t id, bool final, const char *text, int64_t first_t0_ms,
                       int64_t last_t1_ms, int64_t to);

// Commits a copy of the newest pending partial of `id` as its final, if any.
// Takes the stream mutex.
void confirm_last_partial(int32_t id);

}  // namespace kws
