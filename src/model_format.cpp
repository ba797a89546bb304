#include "model_format.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "ggml.h"
#include "platform.h"
#include "window_transcription.h"

namespace kws {
namespace {

// Token ids are fixed in whisper.cpp: English-only models have 51,864
// tokens, multilingual ones 51,865 (99 languages) or 51,866 (100). Outside
// that range its special ids fall past the logits or its vocabulary padding
// asks for languages it does not know.
constexpr int32_t MIN_VOCAB = 51864;
constexpr int32_t MAX_VOCAB = 51866;
// 30 s of audio (whisper.cpp's chunk) fill 1,500 encoder positions.
constexpr int32_t MAX_AUDIO_CTX = 1500;
// Far beyond every released shape, small enough that no size overflows.
constexpr int32_t MAX_TEXT_CTX = 4096;
constexpr int32_t MAX_STATE = 8192;
constexpr int32_t MAX_LAYERS = 128;
constexpr int32_t MAX_MELS = 512;
// whisper.cpp's FFT has 400 points: bins 0 to 200.
constexpr int32_t FILTER_FFT_BINS = 201;
constexpr uint32_t MAX_TOKEN_BYTES = 1024;
constexpr int32_t MAX_NAME_BYTES = 256;
// "GGUF" read as a little-endian int32: the newer container, which
// whisper.cpp 1.9.1 does not read.
constexpr uint32_t GGUF_MAGIC = 0x46554747;

// The header values that have a range of their own, in the order they are
// checked.
struct HeaderBound {
    const char *name;
    int32_t WhisperHeader::*field;
    int32_t low, high;
};
constexpr HeaderBound HEADER_BOUNDS[] = {
    {"n_vocab", &WhisperHeader::n_vocab, MIN_VOCAB, MAX_VOCAB},
    {"n_audio_ctx", &WhisperHeader::n_audio_ctx, AUDIO_CTX_MIN, MAX_AUDIO_CTX},
    {"n_audio_state", &WhisperHeader::n_audio_state, 1, MAX_STATE},
    {"n_audio_layer", &WhisperHeader::n_audio_layer, 1, MAX_LAYERS},
    {"n_text_ctx", &WhisperHeader::n_text_ctx, MIN_TEXT_CTX, MAX_TEXT_CTX},
    {"n_text_layer", &WhisperHeader::n_text_layer, 1, MAX_LAYERS},
    {"n_mels", &WhisperHeader::n_mels, 1, MAX_MELS},
};

std::string describe(const char *name, int64_t value, const std::string &rule) {
    return std::string(name) + " = " + std::to_string(value) + " (" + rule + ")";
}

std::string within(const char *name, int64_t value, int64_t low, int64_t high) {
    if (value >= low && value <= high) return {};
    return describe(name, value, "must be " + std::to_string(low) + " to " + std::to_string(high));
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// What a file's magic says, for a file that is not a ggml model of `kind`.
std::string magic_problem(int32_t magic, const char *kind) {
    const uint32_t bits = static_cast<uint32_t>(magic);
    const std::string not_kind = std::string("not a ggml ") + kind + " model";
    if (bits == GGUF_MAGIC)
        return "magic = " + hex(bits) + " (a GGUF file, " + not_kind +
               "; whisper.cpp 1.9.1 does not read GGUF)";
    return "magic = " + hex(bits) + " (" + not_kind + ")";
}

// The weight type of each file type whisper.cpp writes (its converter writes
// f32 and f16, its quantizer the rest); GGML_TYPE_COUNT for others.
ggml_type weight_type(int32_t ftype) {
    switch (ftype) {
        case 0: return GGML_TYPE_F32;
        case 1: return GGML_TYPE_F16;
        case 2: return GGML_TYPE_Q4_0;
        case 3: return GGML_TYPE_Q4_1;
        case 7: return GGML_TYPE_Q8_0;
        case 8: return GGML_TYPE_Q5_0;
        case 9: return GGML_TYPE_Q5_1;
        case 10: return GGML_TYPE_Q2_K;
        case 11: return GGML_TYPE_Q3_K;
        case 12: return GGML_TYPE_Q4_K;
        case 13: return GGML_TYPE_Q5_K;
        case 14: return GGML_TYPE_Q6_K;
        default: return GGML_TYPE_COUNT;
    }
}

std::string heads_problem(const char *name, int32_t heads, const char *state_name, int32_t state) {
    if (heads >= 1 && heads <= state && state % heads == 0) return {};
    return describe(name, heads, std::string("must divide ") + state_name + " = " +
                                     std::to_string(state));
}

// Reads a model file front to back. It keeps its own 64-bit position and
// knows the file's length, so a skip is checked by arithmetic and done with
// one absolute seek: a damaged size never makes it read or seek far, and no
// offset passes through a 32-bit type. A failed read or seek is kept as the
// system's reason, which outranks whatever the walk concluded from it.
class FileWalk {
public:
    explicit FileWalk(std::FILE *file) : file_(file), length_(file_length(file)) {
        if (length_ < 0 || !seek_file(file_, 0)) fail();
    }

    enum Read { ok, end, partial };

    Read read_i32(int32_t &value) {
        const size_t n = read(&value, sizeof value);
        return n == sizeof value ? ok : n == 0 ? end : partial;
    }
    bool read_bytes(void *out, size_t size) { return read(out, size) == size; }

    // True when all n bytes are there; moves past them.
    bool skip(uint64_t n) {
        if (failed() || n > remaining()) return false;
        position_ += static_cast<int64_t>(n);
        if (!seek_file(file_, position_)) fail();
        return !failed();
    }

    bool at_end() const { return remaining() == 0; }
    int32_t error() const { return error_; }

private:
    uint64_t remaining() const {
        return position_ < length_ ? static_cast<uint64_t>(length_ - position_) : 0;
    }
    bool failed() const { return error_ != 0; }
    void fail() { error_ = errno != 0 ? errno : EIO; }

    size_t read(void *out, size_t size) {
        if (failed()) return 0;
        const size_t n = std::fread(out, 1, size, file_);
        position_ += static_cast<int64_t>(n);
        if (n < size && std::ferror(file_)) fail();
        return n;
    }

    std::FILE *file_;
    int64_t length_;
    int64_t position_ = 0;
    int32_t error_ = 0;
};

FileVerdict truncated(std::string where) { return {FileVerdict::truncated, std::move(where)}; }
FileVerdict bad(std::string what) { return {FileVerdict::bad_value, std::move(what)}; }
FileVerdict damaged(std::string what) { return {FileVerdict::damaged, std::move(what)}; }
FileVerdict whole() { return {FileVerdict::whole, {}}; }

// A failed read or seek names the system's reason instead of the verdict it
// led to.
FileVerdict settle(const FileWalk &walk, FileVerdict verdict) {
    if (walk.error() != 0) return {FileVerdict::read_error, std::strerror(walk.error())};
    return verdict;
}

std::string tensor_label(int32_t index) { return "tensor " + std::to_string(index) + " "; }

// Reads the tensor header at the current position, with the tensor's name.
FileVerdict read_tensor_header(FileWalk &walk, int32_t index, TensorHeader &t, std::string &name) {
    const std::string where = "the file ends inside the header of tensor " + std::to_string(index);
    if (walk.read_i32(t.n_dims) != FileWalk::ok || walk.read_i32(t.name_length) != FileWalk::ok ||
        walk.read_i32(t.type) != FileWalk::ok)
        return truncated(where);
    if (t.n_dims < 0 || t.n_dims > 4)
        return damaged(tensor_label(index) + describe("n_dims", t.n_dims, "must be 0 to 4"));
    for (int32_t i = 0; i < 4; ++i) {
        t.ne[i] = 1;
        if (i < t.n_dims && walk.read_i32(t.ne[i]) != FileWalk::ok) return truncated(where);
    }
    const std::string problem = tensor_header_problem(t);
    if (!problem.empty()) return damaged(tensor_label(index) + problem);
    name.assign(static_cast<size_t>(t.name_length), '\0');
    if (!walk.read_bytes(&name[0], name.size()))
        return truncated("the file ends inside the name of tensor " + std::to_string(index));
    return whole();
}

// Walks the tensors up to the end of the file: each must be one of `pending`
// (which it leaves), matching it, with all its data there; none may be left
// and nothing may follow. `exact_type`: see tensor_mismatch.
FileVerdict walk_tensors(FileWalk &walk, std::map<std::string, ExpectedTensor> pending,
                         bool exact_type) {
    const size_t expected = pending.size();
    for (int32_t index = 0; !pending.empty(); ++index) {
        if (walk.at_end())
            return truncated("the file ends after " + std::to_string(index) + " of its " +
                             std::to_string(expected) + " tensors");
        TensorHeader t{};
        std::string name;
        const FileVerdict v = read_tensor_header(walk, index, t, name);
        if (v.kind != FileVerdict::whole) return v;
        const auto want = pending.find(name);
        if (want == pending.end())
            return damaged(tensor_label(index) + "is not a tensor of this model or repeats one");
        const std::string mismatch = tensor_mismatch(t, want->second, exact_type);
        if (!mismatch.empty()) return damaged(tensor_label(index) + name + " " + mismatch);
        // whisper.cpp reads as many bytes as it allocated.
        if (!walk.skip(expected_data_bytes(want->second)))
            return truncated("the file ends inside the data of tensor " + std::to_string(index));
        pending.erase(want);
    }
    if (!walk.at_end()) return damaged("bytes follow the last tensor");
    return whole();
}

// The one network whisper.cpp's Silero graph is written for (channel counts
// 128 and 64, LSTM width 128, a 512-sample window with 64 samples of context).
struct SileroValue {
    const char *name;
    int32_t value;
};
constexpr SileroValue SILERO_ARCHITECTURE[] = {
    {"n_window", 512},
    {"n_context", 64},
    {"n_encoder_layers", 4},
    {"encoder_in_channels[0]", 129}, {"encoder_out_channels[0]", 128}, {"kernel_sizes[0]", 3},
    {"encoder_in_channels[1]", 128}, {"encoder_out_channels[1]", 64}, {"kernel_sizes[1]", 3},
    {"encoder_in_channels[2]", 64}, {"encoder_out_channels[2]", 64}, {"kernel_sizes[2]", 3},
    {"encoder_in_channels[3]", 64}, {"encoder_out_channels[3]", 128}, {"kernel_sizes[3]", 3},
    {"lstm_input_size", 128},
    {"lstm_hidden_size", 128},
    {"final_conv_in", 128},
    {"final_conv_out", 1},
};

std::map<std::string, ExpectedTensor> silero_tensor_table() {
    const int32_t f16 = GGML_TYPE_F16, f32 = GGML_TYPE_F32;
    return {
        {"_model.stft.forward_basis_buffer", {f16, {256, 1, 258}}},
        {"_model.encoder.0.reparam_conv.weight", {f16, {3, 129, 128}}},
        {"_model.encoder.0.reparam_conv.bias", {f32, {128, 1, 1}}},
        {"_model.encoder.1.reparam_conv.weight", {f16, {3, 128, 64}}},
        {"_model.encoder.1.reparam_conv.bias", {f32, {64, 1, 1}}},
        {"_model.encoder.2.reparam_conv.weight", {f16, {3, 64, 64}}},
        {"_model.encoder.2.reparam_conv.bias", {f32, {64, 1, 1}}},
        {"_model.encoder.3.reparam_conv.weight", {f16, {3, 64, 128}}},
        {"_model.encoder.3.reparam_conv.bias", {f32, {128, 1, 1}}},
        {"_model.decoder.rnn.weight_ih", {f32, {128, 512, 1}}},
        {"_model.decoder.rnn.bias_ih", {f32, {512, 1, 1}}},
        {"_model.decoder.rnn.weight_hh", {f32, {128, 512, 1}}},
        {"_model.decoder.rnn.bias_hh", {f32, {512, 1, 1}}},
        {"_model.decoder.decoder.2.weight", {f16, {128, 1, 1}}},
        {"_model.decoder.decoder.2.bias", {f32, {1, 1, 1}}},
    };
}
constexpr int32_t MAX_SILERO_TYPE_NAME = 256;

}  // namespace

std::string whisper_header_problem(const WhisperHeader &h) {
    std::string p;
    for (const HeaderBound &bound : HEADER_BOUNDS)
        if (!(p = within(bound.name, h.*bound.field, bound.low, bound.high)).empty()) return p;
    if (!(p = heads_problem("n_audio_head", h.n_audio_head, "n_audio_state", h.n_audio_state))
             .empty())
        return p;
    if (h.n_text_state != h.n_audio_state)
        return describe("n_text_state", h.n_text_state,
                        "must equal n_audio_state = " + std::to_string(h.n_audio_state));
    if (!(p = heads_problem("n_text_head", h.n_text_head, "n_text_state", h.n_text_state)).empty())
        return p;
    const ggml_type wtype = h.ftype < 0 ? GGML_TYPE_COUNT : weight_type(h.ftype % GGML_QNT_VERSION_FACTOR);
    if (wtype == GGML_TYPE_COUNT)
        return describe("ftype", h.ftype, "not a type whisper.cpp writes");
    // An f32 file loads, but its f32 convolution kernels abort ggml's CPU
    // im2col (it takes f16 kernels only) at the first encode.
    if (wtype == GGML_TYPE_F32)
        return describe("ftype", h.ftype, "f32 weights cannot be decoded on the CPU; use f16");
    const int64_t block = ggml_blck_size(wtype);
    if (h.n_audio_state % block != 0)
        return describe("ftype", h.ftype,
                        std::string(ggml_type_name(wtype)) + " needs n_audio_state in multiples of " +
                            std::to_string(block));
    if (h.filter_n_mel != h.n_mels)
        return describe("mel filter count", h.filter_n_mel,
                        "must equal n_mels = " + std::to_string(h.n_mels));
    if (h.filter_n_fft != FILTER_FFT_BINS)
        return describe("mel filter length", h.filter_n_fft,
                        "must be " + std::to_string(FILTER_FFT_BINS));
    return {};
}

std::string tensor_header_problem(const TensorHeader &t) {
    if (t.n_dims < 0 || t.n_dims > 4) return describe("n_dims", t.n_dims, "must be 0 to 4");
    std::string p;
    if (!(p = within("name length", t.name_length, 1, MAX_NAME_BYTES)).empty()) return p;
    if (t.type < 0 || t.type >= GGML_TYPE_COUNT || ggml_blck_size(static_cast<ggml_type>(t.type)) <= 0 ||
        ggml_type_size(static_cast<ggml_type>(t.type)) == 0)
        return describe("type", t.type, "not a ggml type");
    int64_t elements = 1;
    for (int32_t i = 0; i < t.n_dims; ++i) {
        if (t.ne[i] < 1) return describe("size", t.ne[i], "must be positive");
        elements *= t.ne[i];
        if (elements > INT32_MAX)
            return describe("element count", elements, "at most " + std::to_string(INT32_MAX));
    }
    for (int32_t i = t.n_dims; i < 4; ++i)
        if (t.ne[i] != 1) return describe("size", t.ne[i], "must be 1 beyond n_dims");
    const int64_t block = ggml_blck_size(static_cast<ggml_type>(t.type));
    if (t.ne[0] % block != 0)
        return describe("row length", t.ne[0],
                        std::string("must be a multiple of ") + std::to_string(block) + " for " +
                            ggml_type_name(static_cast<ggml_type>(t.type)));
    return {};
}

std::map<std::string, ExpectedTensor> whisper_tensor_table(const WhisperHeader &h) {
    const int32_t wtype = weight_type(h.ftype % GGML_QNT_VERSION_FACTOR);
    const int32_t conv = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const int64_t n = h.n_audio_state;  // equal to n_text_state
    std::map<std::string, ExpectedTensor> table;
    auto add = [&](const std::string &name, int32_t type, int64_t ne0, int64_t ne1 = 1,
                   int64_t ne2 = 1) { table[name] = {type, {ne0, ne1, ne2}}; };
    // The fifteen tensors of an attention block with its feed-forward part.
    auto block = [&](const std::string &b) {
        add(b + "mlp_ln.weight", GGML_TYPE_F32, n);
        add(b + "mlp_ln.bias", GGML_TYPE_F32, n);
        add(b + "mlp.0.weight", wtype, n, 4 * n);
        add(b + "mlp.0.bias", GGML_TYPE_F32, 4 * n);
        add(b + "mlp.2.weight", wtype, 4 * n, n);
        add(b + "mlp.2.bias", GGML_TYPE_F32, n);
    };
    // The nine tensors of one attention (`a` is "attn" or "cross_attn").
    auto attention = [&](const std::string &b, const std::string &a) {
        add(b + a + "_ln.weight", GGML_TYPE_F32, n);
        add(b + a + "_ln.bias", GGML_TYPE_F32, n);
        for (const char *part : {"query", "key", "value", "out"}) {
            add(b + a + "." + part + ".weight", wtype, n, n);
            if (std::strcmp(part, "key") != 0) add(b + a + "." + part + ".bias", GGML_TYPE_F32, n);
        }
    };
    add("encoder.positional_embedding", GGML_TYPE_F32, n, h.n_audio_ctx);
    add("encoder.conv1.weight", conv, 3, h.n_mels, n);
    add("encoder.conv1.bias", GGML_TYPE_F32, 1, n);
    add("encoder.conv2.weight", conv, 3, n, n);
    add("encoder.conv2.bias", GGML_TYPE_F32, 1, n);
    add("encoder.ln_post.weight", GGML_TYPE_F32, n);
    add("encoder.ln_post.bias", GGML_TYPE_F32, n);
    for (int32_t i = 0; i < h.n_audio_layer; ++i) {
        const std::string b = "encoder.blocks." + std::to_string(i) + ".";
        block(b);
        attention(b, "attn");
    }
    add("decoder.positional_embedding", GGML_TYPE_F32, n, h.n_text_ctx);
    add("decoder.token_embedding.weight", wtype, n, h.n_vocab);
    add("decoder.ln.weight", GGML_TYPE_F32, n);
    add("decoder.ln.bias", GGML_TYPE_F32, n);
    for (int32_t i = 0; i < h.n_text_layer; ++i) {
        const std::string b = "decoder.blocks." + std::to_string(i) + ".";
        block(b);
        attention(b, "attn");
        attention(b, "cross_attn");
    }
    return table;
}

uint64_t expected_data_bytes(const ExpectedTensor &want) {
    return static_cast<uint64_t>(ggml_row_size(static_cast<ggml_type>(want.type), want.ne[0])) *
           static_cast<uint64_t>(want.ne[1]) * static_cast<uint64_t>(want.ne[2]);
}

std::string tensor_mismatch(const TensorHeader &t, const ExpectedTensor &want, bool exact_type) {
    const int64_t elements = static_cast<int64_t>(t.ne[0]) * t.ne[1] * t.ne[2] * t.ne[3];
    if (t.ne[0] != want.ne[0] || t.ne[1] != want.ne[1] || t.ne[2] != want.ne[2] ||
        elements != want.ne[0] * want.ne[1] * want.ne[2])
        return "has the shape [" + std::to_string(t.ne[0]) + ", " + std::to_string(t.ne[1]) +
               ", " + std::to_string(t.ne[2]) + ", " + std::to_string(t.ne[3]) + "], not [" +
               std::to_string(want.ne[0]) + ", " + std::to_string(want.ne[1]) + ", " +
               std::to_string(want.ne[2]) + "]";
    // whisper.cpp's own size rule: the file type's element size over the
    // block of the type it allocated.
    const uint64_t file_bytes = static_cast<uint64_t>(elements) *
                                ggml_type_size(static_cast<ggml_type>(t.type)) /
                                static_cast<uint64_t>(ggml_blck_size(static_cast<ggml_type>(want.type)));
    if (file_bytes != expected_data_bytes(want) || (exact_type && t.type != want.type))
        return std::string("is ") + ggml_type_name(static_cast<ggml_type>(t.type)) + ", not " +
               ggml_type_name(static_cast<ggml_type>(want.type));
    return {};
}

namespace {

FileVerdict walk_whisper_file(FileWalk &walk) {
    int32_t magic = 0;
    WhisperHeader h{};
    int32_t *const fields[] = {&magic, &h.n_vocab, &h.n_audio_ctx, &h.n_audio_state,
                               &h.n_audio_head, &h.n_audio_layer, &h.n_text_ctx,
                               &h.n_text_state, &h.n_text_head, &h.n_text_layer, &h.n_mels,
                               &h.ftype, &h.filter_n_mel, &h.filter_n_fft};
    for (int32_t *field : fields) {
        if (walk.read_i32(*field) != FileWalk::ok)
            return truncated("the file ends inside its header");
        if (field == &magic && magic != GGML_FILE_MAGIC) return bad(magic_problem(magic, "Whisper"));
    }
    const std::string problem = whisper_header_problem(h);
    if (!problem.empty()) return bad(problem);

    const uint64_t filter_bytes = static_cast<uint64_t>(h.filter_n_mel) *
                                  static_cast<uint64_t>(h.filter_n_fft) * sizeof(float);
    if (!walk.skip(filter_bytes)) return truncated("the file ends inside the mel filters");

    int32_t n_tokens = 0;
    if (walk.read_i32(n_tokens) != FileWalk::ok)
        return truncated("the file ends before the vocabulary");
    if (n_tokens < 0 || n_tokens > h.n_vocab)
        return damaged(describe("vocabulary size", n_tokens,
                                "must be 0 to n_vocab = " + std::to_string(h.n_vocab)));
    // Tokens are read, not seeked over: a seek drops the stream's buffer.
    char token[MAX_TOKEN_BYTES];
    for (int32_t i = 0; i < n_tokens; ++i) {
        uint32_t length = 0;
        if (!walk.read_bytes(&length, sizeof length))
            return truncated("the file ends inside the vocabulary");
        if (length > MAX_TOKEN_BYTES)
            return damaged(describe(("length of token " + std::to_string(i)).c_str(), length,
                                    "at most " + std::to_string(MAX_TOKEN_BYTES)));
        if (!walk.read_bytes(token, length)) return truncated("the file ends inside the vocabulary");
    }
    return walk_tensors(walk, whisper_tensor_table(h), false);
}

FileVerdict walk_silero_file(FileWalk &walk) {
    const char *const header_end = "the file ends inside its header";
    int32_t value = 0;
    if (walk.read_i32(value) != FileWalk::ok) return truncated(header_end);
    if (value != GGML_FILE_MAGIC) return bad(magic_problem(value, "Silero"));
    if (walk.read_i32(value) != FileWalk::ok) return truncated(header_end);
    std::string p = within("model type length", value, 0, MAX_SILERO_TYPE_NAME);
    if (!p.empty()) return bad(p);
    if (!walk.skip(static_cast<uint64_t>(value))) return truncated(header_end);
    for (int i = 0; i < 3; ++i)  // version: any
        if (walk.read_i32(value) != FileWalk::ok) return truncated(header_end);
    for (const SileroValue &want : SILERO_ARCHITECTURE) {
        if (walk.read_i32(value) != FileWalk::ok) return truncated(header_end);
        if (value != want.value)
            return bad(describe(want.name, value, "must be " + std::to_string(want.value)));
    }
    return walk_tensors(walk, silero_tensor_table(), true);
}

}  // namespace

FileVerdict inspect_whisper_file(std::FILE *file) {
    FileWalk walk(file);
    return settle(walk, walk_whisper_file(walk));
}

FileVerdict inspect_silero_file(std::FILE *file) {
    FileWalk walk(file);
    return settle(walk, walk_silero_file(walk));
}

}  // namespace kws
