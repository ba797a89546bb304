/*
 * kalvurne-whisper-stream: live speech-to-text over whisper.cpp.
 *
 * One stream per process. A host starts a stream on a Whisper model, pushes
 * 16 kHz mono float samples in chunks of any size, polls JSON results and
 * stops the stream.
 *
 * Thread safety: tarnwick_write, tarnwick_read, tarnwick_last_error,
 * tarnwick_version and tarnwick_free_string may be called from any thread at
 * any time. tarnwick_start and tarnwick_stop are serialised against each
 * other by the library, and may also be called from any thread.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef TARNWICK_H
#define TARNWICK_H

#if defined(_WIN32)
#  if defined(TARNWICK_BUILDING)
#    define TARNWICK_API __declspec(dllexport)
#  else
#    define TARNWICK_API __declspec(dllimport)
#  endif
#else
#  define TARNWICK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Lifecycle -------------------------------------------------------- */

/*
 * Starts the stream, stopping (and flushing) any stream that runs.
 *   model_path  path of a ggml Whisper model; must be non-NULL and non-empty.
 *   step_ms     step length in ms; 0 or less takes the default 500, capped at 10000.
 *   length_ms   window length in ms; 0 or less derives it from the step.
 * Returns 0 when the stream runs; -1 on failure, the reason then being in
 * tarnwick_last_error(). On success the last error reads "no error".
 * Environment variables TARNWICK_* are read at every start (see README).
 */
TARNWICK_API int tarnwick_start(const char *model_path, int step_ms, int length_ms);

/*
 * Stops the stream: ends the worker, transcribes the utterance still open as
 * a final segment and releases the model. Segments committed so far stay
 * readable through tarnwick_read. Safe in every state, also twice.
 * Call it before unloading the library.
 */
TARNWICK_API void tarnwick_stop(void);

/* ---- Audio and results ------------------------------------------------ */

/*
 * Pushes n_samples samples (32-bit float, 16 kHz, mono). pcm is only read
 * during the call. Returns n_samples, or -1 when pcm is NULL, n_samples <= 0
 * or no stream runs (reason in tarnwick_last_error()). When the audio ring is
 * full the oldest samples are overwritten and counted as dropped.
 */
TARNWICK_API int tarnwick_write(const float *pcm, int n_samples);

/*
 * Returns every segment committed since the previous read, with running
 * statistics, as one NUL-terminated compact JSON text:
 *   {"count":N,"segments":[{"id","t0_ms","t1_ms","text","latency_ms","final"}...],"stats":{...}}
 * "stats" holds 19 keys in a fixed order: steps, decodes, vad_skips,
 * final_segments, dropped_samples, step_ms, max_utterance_ms, audio_ms,
 * processed_ms, elapsed_ms, next_id, committed_t1_ms, live, live_id, gate,
 * lat_avg_ms, lat_max_ms, lat_samples, decode_avg_ms. The README's "The result
 * document" gives the unit and meaning of each field.
 * Before any start: {"error":"..."}. The text belongs to the caller, who
 * releases it with tarnwick_free_string. Returns NULL when no text could be
 * produced (out of memory); the pending segments are drained all the same.
 */
TARNWICK_API char *tarnwick_read(void);

/* ---- Errors and small exports ----------------------------------------- */

/*
 * Returns the most recent error message (at most 1023 bytes), "" before any
 * message. A message that quotes the model path or the language code quotes
 * it byte for byte, cut at 1023 bytes. The text is a snapshot owned by the library, valid until the
 * same thread calls tarnwick_last_error again; each thread gets its own copy,
 * so reading it never races with a writer.
 */
TARNWICK_API const char *tarnwick_last_error(void);

/* Releases a text returned by tarnwick_read. NULL is accepted. */
TARNWICK_API void tarnwick_free_string(char *text);

/* Returns the library version, "1.0.0". Owned by the library. */
TARNWICK_API const char *tarnwick_version(void);

#ifdef __cplusplus
}
#endif

#endif /* TARNWICK_H */
