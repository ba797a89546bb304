// The JSON text that a read returns.
#pragma once

#include <cstdint>

#include "segment_store.h"
#include "statistics.h"

namespace kws {

// {"count":N,"segments":[...],"stats":{...}}, malloc'ed; null when the
// document or its text cannot be produced. One caller at a time (reads hold
// the stream mutex): the document's memory is kept between calls.
char *write_result_document(const segment_record *records, int32_t count,
                            const StatsSnapshot &stats);

// {"error":"<message>"}, malloc'ed; null when out of memory.
char *write_error_document(const char *message);

// The read: the result document with every pending record, which it drains
// whatever the outcome; the error document before any start.
char *read_results();

}  // namespace kws
