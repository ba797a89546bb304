// The one process-wide stream record. Private to the library.
//
// Locking: `mutex` guards every field that more than one thread touches.
// The configuration (`config`, `gate`, `vad_ctx`, `ctx`) is written only while
// no worker exists (by start, and by stop after the join), so the worker and
// window transcription read it without the mutex. While a worker runs, only
// the worker writes the live-utterance fields, `in_speech`, `processed_samples`
// and `next_id`, so it reads them without the mutex too.
#pragma once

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
};

// The record; zero-filled at load and never freed.
stream_state &stream();

}  // namespace kws
