/*
 * Turns one span of the ring's audio into one committed segment. decode_window copies the span
 * under the stream mutex and runs transcribe outside the mutex inside a WhisperCall. It then
 * counts the decode in the statistics and commits the joined text. transcribe builds the window
 * parameters, with an audio context scaled to the window length and the language resolved, and
 * runs whisper_full_window. For "auto", that function first makes a call with no audio to set the
 * audio context. Each segment text is passed through clean_segment_text into a TextCollector,
 * which joins the pieces and turns centisecond times into stream milliseconds.
 */
#include "window_transcription.h"

#include <cstdlib>
#include <cstring>

#include "audio_ring.h"
#include "hold_points.h"
#include "last_error.h"
#include "platform.h"
#include "segment_store.h"
#include "stream_state.h"
#include "utf8.h"
#include "whisper.h"
#include "whisper_runtime.h"

namespace kws {
namespace {

bool is_space(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Stops at the first ASCII letter or digit, or at any byte at or above 0x80. A text made only of
// punctuation and spaces, such as " - ", is rejected, while any non-ASCII text is kept.
bool has_content(const unsigned char *s) {
    for (; *s; ++s) {
        const unsigned char c = *s;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c >= 0x80)
            return true;
    }
    return false;
}

// Copies the window out of the ring under the mutex. Null when it is too
// short (*n below MIN_DECODE_SAMPLES) or out of memory.
float *copy_window(stream_state &s, int64_t from, int64_t to, int32_t *n, int64_t *start) {
    std::lock_guard<std::mutex> lock(s.mutex);
    // The window is clamped to the oldest sample still held, so a window whose start was
    // overwritten shrinks instead of failing: from 1000, oldest 5000 and to 20000 give a start of
    // 5000 and n of 15000.
    const int64_t oldest = ring_oldest(s.ring);
    *start = from > oldest ? from : oldest;
    *n = static_cast<int32_t>(to - *start);
    // *n is set even when null is returned, which lets the caller tell a short window apart from a
    // failed allocation.
    if (*n < MIN_DECODE_SAMPLES) return nullptr;
    int32_t copied = 0;
    return ring_copy_span(s.ring, *start, to, &copied, FaultSite::window_copy);
}

// The call that leaves whisper.cpp's state at `window`'s audio context and
// stops before its first encode: a fixed language (no identification), no
// samples (no mel), and a span of exactly whisper.cpp's 100 ms minimum, so its
// main loop ends at once. It computes nothing and yields no segment.
whisper_full_params context_setting_params(const whisper_full_params &window) {
    whisper_full_params p = window;
    p.language = "en";
    p.offset_ms = 0;
    p.duration_ms = 100;
    return p;
}

bool language_known(const char *language) {
    try {
        // A negative id or an exception from whisper.cpp both mean the code is not accepted.
        return whisper_lang_id(language) >= 0;
    } catch (...) {
        return false;
    }
}

// Runs whisper_full on the window and joins the cleaned segment texts; the
// wall-clock span of whisper_full goes to *decode_us. Returns whisper_full's
// code, or WHISPER_FULL_THREW when whisper.cpp throws. Once the process
// exits, whisper_full starts no further encode and no further decoder pass.
int transcribe(whisper_context *ctx, const StreamConfig &config, const float *window, int32_t n,
               TextCollector &joined, int64_t *decode_us) {
    const int64_t before = wall_clock_us();
    try {
        whisper_full_params params = window_params(config, audio_ctx_for(n, whisper_n_audio_ctx(ctx)),
                                                   whisper_is_multilingual(ctx) != 0);
        // Captureless lambdas convert to the plain function pointers the parameters hold. Once the
        // process exits, the encoder callback returns false, which skips the encode, and the abort
        // callback returns true.
        params.encoder_begin_callback = [](whisper_context *, whisper_state *, void *) {
            return !process_exiting();
        };
        params.abort_callback = [](void *) { return process_exiting(); };
        const int rc = whisper_full_window(ctx, params, window, n);
        *decode_us = wall_clock_us() - before;
        // On failure no segment is read, so joined stays empty.
        if (rc != 0) return rc;
        const int n_segments = whisper_full_n_segments(ctx);
        char piece[SEGMENT_TEXT_SIZE];
        for (int j = 0; j < n_segments; ++j) {
            const char *text = whisper_full_get_segment_text(ctx, j);
            // Empty and rejected segments are skipped. A piece that no longer fits ends the loop,
            // so later segments are dropped rather than joined after a gap.
            if (!text || !text[0] || !clean_segment_text(text, piece)) continue;
            if (!joined.add(piece, whisper_full_get_segment_t0(ctx, j),
                            whisper_full_get_segment_t1(ctx, j)))
                break;
        }
        return 0;
    } catch (...) {
        *decode_us = wall_clock_us() - before;
        // The time is recorded on a throw as well, so the decode still counts toward
        // decode_ms_sum.
        return WHISPER_FULL_THREW;
    }
}

}  // namespace

bool clean_segment_text(const char *text, char *piece) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    if (!has_content(s)) return false;
    while (is_space(*s)) ++s;
    // Only the first non-space character is tested; a bracket later in the text is kept.
    if (*s == '(' || *s == '*' || *s == '[') return false;

    size_t n = 0;
    bool pending_space = false;
    // A whitespace run becomes one space, written only before the next non-space byte, so trailing
    // whitespace never produces a space: "a \t\n b" gives "a b".
    for (; *s && n < SEGMENT_TEXT_MAX; ++s) {
        if (is_space(*s)) {
            pending_space = true;
            continue;
        }
        if (pending_space) {
            piece[n++] = ' ';
            pending_space = false;
            // n never passes SEGMENT_TEXT_MAX, which leaves piece[n] inside the SEGMENT_TEXT_SIZE
            // buffer for the terminator.
            if (n == SEGMENT_TEXT_MAX) break;
        }
        piece[n++] = static_cast<char>(*s);
    }
    // A cut piece ends on a whole character; trailing spaces go.
    if (*s) n = utf8_trim_partial_tail(piece, n);
    while (n > 0 && piece[n - 1] == ' ') --n;
    piece[n] = '\0';
    return true;
}

bool TextCollector::add(const char *piece, int64_t t0_cs, int64_t t1_cs) {
    const size_t piece_len = std::strlen(piece);
    // Room is kept for a separating space and the terminator. With a length of 8000, a 190-byte
    // piece needs 8192, which is more than 8191, so it is refused and nothing changes.
    if (length + piece_len + 2 > UTTERANCE_TEXT_SIZE - 1) return false;
    if (length > 0) text[length++] = ' ';
    std::memcpy(text + length, piece, piece_len + 1);
    length += piece_len;
    // Only the first joined piece sets first_t0_ms, while every piece moves last_t1_ms. With a
    // window start of 2000 ms and a t0 of 150 cs, the stream time is 3500 ms.
    if (first_t0_ms < 0) first_t0_ms = window_start_ms + 10 * t0_cs;
    last_t1_ms = window_start_ms + 10 * t1_cs;
    return true;
}

int32_t audio_ctx_for(int32_t n_samples, int32_t model_ctx) {
    // For 32000 samples this gives 100 + 160 = 260 positions. It is clamped to model_ctx first and
    // then raised to AUDIO_CTX_MIN, so the minimum wins when a model's context is below 100.
    int64_t ctx = static_cast<uint32_t>(n_samples) / 320u + AUDIO_CTX_MARGIN;
    if (ctx > model_ctx) ctx = model_ctx;
    if (ctx < AUDIO_CTX_MIN) ctx = AUDIO_CTX_MIN;
    return static_cast<int32_t>(ctx);
}

bool language_is_auto(const char *language) {
    // The match is exact, so "Auto" is treated as a language code and checked by language_known.
    return language[0] == '\0' || std::strcmp(language, "auto") == 0 ||
           std::strcmp(language, "AUTO") == 0;
}

const char *whisper_language(const char *configured, bool multilingual) {
    if (!language_is_auto(configured)) return configured;
    return multilingual ? "auto" : "en";
}

whisper_full_params window_params(const StreamConfig &config, int32_t audio_ctx, bool multilingual) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = config.n_threads;
    p.translate = false;
    p.no_context = true;
    p.no_timestamps = false;
    p.single_segment = false;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.max_tokens = config.max_tokens;
    p.audio_ctx = audio_ctx;
    p.detect_language = false;
    p.suppress_blank = true;
    p.temperature_inc = 0.0f;
    p.language = whisper_language(config.language, multilingual);
    return p;
}

int whisper_full_window(whisper_context *ctx, const whisper_full_params &params,
                        const float *samples, int32_t n) {
    // Only a window whose resolved language is "auto" pays for the extra context-setting call; an
    // English-only model never does, because it is given "en".
    if (std::strcmp(params.language, "auto") == 0) {
        const int rc = whisper_full(ctx, context_setting_params(params), nullptr, 0);
        if (rc != 0) return rc;
    }
    return whisper_full(ctx, params, samples, n);
}

int32_t decode_window(int64_t from, int64_t to, int32_t id, bool final) {
    stream_state &s = stream();
    int32_t n = 0;
    int64_t start = 0;
    float *window = copy_window(s, from, to, &n, &start);
    // A short window returns quietly. Null with enough samples can only mean the allocation
    // failed.
    if (n < MIN_DECODE_SAMPLES) return 0;
    if (!window) {
        set_error("%s", "out of memory allocating decode window");
        return 0;
    }

    hold_point(HoldPoint::decode);
    // Segment times are measured from the clamped start, not from `from`, because whisper.cpp
    // times the copied samples.
    TextCollector joined(start / SAMPLES_PER_MS);
    int64_t decode_us = 0;
    bool admitted = false;
    bool language_ok = false;
    int rc = 0;
    {
        // No lock is taken inside: the process's exit waits for this call.
        WhisperCall call;
        admitted = static_cast<bool>(call);
        // The language check sits inside the WhisperCall because whisper_lang_id calls into
        // whisper.cpp.
        language_ok = admitted && (language_is_auto(s.config.language) ||
                                   language_known(s.config.language));
        if (language_ok) rc = transcribe(s.ctx, s.config, window, n, joined, &decode_us);
    }
    // The copy is freed on every path before any return.
    std::free(window);
    // A call refused at exit counts nothing and sets no error.
    if (!admitted) return 0;
    if (!language_ok) {
        set_error("unknown language code: %s", s.config.language);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ResultsChange change;
        s.stats.decodes += 1;
        s.stats.decode_count += 1;
        // Failed and thrown decodes are counted too, so decode_avg_ms includes them. The time is
        // rounded to milliseconds through duration_ms.
        s.stats.decode_ms_sum += static_cast<int32_t>(duration_ms(0, decode_us));
    }
    if (rc != 0) {
        set_error("whisper_full failed with code %d", rc);
        return 0;
    }
    // Nothing is committed without text or without a positive span: a first_t0 of 3500 ms with a
    // last_t1 of 3500 ms is dropped.
    if (joined.length == 0 || joined.first_t0_ms < 0 || joined.first_t0_ms >= joined.last_t1_ms)
        return 0;
    return commit_segment(id, final, joined.text, joined.first_t0_ms, joined.last_t1_ms, to);
}

}  // namespace kws
