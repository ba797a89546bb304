#include "result_document.h"

#include <yyjson.h>

#include "faults.h"
#include "last_error.h"
#include "platform.h"
#include "stream_state.h"
#include "whisper_runtime.h"

namespace kws {
namespace {

// A segment object and its six keys and values; the root's three members and
// the stats object's nineteen, with room to spare.
constexpr size_t VALUES_PER_SEGMENT = 13;
constexpr size_t VALUES_OUTSIDE_SEGMENTS = 64;

// The result document's memory, kept from one read to the next: freed, a
// large document's pool would go back to the system once the host frees the
// text, and the next read would fault it all in again. Not thread-safe: used
// for the result document only, which reads build under the stream mutex.
// Fault-injection builds keep their hooked allocator; null (out of memory)
// falls back to malloc.
const yyjson_alc *document_allocator() {
    if (const yyjson_alc *hooked = json_allocator()) return hooked;
    static yyjson_alc *const kept = yyjson_alc_dyn_new();
    return kept;
}

char *write_and_free(yyjson_mut_doc *doc) {
    char *text = yyjson_mut_write_opts(doc, 0, json_allocator(), nullptr, nullptr);
    yyjson_mut_doc_free(doc);
    return text;
}

void add_segment(yyjson_mut_doc *doc, yyjson_mut_val *array, const segment_record &r) {
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    if (!o) return;
    yyjson_mut_obj_add_int(doc, o, "id", r.id);
    yyjson_mut_obj_add_int(doc, o, "t0_ms", r.t0_ms);
    yyjson_mut_obj_add_int(doc, o, "t1_ms", r.t1_ms);
    // The records outlive the document (the read drains them after writing
    // it): their texts are referenced, not copied.
    yyjson_mut_obj_add_str(doc, o, "text", r.text);
    yyjson_mut_obj_add_int(doc, o, "latency_ms", r.latency_ms);
    yyjson_mut_obj_add_bool(doc, o, "final", r.final != 0);
    yyjson_mut_arr_append(array, o);
}

// `alc` null: yyjson's default, malloc.
char *write_document(const yyjson_alc *alc, const segment_record *records, int32_t count,
                     const StatsSnapshot &stats) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(alc);
    if (!doc) return nullptr;
    // Every value in one pool, sized up front.
    yyjson_mut_doc_set_val_pool_size(doc, VALUES_PER_SEGMENT * static_cast<size_t>(count) +
                                              VALUES_OUTSIDE_SEGMENTS);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_int(doc, root, "count", count);
    yyjson_mut_val *array = yyjson_mut_arr(doc);
    for (int32_t i = 0; i < count; ++i) add_segment(doc, array, records[i]);
    yyjson_mut_obj_add_val(doc, root, "segments", array);
    yyjson_mut_obj_add_val(doc, root, "stats", build_stats_object(doc, stats));
    return write_and_free(doc);
}

}  // namespace

char *write_result_document(const segment_record *records, int32_t count,
                            const StatsSnapshot &stats) {
    return write_document(document_allocator(), records, count, stats);
}

char *write_error_document(const char *message) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(json_allocator());
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    if (!root) {
        yyjson_mut_doc_free(doc);
        return nullptr;
    }
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_strcpy(doc, root, "error", message);
    return write_and_free(doc);
}

char *read_results() {
    stream_state &s = stream();
    {
        std::unique_lock<std::mutex> lock(s.mutex, std::defer_lock);
        // Windows, from a DLL's exit code: the mutex's holder was ended where
        // it stood (under Wine it may still be ending, hence the wait first)
        // and no other thread of the process runs any more, so nothing can
        // change the results under this read. They are read without the
        // mutex, unless the holder was ended in the middle of changing them.
        const bool locked = lock_unless_abandoned(lock);
        if (!locked && !(process_detaching() && results_whole()))
            return write_error_document(MSG_STREAM_ABANDONED);
        if (s.running) {
            // The kept pool may have been left half changed by a read that
            // was ended: without the mutex the document takes fresh memory.
            char *text = write_document(locked ? document_allocator() : json_allocator(),
                                        s.segments.records, s.segments.count,
                                        take_stats_snapshot(s));
            drain_segments(s.segments);
            return text;
        }
    }
    set_error("%s", MSG_NO_STREAM);
    // The message itself rather than a copy of the last-error text, which
    // another thread may have replaced meanwhile.
    return write_error_document(MSG_NO_STREAM);
}

}  // namespace kws
