// The layout of Whisper and Silero model files, checked before whisper.cpp
// reads them.
//
// whisper.cpp trusts what it reads: a cut file or an absurd header value makes
// it divide by zero, allocate without bound, index past its arrays or abort on
// an assertion. The checks here walk a file the way whisper.cpp will read it
// and accept it only when every value it would trust is sane and every byte it
// would ask for is there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace kws {

// The smallest text context with which whisper.cpp 1.9.1 can give a word.
// Each pass of whisper_full samples at most n_text_ctx / 2 - 4 tokens after
// its prompt, whatever the prompt holds (start of transcript, language, task,
// no-timestamps and the text it carries from the pass before, which it caps at
// n_text_ctx / 2 so that prompt and sample fit the context). Decoding with
// timestamps, as the engine does, a Whisper model opens a segment with a
// timestamp token, so its first word is the second token sampled.
constexpr int32_t MIN_TEXT_CTX = 12;

// The header values whisper.cpp reads before it allocates anything.
struct WhisperHeader {
    int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
    int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
    int32_t filter_n_mel, filter_n_fft;  // the mel filter bank that follows
};

// A tensor header as whisper.cpp reads it: n_dims, name length, type, then
// n_dims sizes (row length first).
struct TensorHeader {
    int32_t n_dims, name_length, type;
    int32_t ne[4];
};

// Empty when whisper.cpp 1.9.1 can build and run a model with this header
// for this engine's windows; otherwise names the first bad value, e.g.
// "n_audio_head = 0 (must divide n_audio_state = 64)". The text context must
// be at least MIN_TEXT_CTX and the audio context at least the smallest one a
// window asks for (AUDIO_CTX_MIN), since whisper_full fails on a window whose
// audio context exceeds the model's. Accepts every released Whisper shape in
// f16 and in each type whisper.cpp's quantizer writes whose block fits the
// state width; f32 is refused, since ggml's CPU convolution aborts on f32
// kernels.
std::string whisper_header_problem(const WhisperHeader &h);

// Empty when whisper.cpp can read this tensor header safely (dimensions,
// name length, a known type, positive sizes whose product fits its int32
// count, rows of whole blocks); otherwise names the bad field.
std::string tensor_header_problem(const TensorHeader &t);

// A tensor whisper.cpp allocates: its ggml type and three sizes.
struct ExpectedTensor {
    int32_t type;
    int64_t ne[3];
};

// Every tensor whisper.cpp allocates for a header without problem, by name. A
// file tensor must match its entry as whisper.cpp compares them (element count,
// sizes, data bytes): when whisper.cpp itself finds a mismatch it gives up
// without releasing the model memory it allocated.
std::map<std::string, ExpectedTensor> whisper_tensor_table(const WhisperHeader &h);

// Empty when whisper.cpp accepts this file tensor for `want`; else says why.
// With `exact_type` the file's type must be the allocated one, not only of
// the same byte size.
std::string tensor_mismatch(const TensorHeader &t, const ExpectedTensor &want,
                            bool exact_type = false);

// Bytes whisper.cpp reads for this tensor.
uint64_t expected_data_bytes(const ExpectedTensor &want);

// The outcome of walking a model file.
struct FileVerdict {
    enum Kind {
        whole,
        truncated,   // the file ends before a byte whisper.cpp will read
        bad_value,   // a value of the file's header (the part before the vocabulary)
        damaged,     // the vocabulary or a tensor is not what whisper.cpp can read
        read_error,  // the system failed to read the file
    };
    Kind kind;
    std::string detail;  // where the file ends, the value or part at fault, or the system's reason
};

// Walks an open file from its start to its end: the header, the mel filters,
// the vocabulary and every tensor, which must be exactly those of
// whisper_tensor_table. Offsets are 64-bit and tensor data is checked against
// the file's length and seeked over, never read, so a model of any size costs
// only its header reads. The position is left anywhere; rewind before handing
// the file to whisper.cpp.
FileVerdict inspect_whisper_file(std::FILE *file);

// The Silero file must match the one network whisper.cpp's graph is written
// for, tensor by tensor, and end after its last tensor, since whisper.cpp's
// Silero loader neither checks its values nor cleans up when it fails.
FileVerdict inspect_silero_file(std::FILE *file);

}  // namespace kws
