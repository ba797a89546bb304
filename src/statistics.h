// Running statistics of a stream and the "stats" object of a read.
#pragma once

#include <cstdint>

#include "platform.h"

struct yyjson_mut_doc;
struct yyjson_mut_val;

namespace kws {

struct stream_state;

// Advanced under the stream mutex by the parts that do the counted work;
// reset by a start once its ring is allocated.
struct Statistics {
    int64_t steps = 0;           // step blocks taken (worker)
    int64_t decodes = 0;         // whisper_full calls (window transcription)
    int64_t vad_skips = 0;       // blocks handled as silence (worker)
    int64_t final_segments = 0;  // final records stored (segment store)
    int64_t latency_sum_ms = 0;  // over stored records (segment store)
    int64_t latency_max_ms = 0;
    int32_t latency_count = 0;
    int64_t decode_ms_sum = 0;   // wall time in whisper_full (window transcription)
    int32_t decode_count = 0;
};

// The values of the "stats" object, in their order. "elapsed_ms" alone is
// not taken with the others: the clock is read when that member is added, so
// it covers the time spent building the segments before it.
struct StatsSnapshot {
    int64_t steps, decodes, vad_skips, final_segments, dropped_samples;
    int64_t step_ms, max_utterance_ms, audio_ms, processed_ms;
    int64_t start_us;
    int64_t (*clock_us)() = wall_clock_us;
    int64_t next_id, committed_t1_ms;
    bool live;
    int64_t live_id;
    int32_t gate;
    int64_t lat_avg_ms, lat_max_ms, lat_samples, decode_avg_ms;
};

// Caller holds the stream mutex.
StatsSnapshot take_stats_snapshot(const stream_state &s);

// The object, its members added one by one; null when the object itself
// cannot be created.
yyjson_mut_val *build_stats_object(yyjson_mut_doc *doc, const StatsSnapshot &stats);

}  // namespace kws
