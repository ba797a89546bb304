// Window transcription: one span of the stream clock through whisper_full
// into one cleaned line of text with its times, committed as a segment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "config.h"
#include "whisper.h"

namespace kws {

constexpr size_t SEGMENT_TEXT_MAX = 2047;
constexpr size_t SEGMENT_TEXT_SIZE = SEGMENT_TEXT_MAX + 1;
constexpr size_t UTTERANCE_TEXT_SIZE = 8192;
constexpr int32_t AUDIO_CTX_MIN = 100;
constexpr int32_t AUDIO_CTX_MARGIN = 160;
// The failure code reported for a decode in which whisper.cpp threw an
// exception (its own codes are small negative numbers).
constexpr int WHISPER_FULL_THREW = -1000;

// Cleans one recognised segment into `piece` (SEGMENT_TEXT_SIZE bytes): drops
// texts without a letter, digit or non-ASCII byte and texts that open with
// '(', '*' or '['; folds whitespace runs to one space; trims; cuts at 2,047
// bytes on a character boundary. Returns false when the text is rejected.
bool clean_segment_text(const char *text, char *piece);

// The window's pieces joined by single spaces, with the stream times of the
// first and the latest joined piece.
struct TextCollector {
    char text[UTTERANCE_TEXT_SIZE] = {};
    size_t length = 0;
    int64_t window_start_ms = 0;
    int64_t first_t0_ms = -1;
    int64_t last_t1_ms = -1;

    explicit TextCollector(int64_t start_ms) : window_start_ms(start_ms) {}

    // t0_cs, t1_cs: segment times in centiseconds from the window start.
    // Returns false, joining nothing, when the piece no longer fits: the
    // collection ends there.
    bool add(const char *piece, int64_t t0_cs, int64_t t1_cs);
};

// Encoder positions for a window of n samples: n / 320 + 160, within
// [AUDIO_CTX_MIN, model_ctx] (the lower limit wins).
int32_t audio_ctx_for(int32_t n_samples, int32_t model_ctx);

// Empty, "auto" or "AUTO" (exactly) means language identification.
bool language_is_auto(const char *language);

// The language whisper.cpp is given for the configured one: "auto" asks it to
// identify the language of every window, which costs an encoder pass of its
// own. An English-only model takes no language token, so what it would
// identify changes nothing but the cost: it is given "en". Any other text is
// passed on as it stands.
const char *whisper_language(const char *configured, bool multilingual);

// The whisper_full parameters of every window decode: greedy, timestamps on,
// no carried context, `audio_ctx` encoder positions, the language as
// whisper_language gives it (`config` must outlive the result).
whisper_full_params window_params(const StreamConfig &config, int32_t audio_ctx, bool multilingual);

// whisper_full over one window. whisper.cpp identifies the language with an
// encoder pass at the audio context its state kept from the call before (the
// model's whole context on a new one), so a window that asks for it first
// sets that context to its own. Returns whisper_full's code.
int whisper_full_window(whisper_context *ctx, const whisper_full_params &params,
                        const float *samples, int32_t n);

// Transcribes [from, to) and commits the text as a partial or final record of
// utterance `id`. Called without the stream mutex; one caller at a time.
// Returns 1 when a record was committed. An exception inside whisper.cpp is a
// failed decode with code WHISPER_FULL_THREW.
int32_t decode_window(int64_t from, int64_t to, int32_t id, bool final);

}  // namespace kws
