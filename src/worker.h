// The decode worker: follows the stream clock one step block at a time,
// gates each block and tracks the live utterance.
#pragma once

#include <cstdint>

namespace kws {

constexpr int64_t WAKE_TIMEOUT_US = 20000;

// The step block after `processed`: [start, end) with start raised to the
// oldest held sample; empty when length <= 0.
struct StepBlock {
    int64_t start;
    int64_t end;
    int32_t length;
};
StepBlock next_step_block(int64_t processed, int64_t step_samples, int64_t oldest);

// End of the final window of an utterance that a silent block ends:
// (block_end / 16 - silent_ms) * 16.
int64_t silence_limit(int64_t block_end, int64_t silent_ms);

// The worker thread's body; runs until stop is requested.
void decode_thread();

// Ends the live utterance with its final reading of [utt_start, min(utt_end,
// limit)) (limit <= 0: none), falling back to its newest pending partial.
void finalize_utterance(int64_t limit);

}  // namespace kws
