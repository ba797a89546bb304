/*
 * Runs the stream's worker. decode_thread waits under the mutex until a whole step of unprocessed
 * audio is in the ring. It then copies the next block and advances processed_samples, and judges
 * the block with the speech gate after releasing the lock. Speech opens or extends the live
 * utterance and decodes it as a partial, cutting it at the maximum length. Silence finalizes the
 * utterance. The live-utterance fields are changed under the mutex but read by the worker without
 * it, since only the worker writes them while it runs.
 */
#include "worker.h"

#include <chrono>
#include <cstdlib>

#include "audio_ring.h"
#include "hold_points.h"
#include "platform.h"
#include "segment_store.h"
#include "speech_gate.h"
#include "stream_state.h"
#include "whisper_runtime.h"
#include "window_transcription.h"

namespace kws {
namespace {

struct WorkerSettings {
    int64_t step;     // S, samples
    int64_t pad;      // P, samples
    int64_t max_len;  // M, samples
};

// The gate's view of a judged block; an empty block carries on the current
// state instead.
gate_verdict judge_block(stream_state &s, float *copy, const StepBlock &b) {
    // A block with no copy, because it had no length or the copy failed, keeps the previous state.
    // In speech, it extends the utterance from the block start.
    if (!copy) return s.in_speech ? gate_verdict{true, b.start, 0} : gate_verdict{false, 0, 0};
    const GateSettings gate{s.gate, s.vad_ctx, s.config.vad_threshold, s.config.energy_threshold};
    const gate_verdict v = classify_block(gate, copy, b.length, b.start);
    // judge_block owns the copy and frees it.
    std::free(copy);
    return v;
}

// Caller holds the stream mutex and marks the change.
void open_utterance(stream_state &s, int64_t start, int64_t end) {
    s.utt_id = s.next_id;
    s.next_id += 1;
    s.utt_start = start;
    s.utt_end = end;
    s.utt_active = 1;
    s.last_partial_len = 0;
}

void on_silence(stream_state &s, int64_t block_end, int64_t silent_ms) {
    // An utterance is finalized only on the first silent block after speech, ending silent_ms
    // before the block's end.
    if (s.in_speech && s.utt_active) finalize_utterance(silence_limit(block_end, silent_ms));
    std::lock_guard<std::mutex> lock(s.mutex);
    ResultsChange change;
    s.stats.vad_skips += 1;
    s.in_speech = 0;
}

void on_speech(stream_state &s, const WorkerSettings &w, int64_t speech_start, int64_t oldest,
               int64_t block_end) {
    // The utterance starts P samples before the detected speech, but never before the oldest
    // sample still held.
    const int64_t padded = speech_start - w.pad > oldest ? speech_start - w.pad : oldest;
    int64_t from, to;
    int32_t id;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ResultsChange change;
        if (!s.utt_active) {
            open_utterance(s, padded, block_end);
        } else {
            // The start only moves earlier, so a later, less padded detection never shortens the
            // window.
            if (padded < s.utt_start) s.utt_start = padded;
            s.utt_end = block_end;
        }
        s.in_speech = 1;
        from = s.utt_start;
        to = s.utt_end;
        id = s.utt_id;
    }
    // A window below MIN_DECODE_SAMPLES is not decoded as a partial.
    if (to - from <= w.max_len) {
        if (to - from >= MIN_DECODE_SAMPLES) decode_window(from, to, id, false);
        return;
    }
    // Cut at the maximum length: partial and final of [from, from + M), then
    // go on under a new id from the cut.
    const int64_t cut = from + w.max_len;
    // With from 0, to 500000 and M 480000, the cut falls at 480000. That span is decoded and
    // finalized, and the rest carries on under the next id.
    decode_window(from, cut, id, false);
    finalize_utterance(cut);
    std::lock_guard<std::mutex> lock(s.mutex);
    ResultsChange change;
    // The new utterance ends at the ring's total at this moment, which can lie past the block just
    // judged.
    open_utterance(s, cut, s.ring.total);
}

}  // namespace

StepBlock next_step_block(int64_t processed, int64_t step_samples, int64_t oldest) {
    StepBlock b{};
    b.end = processed + step_samples;
    // If the ring overwrote unprocessed samples, the block starts at the oldest one and is shorter
    // than a step. When the whole step was lost, its length is not positive and no copy is made.
    b.start = processed > oldest ? processed : oldest;
    b.length = static_cast<int32_t>(b.end - b.start);
    return b;
}

int64_t silence_limit(int64_t block_end, int64_t silent_ms) {
    // The block end is rounded down to whole milliseconds before silent_ms is taken off. A result
    // at or below 0 is treated by finalize_utterance as no limit.
    return (block_end / SAMPLES_PER_MS - silent_ms) * SAMPLES_PER_MS;
}

void finalize_utterance(int64_t limit) {
    stream_state &s = stream();
    const int32_t id = s.utt_id;
    // The limit applies only when it is positive and earlier than utt_end; otherwise the whole
    // utterance is decoded.
    const int64_t end = limit > 0 && limit < s.utt_end ? limit : s.utt_end;
    // When no final record is committed, the newest partial, if there is one, is confirmed as the
    // utterance's result.
    if (!decode_window(s.utt_start, end, id, true) && s.last_partial_len > 0)
        confirm_last_partial(id);
    std::lock_guard<std::mutex> lock(s.mutex);
    ResultsChange change;
    s.utt_active = 0;
    s.last_partial_len = 0;
    // -1 marks that no utterance is live.
    s.utt_start = -1;
    s.utt_end = -1;
}

void decode_thread() {
    stream_state &s = stream();
    // The configuration is read without the mutex because only start writes it, and only while no
    // worker exists.
    const WorkerSettings w{s.config.step_ms * SAMPLES_PER_MS, s.config.vad_pad_ms * SAMPLES_PER_MS,
                           s.config.max_utterance_ms * SAMPLES_PER_MS};
    for (;;) {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (s.stop_requested) {
            lock.unlock();
            // The OpenMP pool belongs to this thread, so it is ended here before the thread
            // returns.
            end_decode_threads();
            return;
        }
        if (s.worker_parked || s.ring.total - s.processed_samples < w.step) {
            // A deadline on the wall clock, as the host's clock sees it.
            const auto deadline = std::chrono::system_clock::time_point(
                std::chrono::microseconds(wall_clock_us() + WAKE_TIMEOUT_US));
            // The worker wakes on a notify or at the deadline, and the loop checks stop, parking
            // and available audio again.
            s.wake.wait_until(lock, deadline);
            continue;
        }
        const int64_t oldest = ring_oldest(s.ring);
        const StepBlock block = next_step_block(s.processed_samples, w.step, oldest);
        int32_t copied = 0;
        float *copy = block.length > 0
                          ? ring_copy_span(s.ring, block.start, block.end, &copied, FaultSite::block_copy)
                          : nullptr;
        hold_point(HoldPoint::step_copy);
        {
            ResultsChange change;
            s.stats.steps += 1;
            // processed_samples advances under the lock before the block is judged, so the next
            // pass takes the following block even while this one decodes.
            s.processed_samples = block.end;
        }
        lock.unlock();

        const gate_verdict v = judge_block(s, copy, block);
        if (v.speech)
            on_speech(s, w, v.speech_start, oldest, block.end);
        else
            on_silence(s, block.end, v.silent_ms);
    }
}

}  // namespace kws
