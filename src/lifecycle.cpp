#include "lifecycle.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "faults.h"
#include "hold_points.h"
#include "last_error.h"
#include "model_files.h"
#include "platform.h"
#include "speech_gate.h"
#include "stream_state.h"
#include "whisper.h"
#include "whisper_runtime.h"
#include "window_transcription.h"
#include "worker.h"

namespace kws {
namespace {

// Starts and stops are serialised, so two host threads can never create two
// workers or join one twice.
std::mutex lifecycle_mutex;

// Models a stop could not release because the process is exiting, and
// whisper.cpp's runtime may be gone: held here to the process's end. No start
// follows, so one pair is all there can be.
struct {
    whisper_context *ctx = nullptr;
    whisper_vad_context *vad_ctx = nullptr;
} models_left_to_exit;

void release_models(stream_state &s) {
    WhisperCall call;
    if (call) {
        if (s.vad_ctx) whisper_vad_free(s.vad_ctx);
        if (s.ctx) whisper_free(s.ctx);
    } else {
        // A later stop comes here again with none: keep what is held.
        if (s.vad_ctx) models_left_to_exit.vad_ctx = s.vad_ctx;
        if (s.ctx) models_left_to_exit.ctx = s.ctx;
    }
    s.vad_ctx = nullptr;
    s.ctx = nullptr;
}

void reset_stream(stream_state &s, int32_t ring_cap) {
    ResultsChange change;
    s.ring.cap = ring_cap;
    s.ring.count = 0;
    s.ring.head = 0;
    s.ring.dropped = 0;
    s.ring.total = 0;
    s.processed_samples = 0;
    drain_segments(s.segments);
    s.utt_active = 0;
    s.utt_id = 0;
    s.last_partial_len = 0;
    s.utt_start = -1;
    s.utt_end = -1;
    s.next_id = 1;
    s.committed_t1_ms = 0;
    s.in_speech = 0;
    s.stats = Statistics{};
}

// The utterance still open at stop, decoded as a final up to the audio written
// so far, at most the maximum utterance length from its start.
void flush_live_utterance(stream_state &s, std::unique_lock<std::mutex> &lock) {
    const int64_t start = s.utt_start;
    int64_t end = s.ring.total > s.utt_end ? s.ring.total : s.utt_end;
    const int64_t bound = start + static_cast<int64_t>(s.config.max_utterance_ms) * SAMPLES_PER_MS;
    if (end > bound) end = bound;
    const int32_t id = s.utt_id;
    lock.unlock();
    decode_window(start, end, id, true);
    end_decode_threads();
    lock.lock();
    ResultsChange change;
    if (s.committed_t1_ms < end / SAMPLES_PER_MS) s.committed_t1_ms = end / SAMPLES_PER_MS;
}

// Asks the worker to stop and joins it. `lock` holds s.mutex, and holds it
// again on return; the caller holds lifecycle_mutex.
void join_worker(stream_state &s, std::unique_lock<std::mutex> &lock) {
    s.stop_requested = 1;
    s.wake.notify_all();
    if (s.thread_started) {
        lock.unlock();
        s.worker_thread.join();
        lock.lock();
        s.thread_started = 0;
    }
}

// Caller holds lifecycle_mutex.
void end_stream() {
    stream_state &s = stream();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.running && !s.thread_started && !s.ctx) return;
    hold_point(HoldPoint::stop);
    join_worker(s, lock);
    if (s.utt_active) flush_live_utterance(s, lock);

    {
        ResultsChange change;
        s.utt_active = 0;
        s.last_partial_len = 0;
        s.utt_start = -1;
        s.utt_end = -1;
    }
    release_models(s);
    std::free(s.ring.samples);
    ResultsChange change;
    s.ring.samples = nullptr;
    s.ring.cap = 0;
    s.ring.count = 0;
    s.ring.head = 0;
    s.gate = GATE_OFF;
    s.ring.total = 0;
    s.processed_samples = 0;
}

}  // namespace

int32_t start_stream(const char *model_path, int32_t step_ms, int32_t length_ms, EnvLookup env) {
    if (!model_path || !model_path[0]) {
        set_error("%s", "model_path is NULL or empty");
        return -1;
    }
    // A start from a DLL's exit code on Windows: a thread the process ended
    // may hold the start's lock, and no worker could run.
    if (process_detaching()) {
        set_error("%s", MSG_PROCESS_EXITING);
        return -1;
    }
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    end_stream();
    if (process_exiting()) {
        set_error("%s", MSG_PROCESS_EXITING);
        return -1;
    }

    stream_state &s = stream();
    std::lock_guard<std::mutex> lock(s.mutex);
    {
        ResultsChange change;
        s.config = load_configuration(step_ms, length_ms, env, processor_count());
    }
    install_log_sink(env);

    hold_point(HoldPoint::model_load);
    s.ctx = load_whisper_model(model_path);
    if (!s.ctx) {
        set_error("failed to load whisper model: %s", model_path);
        return -1;
    }
    s.gate = GATE_OFF;
    s.vad_ctx = nullptr;
    const GateChoice gate = select_speech_gate(model_path, s.config.n_threads, env);
    s.gate = gate.mode;
    s.vad_ctx = gate.vad_ctx;

    std::free(s.ring.samples);
    const int32_t cap =
        ring_capacity(s.config.step_ms, s.config.length_ms, s.config.max_utterance_ms);
    s.ring.samples = static_cast<float *>(
        mem_calloc(FaultSite::ring, static_cast<size_t>(cap), sizeof(float)));
    if (!s.ring.samples) {
        release_models(s);
        set_error("%s", "out of memory allocating audio ring");
        return -1;
    }
    reset_stream(s, cap);
    {
        ResultsChange change;
        s.start_us = wall_clock_us();
        s.running = 1;
    }
    set_error("%s", MSG_NO_ERROR);
    s.stop_requested = 0;
    s.worker_parked = 0;
    try {
        if (inject_fault(FaultSite::thread_create))
            throw std::system_error(EAGAIN, std::generic_category());
        s.worker_thread = std::thread(decode_thread);
    } catch (const std::exception &) {  // std::system_error, or std::bad_alloc
        release_models(s);
        set_error("%s", "failed to create decode thread");
        return -1;
    }
    s.thread_started = 1;
    // The worker now runs the library's code: a host's unload must not unmap it.
    keep_module_loaded();
    return 0;
}

void stop_stream() {
    // Windows, from a DLL's exit code: the worker and whisper.cpp's threads
    // were ended where they stood, maybe holding a lock (the start's among
    // them), so nothing may wait or decode. The models go with the process.
    if (process_detaching()) {
        refuse_whisper_calls();
        return;
    }
    // Windows, under the loader lock (a plugin's DllMain or global destructor
    // as its host unloads it): no thread can end or start until it is free,
    // so a join or a decode would wait for ever. The worker is parked
    // instead: it finishes the decode in flight and takes no further step.
    // It is not left to end by itself: its end would run just as a host that
    // unloads its plugin and returns from main exits, and the thread-exit
    // code of winpthreads and libgomp, cut off there, leaves locks that the
    // process's exit then waits for. The open utterance stays open; the next
    // stop or start, outside the lock, ends the worker, flushes and releases.
    if (holds_loader_lock()) {
        stream_state &s = stream();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.worker_parked = 1;
        return;
    }
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    end_stream();
}

int32_t write_samples(const float *pcm, int32_t n) {
    if (!pcm || n <= 0) {
        set_error("%s", "pcm is NULL or n_samples <= 0");
        return -1;
    }
    stream_state &s = stream();
    {
        std::unique_lock<std::mutex> lock(s.mutex, std::defer_lock);
        if (!lock_unless_abandoned(lock)) {
            set_error("%s", MSG_STREAM_ABANDONED_WRITE);
            return -1;
        }
        if (s.running && s.ctx && !s.worker_parked) {
            ResultsChange change;
            ring_insert(s.ring, pcm, n);
            s.wake.notify_all();
            return n;
        }
    }
    set_error("%s", MSG_NO_STREAM);
    return -1;
}

}  // namespace kws
