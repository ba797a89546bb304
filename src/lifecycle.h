// Start and stop of the one stream, and sample intake.
#pragma once

#include <cstdint>

#include "config.h"

namespace kws {

// Returns 0 when the new stream's worker runs, -1 with the last error set.
int32_t start_stream(const char *model_path, int32_t step_ms, int32_t length_ms, EnvLookup env);

// Ends the worker, flushes the live utterance as a final, releases the models
// and the ring. Safe in every state.
void stop_stream();

// Appends samples to the running stream's ring. Returns n or -1.
int32_t write_samples(const float *pcm, int32_t n);

}  // namespace kws
