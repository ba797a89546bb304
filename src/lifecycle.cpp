#include "lifecycle.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "faults.h"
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
    lock.lock();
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
    join_worker(s, lock);
    if (s.utt_active) flush_live_utterance(s, lock);

    s.utt_active = 0;
    s.last_partial_len = 0;
    s.utt_start = -1;
    s.utt_end = -1;
    release_models(s);
    std::free(s.ring.samples);
    s.ring.samples = nullptr;
    s.ring.cap = 0;
    s.ring.count = 0;
    s.ring.head = 0;
    s.gate = GATE_OFF;
    s.ring.total = 0;
    s.processed_samples = 0;
}

// Windows ends every other thread of the process before its DLLs' exit code
// runs (a plugin's static destructors among it). A worker gone without having
// been asked to stop means that has happened: a lock it or whisper.cpp's
// threads held may stay held, so nothing may wait or decode any more. Caller
// holds lifecycle_mutex, under which the worker's fields are stable.
bool worker_ended_by_process_exit(stream_state &s) {
    if (!s.thread_started || s.stop_requested || !thread_has_ended(s.worker_thread)) return false;
    refuse_whisper_calls();
    return true;
}

}  // namespace

int32_t start_stream(const char *model_path, int32_t step_ms, int32_t length_ms, EnvLookup env) {
    if (!model_path || !model_path[0]) {
        set_error("%s", "model_path is NULL or empty");
        return -1;
    }
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    end_stream();
    if (process_exiting()) {
        set_error("%s", "the process is exiting: no stream can start");
        return -1;
    }

    stream_state &s = stream();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.config = load_configuration(step_ms, length_ms, env, processor_count());
    install_log_sink(env);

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
    s.start_us = wall_clock_us();
    set_error("%s", MSG_NO_ERROR);
    s.stop_requested = 0;
    s.running = 1;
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
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex);
    if (worker_ended_by_process_exit(stream())) return;
    end_stream();
}

int32_t write_samples(const float *pcm, int32_t n) {
    if (!pcm || n <= 0) {
        set_error("%s", "pcm is NULL or n_samples <= 0");
        return -1;
    }
    stream_state &s = stream();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.running && s.ctx) {
            ring_insert(s.ring, pcm, n);
            s.wake.notify_all();
            return n;
        }
    }
    set_error("%s", MSG_NO_STREAM);
    return -1;
}

}  // namespace kws
