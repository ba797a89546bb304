// The one process-wide stream record. Private to the library.
//
// Locking: `mutex` guards every field that more than one thread touches.
// The configuration (`config`, `gate`, `vad_ctx`, `ctx`) is written only while
// no worker exists (by start, and by stop after the join), so the worker and
// window transcription read it without the mutex. While a worker runs, only
// the worker writes the live-utterance fields, `in_speech`, `processed_samples`
// and `next_id`, so it reads them without the mutex too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "audio_ring.h"
#include "config.h"
#include "segment_store.h"
#include "speech_gate.h"
#include "statistics.h"

struct whisper_context;
struct whisper_vad_context;

namespace kws {

constexpr int64_t MIN_DECODE_SAMPLES = 12800;  // 800 ms

struct stream_state {
    std::mutex mutex;
    std::condition_variable wake;  // worker waits for audio; write and stop notify

    std::thread worker_thread;  // joinable while thread_started
    int32_t thread_started = 0;
    int32_t stop_requested = 0;
    // The worker takes no further step and waits for the stop that ends it,
    // and writes are refused: set by a stop that cannot join (under Windows'
    // loader lock), cleared by a start.
    int32_t worker_parked = 0;
    int32_t running = 0;  // a start reached worker creation; never cleared

    whisper_context *ctx = nullptr;          // start to stop
    whisper_vad_context *vad_ctx = nullptr;  // set only with the Silero gate
    StreamConfig config;                     // written by start only
    gate_mode gate = GATE_OFF;               // start; stop sets GATE_OFF

    AudioRing ring;                 // mutex
    int64_t processed_samples = 0;  // end of the last block taken; worker
    int64_t committed_t1_ms = 0;    // highest end of a final; floor for later starts
    int32_t in_speech = 0;          // worker

    SegmentStore segments;  // mutex
    int32_t next_id = 0;    // worker (read by stats under the mutex)
    Statistics stats;       // mutex
    int64_t start_us = 0;   // start only

    // Live utterance: written by the worker (and by start/stop with no worker).
    int32_t utt_active = 0;
    int64_t utt_start = 0;
    int64_t utt_end = 0;
    int32_t utt_id = 0;
    int32_t last_partial_len = 0;  // bytes of the newest partial of the live utterance

    // Changes of what a read reports under way (ResultsChange); written under
    // the mutex only.
    std::atomic<int32_t> results_changing{0};
};

// The record; zero-filled at load and never freed.
stream_state &stream();

// Brackets the lines that change what a read reports (the pending segments,
// the statistics, the stream clock, the live utterance), under the mutex.
// Windows ends a process's other threads wherever they stand before its DLLs'
// exit code runs, the mutex's holder among them; a read there takes the
// results without the mutex only when no change was under way. Allocations
// and audio copies stay outside the marks, so a thread ended in one of them
// costs the host nothing. The signal fences keep the compiler from moving the
// change's stores across the marks; the thread's end makes them visible.
class ResultsChange {
public:
    ResultsChange() : marks_(stream().results_changing) {
        marks_.store(marks_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~ResultsChange() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        marks_.store(marks_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
    ResultsChange(const ResultsChange &) = delete;
    ResultsChange &operator=(const ResultsChange &) = delete;

private:
    std::atomic<int32_t> &marks_;
};

// True when no change of the results is under way, nor was left half done
// by a thread that ended inside it.
inline bool results_whole() {
    return stream().results_changing.load(std::memory_order_relaxed) == 0;
}

}  // namespace kws
