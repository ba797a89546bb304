// The header checks on their own: every released Whisper shape in every type
// whisper.cpp writes passes; each damaged value is named.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "model_format.h"
#include "platform.h"
#include "test_platform.h"

namespace {

using kws::TensorHeader;
using kws::WhisperHeader;

// One Whisper size. Its width and head count serve both the audio and the text side, since
// header_of copies them into both.
struct Shape {
    const char *name;
    int32_t n_vocab, state, heads, audio_layers, text_layers, mels;
};

// Every released shape, English-only and multilingual.
const Shape RELEASED_SHAPES[] = {
    {"tiny.en", 51864, 384, 6, 4, 4, 80},        {"tiny", 51865, 384, 6, 4, 4, 80},
    {"base.en", 51864, 512, 8, 6, 6, 80},        {"base", 51865, 512, 8, 6, 6, 80},
    {"small.en", 51864, 768, 12, 12, 12, 80},    {"small", 51865, 768, 12, 12, 12, 80},
    {"medium.en", 51864, 1024, 16, 24, 24, 80},  {"medium", 51865, 1024, 16, 24, 24, 80},
    {"large-v1", 51865, 1280, 20, 32, 32, 80},   {"large-v2", 51865, 1280, 20, 32, 32, 80},
    {"large-v3", 51866, 1280, 20, 32, 32, 128},  {"large-v3-turbo", 51866, 1280, 20, 32, 4, 128},
};

// A file type as the header's ftype field stores it, with the quantization block size that each
// tensor row must fill.
struct FileType {
    const char *name;
    int32_t ftype;
    int32_t block;  // row length must be a multiple of it
};

// f32 and f16 from the converter, the rest from whisper.cpp's quantizer
// (which adds its format version 2 in the thousands).
const FileType WRITTEN_TYPES[] = {
    {"f32", 0, 1},      {"f16", 1, 1},      {"q4_0", 2002, 32}, {"q4_1", 2003, 32},
    {"q5_0", 2008, 32}, {"q5_1", 2009, 32}, {"q8_0", 2007, 32}, {"q2_k", 2010, 256},
    {"q3_k", 2011, 256}, {"q4_k", 2012, 256}, {"q5_k", 2013, 256}, {"q6_k", 2014, 256},
};

// Fills the header in declaration order: vocabulary, audio context 1500, audio width, heads and
// layers, text context 448, text width, heads and layers, mel count, ftype, then a filter count
// equal to the mel count and filter length 201. For example, base gives {51865, 1500, 512, 8, 6,
// 448, 512, 8, 6, 80, ftype, 80, 201}.
WhisperHeader header_of(const Shape &s, int32_t ftype) {
    return {s.n_vocab, 1500, s.state, s.heads, s.audio_layers, 448, s.state,
            s.heads,   s.text_layers, s.mels, ftype, s.mels, 201};
}

// Width 64 with one head and one layer on each side, in f16 (ftype 1). NamesEachBadValue changes
// one field of it at a time, and the tensor table test expects 50 tensors from it.
WhisperHeader small_header() { return header_of({"scripted", 51864, 64, 1, 1, 1, 80}, 1); }

// Crosses the 12 shapes with the 12 written types, 144 headers in all.
TEST(WhisperHeaderCheck, AcceptsEveryReleasedShapeInEveryWrittenType) {
    for (const Shape &shape : RELEASED_SHAPES) {
        for (const FileType &type : WRITTEN_TYPES) {
            // Example: tiny's width of 384 leaves 384 % 256 = 128 under the k-quants, so those
            // must be refused with an "ftype = " message, while 384 % 32 = 0 lets q4_0 pass.
            const std::string problem = kws::whisper_header_problem(header_of(shape, type.ftype));
            // whisper.cpp can neither write nor load rows of partial blocks
            // (tiny's 384 in k-quants): those must be named, not loaded.
            // f32 files load, but ggml's CPU convolution aborts on their
            // kernels at the first encode: named too.
            if (shape.state % type.block == 0 && type.ftype != 0)
                EXPECT_EQ(problem, "") << shape.name << " " << type.name;
            else
                EXPECT_EQ(problem.rfind("ftype = ", 0), 0u) << shape.name << " " << type.name;
        }
        // Files from before the quantization format version.
        EXPECT_EQ(kws::whisper_header_problem(header_of(shape, 2)), "") << shape.name;
    }
}

// Each case changes one field of the small header and checks that the problem text begins with
// that field's name and value. Any explanation after it is checked only where the case spells it
// out.
TEST(WhisperHeaderCheck, NamesEachBadValue) {
    struct Case {
        // A pointer to one int32 member, applied with .* to a fresh copy, so each case differs
        // from small_header in exactly that field.
        int32_t WhisperHeader::*field;
        int32_t value;
        const char *named;  // start of the problem text
    };
    // Examples: 3 heads fail because 64 % 3 = 1; ftype 2012 is q4_K, whose 256-element blocks a
    // width of 64 cannot fill.
    const Case cases[] = {
        {&WhisperHeader::n_vocab, 0, "n_vocab = 0"},
        {&WhisperHeader::n_vocab, -1, "n_vocab = -1"},
        {&WhisperHeader::n_vocab, 51867, "n_vocab = 51867"},
        {&WhisperHeader::n_vocab, INT32_MAX, "n_vocab = 2147483647"},
        {&WhisperHeader::n_audio_ctx, 0, "n_audio_ctx = 0"},
        {&WhisperHeader::n_audio_ctx, -1500, "n_audio_ctx = -1500"},
        {&WhisperHeader::n_audio_ctx, 1501, "n_audio_ctx = 1501"},
        {&WhisperHeader::n_audio_state, 0, "n_audio_state = 0"},
        {&WhisperHeader::n_audio_state, INT32_MIN, "n_audio_state = -2147483648"},
        {&WhisperHeader::n_audio_state, 1 << 20, "n_audio_state = 1048576"},
        {&WhisperHeader::n_audio_head, 0, "n_audio_head = 0"},
        {&WhisperHeader::n_audio_head, -1, "n_audio_head = -1"},
        {&WhisperHeader::n_audio_head, 3, "n_audio_head = 3 (must divide n_audio_state = 64)"},
        {&WhisperHeader::n_audio_head, 128, "n_audio_head = 128"},
        {&WhisperHeader::n_audio_layer, 0, "n_audio_layer = 0"},
        {&WhisperHeader::n_audio_layer, -4, "n_audio_layer = -4"},
        {&WhisperHeader::n_audio_layer, 100000, "n_audio_layer = 100000"},
        {&WhisperHeader::n_audio_ctx, 99, "n_audio_ctx = 99 (must be 100 to 1500)"},
        {&WhisperHeader::n_text_ctx, 0, "n_text_ctx = 0"},
        {&WhisperHeader::n_text_ctx, 11, "n_text_ctx = 11 (must be 12 to 4096)"},
        {&WhisperHeader::n_text_ctx, INT32_MAX, "n_text_ctx = 2147483647"},
        {&WhisperHeader::n_text_state, 63, "n_text_state = 63 (must equal n_audio_state = 64)"},
        {&WhisperHeader::n_text_state, 0, "n_text_state = 0"},
        {&WhisperHeader::n_text_head, 0, "n_text_head = 0"},
        {&WhisperHeader::n_text_head, 7, "n_text_head = 7 (must divide n_text_state = 64)"},
        {&WhisperHeader::n_text_layer, 0, "n_text_layer = 0"},
        {&WhisperHeader::n_text_layer, -1, "n_text_layer = -1"},
        {&WhisperHeader::n_mels, 0, "n_mels = 0"},
        {&WhisperHeader::n_mels, 100000, "n_mels = 100000"},
        {&WhisperHeader::ftype, -1, "ftype = -1"},
        {&WhisperHeader::ftype, 0, "ftype = 0 (f32 weights cannot be decoded on the CPU; use f16)"},
        {&WhisperHeader::ftype, 4, "ftype = 4"},
        {&WhisperHeader::ftype, 5, "ftype = 5"},
        {&WhisperHeader::ftype, 15, "ftype = 15"},
        {&WhisperHeader::ftype, 24, "ftype = 24"},
        {&WhisperHeader::ftype, 99, "ftype = 99"},
        {&WhisperHeader::ftype, 2012, "ftype = 2012 (q4_K needs n_audio_state in multiples of 256)"},
        {&WhisperHeader::filter_n_mel, 81, "mel filter count = 81 (must equal n_mels = 80)"},
        {&WhisperHeader::filter_n_mel, -80, "mel filter count = -80"},
        {&WhisperHeader::filter_n_fft, 0, "mel filter length = 0"},
        {&WhisperHeader::filter_n_fft, 202, "mel filter length = 202 (must be 201)"},
    };
    // The untouched header must pass first. Otherwise every case below would only show this
    // baseline failure.
    ASSERT_EQ(kws::whisper_header_problem(small_header()), "");
    for (const Case &c : cases) {
        WhisperHeader h = small_header();
        h.*c.field = c.value;
        const std::string problem = kws::whisper_header_problem(h);
        // rfind from position 0 can match only at the start, so the result is 0 exactly when the
        // problem begins with the expected prefix. An empty problem gives npos and fails.
        EXPECT_EQ(problem.rfind(c.named, 0), 0u) << c.named << " gave \"" << problem << "\"";
    }
}

// Each entry holds n_dims, name length, ggml type and four sizes, with sizes beyond n_dims left at
// 1. n_dims 0 is accepted for a scalar.
TEST(TensorHeaderCheck, AcceptsWhisperAndSileroTensors) {
    const TensorHeader good[] = {
        {2, 26, 1, {64, 51864, 1, 1}},     // token embedding, f16
        {3, 20, 1, {3, 80, 64, 1}},        // convolution, f16
        {1, 30, 0, {64, 1, 1, 1}},         // bias, f32
        {2, 30, 12, {1280, 5120, 1, 1}},   // q4_K weight
        {0, 29, 0, {1, 1, 1, 1}},          // Silero's scalar bias
    };
    for (const TensorHeader &t : good) EXPECT_EQ(kws::tensor_header_problem(t), "");
}

// One bad field per case. Multiplying 65536 × 65536 × 2 gives 4,294,967,296 elements, more than 32
// bits hold. The last case puts 48 elements in a q4_0 row whose blocks hold 32.
TEST(TensorHeaderCheck, NamesEachBadField) {
    struct Case {
        TensorHeader t;
        const char *named;
    };
    const Case cases[] = {
        {{5, 10, 0, {1, 1, 1, 1}}, "n_dims = 5"},
        {{-1, 10, 0, {1, 1, 1, 1}}, "n_dims = -1"},
        {{1, 0, 0, {4, 1, 1, 1}}, "name length = 0"},
        {{1, -1, 0, {4, 1, 1, 1}}, "name length = -1"},
        {{1, 1 << 30, 0, {4, 1, 1, 1}}, "name length = 1073741824"},
        {{1, 10, -1, {4, 1, 1, 1}}, "type = -1"},
        {{1, 10, 4, {4, 1, 1, 1}}, "type = 4"},  // a removed type
        {{1, 10, 99, {4, 1, 1, 1}}, "type = 99"},
        {{2, 10, 0, {0, 4, 1, 1}}, "size = 0"},
        {{2, 10, 0, {4, -4, 1, 1}}, "size = -4"},
        {{3, 10, 0, {65536, 65536, 2, 1}}, "element count = 4294967296"},
        {{1, 10, 0, {4, 2, 1, 1}}, "size = 2 (must be 1 beyond n_dims)"},
        {{2, 10, 2, {48, 2, 1, 1}}, "row length = 48 (must be a multiple of 32 for q4_0)"},
    };
    for (const Case &c : cases) {
        const std::string problem = kws::tensor_header_problem(c.t);
        EXPECT_EQ(problem.rfind(c.named, 0), 0u) << c.named << " gave \"" << problem << "\"";
    }
}

// The table maps each tensor name to the type and sizes that whisper.cpp allocates for a header.
// For large-v3 in q4_K: 11 + 15 × 32 + 24 × 32 = 11 + 480 + 768 = 1,259.
TEST(WhisperTensorTable, HoldsWhatWhisperCppAllocates) {
    // One layer on each side: 11 + 15 + 24 = 50.
    EXPECT_EQ(kws::whisper_tensor_table(small_header()).size(), 50u);  // the scripted model
    const auto large = kws::whisper_tensor_table(header_of(RELEASED_SHAPES[10], 2012));
    EXPECT_EQ(large.size(), 1259u);  // 11 + 15 per encoder block + 24 per decoder block
    const kws::ExpectedTensor &embedding = large.at("decoder.token_embedding.weight");
    // Weight matrices take the file's type (12 for q4_K), convolutions stay f16, and biases are
    // f32 (type 0).
    EXPECT_EQ(embedding.type, 12);  // q4_K
    EXPECT_EQ(embedding.ne[0], 1280);
    EXPECT_EQ(embedding.ne[1], 51866);
    EXPECT_EQ(large.at("encoder.conv1.weight").type, 1);  // convolutions stay f16
    EXPECT_EQ(large.at("encoder.conv1.weight").ne[1], 128);
    EXPECT_EQ(large.at("decoder.blocks.31.cross_attn.value.bias").type, 0);
    // The cross-attention value has a bias but the key has none, so the key's bias has no entry.
    EXPECT_EQ(large.count("decoder.blocks.31.cross_attn.key.bias"), 0u);

    // Type 2 (q4_0) with three sizes; the file headers below carry four.
    const kws::ExpectedTensor weight{2, {64, 256, 1}};  // q4_0
    EXPECT_EQ(kws::tensor_mismatch({2, 10, 2, {64, 256, 1, 1}}, weight), "");
    EXPECT_EQ(kws::tensor_mismatch({2, 10, 1, {64, 256, 1, 1}}, weight), "is f16, not q4_0");
    // The text prints the file's four sizes and the table's three.
    EXPECT_EQ(kws::tensor_mismatch({2, 10, 2, {256, 64, 1, 1}}, weight),
              "has the shape [256, 64, 1, 1], not [64, 256, 1]");
    // q4_0 packs 32 elements into 18 bytes, so 64 × 256 elements take 2 × 18 × 256 = 9,216 bytes.
    EXPECT_EQ(kws::expected_data_bytes(weight), 64u / 32u * 18u * 256u);
}

// A model over 2 GiB in the layout of large-v3 f16, written sparse: header,
// filters, vocabulary and tensor headers at their true offsets, the tensor
// data left as holes, so it costs a few megabytes of disk. `edit` may change
// a tensor header before it is written; `short_by` cuts the file's end.
class SparseLargeModel : public ::testing::Test {
protected:
    // Each test writes into its own directory, which is removed with its contents afterwards.
    void SetUp() override { dir_ = test_platform::make_private_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes the sparse file, reopens it and returns inspect_whisper_file's verdict. If either
    // open fails, the EXPECT has already failed the test and a read_error verdict comes back.
    kws::FileVerdict inspect(const std::function<void(const std::string &, TensorHeader &)> &edit,
                             uint64_t short_by = 0) {
        const std::string path = (dir_ / "large-v3.bin").string();
        std::FILE *out = std::fopen(path.c_str(), "wb");
        EXPECT_NE(out, nullptr);
        if (!out) return {kws::FileVerdict::read_error, "cannot write"};
        const WhisperHeader h = header_of(RELEASED_SHAPES[10], 1);
        // The magic value, then the 13 header fields in WhisperHeader's order: 14 int32 values, 56
        // bytes.
        const int32_t head[] = {0x67676d6c, h.n_vocab, h.n_audio_ctx, h.n_audio_state,
                                h.n_audio_head, h.n_audio_layer, h.n_text_ctx, h.n_text_state,
                                h.n_text_head, h.n_text_layer, h.n_mels, h.ftype,
                                h.filter_n_mel, h.filter_n_fft};
        std::fwrite(head, sizeof head, 1, out);
        // The filters take 128 × 201 × 4 = 102,912 bytes; seeking past them leaves them unwritten.
        int64_t at = static_cast<int64_t>(sizeof head) +
                     int64_t{h.filter_n_mel} * h.filter_n_fft * 4;  // filters: a hole
        kws::seek_file(out, at);
        // The stored count is n_vocab − 1, which is 51,865 here. Each token is a four-byte length
        // followed by text such as "token0", with no terminator.
        const int32_t n_tokens = h.n_vocab - 1;
        at += write(out, &n_tokens, sizeof n_tokens);
        for (int32_t i = 0; i < n_tokens; ++i) {
            const std::string token = "token" + std::to_string(i);
            const uint32_t length = static_cast<uint32_t>(token.size());
            at += write(out, &length, sizeof length);
            at += write(out, token.data(), token.size());
        }
        // n_dims is 3 when the third size exceeds 1, else 2 when the second does, else 1. A bias
        // {1280, 1, 1} gets 1, and conv1's {3, 128, 1280} gets 3. The fourth size is always 1.
        for (const auto &[name, want] : kws::whisper_tensor_table(h)) {
            TensorHeader t{want.ne[2] > 1 ? 3 : want.ne[1] > 1 ? 2 : 1,
                           static_cast<int32_t>(name.size()), want.type,
                           {static_cast<int32_t>(want.ne[0]), static_cast<int32_t>(want.ne[1]),
                            static_cast<int32_t>(want.ne[2]), 1}};
            if (edit) edit(name, t);
            // The first 12 bytes of TensorHeader are n_dims, name length and type. Only n_dims of
            // the four sizes follow, then the name.
            at += write(out, &t, 12);
            at += write(out, t.ne, 4 * static_cast<size_t>(t.n_dims));
            at += write(out, name.data(), name.size());
            // The gap uses the table's byte count, not the edited header's, so the offsets stay
            // those of a whole model whatever the edit changes.
            at += static_cast<int64_t>(kws::expected_data_bytes(want));  // a hole
            kws::seek_file(out, at);
        }
        // The file must end past 2 GiB, beyond what a 32-bit offset can hold.
        EXPECT_GT(at, int64_t{INT32_MAX});
        // The last byte written sets the length; the rest of the data stays a hole.
        kws::seek_file(out, at - 1 - static_cast<int64_t>(short_by));
        // Writes the string's terminating zero byte as the last byte. With short_by = 1, the file
        // ends one byte before the last tensor's data is complete.
        write(out, "", 1);
        std::fclose(out);

        std::FILE *in = kws::open_for_reading(path.c_str());
        EXPECT_NE(in, nullptr);
        if (!in) return {kws::FileVerdict::read_error, "cannot read"};
        // The verdict kinds seen here are whole, truncated, damaged and read_error, with detail
        // text for the fault.
        const kws::FileVerdict verdict = kws::inspect_whisper_file(in);
        std::fclose(in);
        return verdict;
    }

    // Returns the requested size even when fwrite falls short, so the offsets keep following the
    // intended layout. The shortfall shows as a failed expectation.
    static int64_t write(std::FILE *out, const void *bytes, size_t size) {
        EXPECT_EQ(std::fwrite(bytes, 1, size, out), size);
        return static_cast<int64_t>(size);
    }

    std::filesystem::path dir_;
};

// No edit and no cut, so every header matches its data and the file must come out whole.
TEST_F(SparseLargeModel, IsFoundWholePast2GiB) {
    const kws::FileVerdict v = inspect(nullptr);
    EXPECT_EQ(v.kind, kws::FileVerdict::whole) << v.detail;
}

// Tensor 1258 is the last of the 1,259 in table order, so the missing byte falls inside its data.
TEST_F(SparseLargeModel, OneByteShortIsTruncated) {
    const kws::FileVerdict v = inspect(nullptr, 1);
    EXPECT_EQ(v.kind, kws::FileVerdict::truncated) << v.detail;
    EXPECT_EQ(v.detail.rfind("the file ends inside the data of tensor 1258", 0), 0u) << v.detail;
}

TEST_F(SparseLargeModel, ATensorSizedPast2GiBIsFound) {
    // The edited header claims 1280 × 1,000,000 f16 elements, 2,560,000,000 bytes, past 2 GiB. The
    // verdict must name the shape rather than report a truncation.
    const kws::FileVerdict v = inspect([](const std::string &name, TensorHeader &t) {
        if (name == "decoder.token_embedding.weight") t.ne[1] = 1000000;  // 2.56 GB of f16
    });
    EXPECT_EQ(v.kind, kws::FileVerdict::damaged);
    EXPECT_NE(v.detail.find("decoder.token_embedding.weight has the shape [1280, 1000000, 1, 1]"),
              std::string::npos)
        << v.detail;
}

}  // namespace
