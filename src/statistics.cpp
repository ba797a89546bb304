/*
 * Copies a stream's counters and live state into a flat snapshot while the caller holds the stream
 * mutex, then turns that snapshot into a yyjson object without needing the lock.
 * take_stats_snapshot derives the millisecond values and the averages. build_stats_object writes
 * each value as a named member and reads the clock for elapsed_ms only. The snapshot is taken
 * first and the object is built from it afterwards.
 */
#include "statistics.h"

#include <yyjson.h>

#include "audio_ring.h"
#include "speech_gate.h"
#include "stream_state.h"

namespace kws {

StatsSnapshot take_stats_snapshot(const stream_state &s) {
    const Statistics &c = s.stats;
    StatsSnapshot v{};
    v.steps = c.steps;
    v.decodes = c.decodes;
    v.vad_skips = c.vad_skips;
    v.final_segments = c.final_segments;
    v.dropped_samples = s.ring.dropped;
    v.step_ms = s.config.step_ms;
    v.max_utterance_ms = s.config.max_utterance_ms;
    // Both values are integer divisions of sample counts, so any fraction of a millisecond is
    // dropped.
    v.audio_ms = s.ring.total / SAMPLES_PER_MS;
    v.processed_ms = s.processed_samples / SAMPLES_PER_MS;
    v.start_us = s.start_us;
    v.next_id = s.next_id;
    v.committed_t1_ms = s.committed_t1_ms;
    v.live = s.utt_active != 0;
    // live_id is 0 whenever no utterance is live, and 0 is also the first id a stream hands out,
    // so a reader must test live rather than the id.
    v.live_id = s.utt_active ? s.utt_id : 0;
    v.gate = s.gate;
    // Both averages are integer divisions guarded against a zero count: a latency_sum_ms of 250
    // over 3 records gives 83, and no records gives 0.
    v.lat_avg_ms = c.latency_count > 0 ? c.latency_sum_ms / c.latency_count : 0;
    v.lat_max_ms = c.latency_max_ms;
    v.lat_samples = c.latency_count;
    v.decode_avg_ms = c.decode_count > 0 ? c.decode_ms_sum / c.decode_count : 0;
    return v;
}

yyjson_mut_val *build_stats_object(yyjson_mut_doc *doc, const StatsSnapshot &v) {
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    if (!o) return nullptr;
    yyjson_mut_obj_add_int(doc, o, "steps", v.steps);
    yyjson_mut_obj_add_int(doc, o, "decodes", v.decodes);
    yyjson_mut_obj_add_int(doc, o, "vad_skips", v.vad_skips);
    yyjson_mut_obj_add_int(doc, o, "final_segments", v.final_segments);
    yyjson_mut_obj_add_int(doc, o, "dropped_samples", v.dropped_samples);
    yyjson_mut_obj_add_int(doc, o, "step_ms", v.step_ms);
    yyjson_mut_obj_add_int(doc, o, "max_utterance_ms", v.max_utterance_ms);
    yyjson_mut_obj_add_int(doc, o, "audio_ms", v.audio_ms);
    yyjson_mut_obj_add_int(doc, o, "processed_ms", v.processed_ms);
    yyjson_mut_obj_add_int(doc, o, "elapsed_ms", duration_ms(v.start_us, v.clock_us()));
    yyjson_mut_obj_add_int(doc, o, "next_id", v.next_id);
    yyjson_mut_obj_add_int(doc, o, "committed_t1_ms", v.committed_t1_ms);
    yyjson_mut_obj_add_bool(doc, o, "live", v.live);
    yyjson_mut_obj_add_int(doc, o, "live_id", v.live_id);
    // The gate is kept as its integer mode and written as the name gate_name gives; the strcpy
    // variant copies the name into the document, so its storage need not outlive doc.
    yyjson_mut_obj_add_strcpy(doc, o, "gate", gate_name(v.gate));
    yyjson_mut_obj_add_int(doc, o, "lat_avg_ms", v.lat_avg_ms);
    yyjson_mut_obj_add_int(doc, o, "lat_max_ms", v.lat_max_ms);
    yyjson_mut_obj_add_int(doc, o, "lat_samples", v.lat_samples);
    yyjson_mut_obj_add_int(doc, o, "decode_avg_ms", v.decode_avg_ms);
    return o;
}

}  // namespace kws
