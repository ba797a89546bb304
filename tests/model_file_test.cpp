// Damaged model files through the public interface: each case starts a stream
// on a cut or altered copy of a model and decodes once, in a process of its
// own (a gtest death test, which re-runs this program for the case), so that
// an abort or a hang shows as that case failing rather than ending the run.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api_support.h"
#include "tarnwick.h"
#include "test_platform.h"

namespace {

namespace fs = std::filesystem;

// A start and one decode of a small file take well under a second, and a few
// seconds under ThreadSanitizer on a busy machine; a case still running after
// this long has hung.
constexpr int CASE_SECONDS = 120;

// Every cut of a sweep, or every n-th (KWS_SWEEP_THIN): the ThreadSanitizer
// build, where each process start is slow, takes a sample.
std::vector<size_t> thinned(const std::vector<size_t> &cuts) {
    std::vector<size_t> kept;
    for (size_t i = 0; i < cuts.size(); i += KWS_SWEEP_THIN) kept.push_back(cuts[i]);
    return kept;
}

std::vector<char> file_bytes(const std::string &path) {
    std::vector<char> bytes(static_cast<size_t>(fs::file_size(path)));
    std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

int32_t int_at(const std::vector<char> &bytes, size_t offset) {
    int32_t v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// Where a case writes its damaged copy: beside the generated models, in a
// folder of its test's own, since ctest runs the tests side by side.
std::string case_path(const std::string &name) {
    const fs::path dir = fs::path(KWS_TEST_MODELS).parent_path() / "damaged-models" /
                         ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir);
    return (dir / name).string();
}

// The first `size` bytes, with an int32 replaced when `offset` is given.
std::string write_copy(const std::string &name, const std::vector<char> &bytes, size_t size,
                       size_t offset = SIZE_MAX, int32_t value = 0) {
    const std::string path = case_path(name);
    std::ofstream out(path, std::ios::binary);
    if (offset == SIZE_MAX) {
        out.write(bytes.data(), static_cast<std::streamsize>(size));
        return path;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(offset));
    out.write(reinterpret_cast<const char *>(&value), sizeof value);
    out.write(bytes.data() + offset + sizeof value,
              static_cast<std::streamsize>(size - offset - sizeof value));
    return path;
}

void arm_hang_guard() {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(CASE_SECONDS));
        std::fputs("hang guard: the case ran too long\n", stderr);
        std::fflush(stderr);
        std::_Exit(3);
    }).detach();
}

enum class Expect { refused, started };

// The child's whole case: start, one decode of a second of tone (flushed by
// stop), then the verdict as the exit code. `gate`: the speech gate a started
// stream must report.
[[noreturn]] void start_and_decode(const std::string &model, Expect expect,
                                   const char *gate = nullptr) {
    arm_hang_guard();
    const int rc = tarnwick_start(model.c_str(), 0, 0);
    const std::string start_error = tarnwick_last_error();
    bool ok = expect == Expect::refused
                  ? rc == -1 && start_error == "failed to load whisper model: " + model
                  : rc == 0;
    std::string seen_gate;
    if (rc == 0) seen_gate = api::read_now().gate;
    if (gate && seen_gate != gate) ok = false;
    const std::vector<float> tone = api::blocks("SS");
    tarnwick_write(tone.data(), static_cast<int>(tone.size()));
    tarnwick_stop();
    const std::string decode_error = tarnwick_last_error();
    if (rc == 0 && decode_error != "no error") ok = false;
    if (!ok)
        std::fprintf(stderr, "case failed: start %d (%s), gate '%s', after the decode: %s\n", rc,
                     start_error.c_str(), seen_gate.c_str(), decode_error.c_str());
    if (model.find("damaged-models") != std::string::npos) fs::remove(model);
    std::exit(ok ? 0 : 1);
}

// A stream on `model` fed `pattern` (see api::blocks) until the worker has
// taken it, then stopped: the segments read on the way and the read after the
// stop.
struct Streamed {
    bool ok;  // the start and the write succeeded
    std::vector<api::Segment> seen;
    api::Read last;
};

Streamed stream_then_stop(const std::string &model, const std::string &pattern) {
    Streamed r{tarnwick_start(model.c_str(), 0, 0) == 0, {}, {}};
    const std::vector<float> pcm = api::blocks(pattern);
    r.ok = r.ok && tarnwick_write(pcm.data(), static_cast<int>(pcm.size())) ==
                       static_cast<int>(pcm.size());
    api::wait_processed(r.seen, 500 * static_cast<int64_t>(pattern.size()));
    tarnwick_stop();
    r.last = api::read_now();
    return r;
}

class DamagedModel : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        api::clear_environment();
        test_platform::set_env("TARNWICK_VAD", "0");  // every block is speech: the stop decodes
    }
};

const std::string &scripted_model() {
    static const std::string path = api::model("hello.bin");
    return path;
}

// Every cut of the scripted model is refused as truncated.
void expect_cuts_refused(const std::vector<size_t> &cuts) {
    const std::vector<char> bytes = file_bytes(scripted_model());
    for (size_t cut : thinned(cuts)) {
        ASSERT_LT(cut, bytes.size());
        const std::string name = "cut-" + std::to_string(cut) + ".bin";
        EXPECT_EXIT(start_and_decode(write_copy(name, bytes, cut), Expect::refused),
                    ::testing::ExitedWithCode(0), "whisper model '.*' is truncated: ")
            << "cut at " << cut;
    }
}

size_t scripted_size() { return static_cast<size_t>(fs::file_size(scripted_model())); }

TEST_F(DamagedModel, WholeScriptedModelStartsAndDecodes) {
    const std::vector<char> bytes = file_bytes(scripted_model());
    EXPECT_EXIT(start_and_decode(write_copy("whole.bin", bytes, bytes.size()), Expect::started),
                ::testing::ExitedWithCode(0), "");
}

// The header, the mel filters and the start of the vocabulary: every byte of
// the header region, then a stride of 251 (odd, so cuts fall at every offset
// within an int32).
TEST_F(DamagedModel, CutInItsFirst64KiB) {
    std::vector<size_t> cuts;
    for (size_t cut = 0; cut < 256; ++cut) cuts.push_back(cut);
    for (size_t cut = 256; cut < 65536; cut += 251) cuts.push_back(cut);
    expect_cuts_refused(cuts);
}

TEST_F(DamagedModel, CutBetweenItsHeadAndItsTail) {
    const size_t size = scripted_size();
    std::vector<size_t> cuts;
    for (size_t i = 1; i < 32; ++i) cuts.push_back(65536 + (size - 64 - 65536) * i / 32);
    expect_cuts_refused(cuts);
}

TEST_F(DamagedModel, CutInItsLast64Bytes) {
    const size_t size = scripted_size();
    std::vector<size_t> cuts;
    for (size_t cut = size - 64; cut < size; ++cut) cuts.push_back(cut);
    expect_cuts_refused(cuts);
}

// Offsets in the scripted model: the header, the vocabulary, the first tensor.
struct Layout {
    size_t vocab, first_token, first_tensor;
};

Layout layout_of(const std::vector<char> &bytes) {
    const size_t filters = 56 + static_cast<size_t>(int_at(bytes, 48)) * int_at(bytes, 52) * 4;
    size_t at = filters + 4;
    for (int32_t i = 0; i < int_at(bytes, filters); ++i) at += 4 + static_cast<uint32_t>(int_at(bytes, at));
    return {filters, filters + 4, at};
}

struct Edit {
    size_t offset;
    int32_t value;
    std::string stderr_pattern;  // empty when the file must start and decode
};

void expect_edits(const std::vector<Edit> &edits) {
    const std::vector<char> bytes = file_bytes(scripted_model());
    int index = 0;
    for (const Edit &e : edits) {
        const std::string name = "edit-" + std::to_string(index++) + ".bin";
        const Expect expect = e.stderr_pattern.empty() ? Expect::started : Expect::refused;
        EXPECT_EXIT(start_and_decode(write_copy(name, bytes, bytes.size(), e.offset, e.value), expect),
                    ::testing::ExitedWithCode(0), e.stderr_pattern)
            << "value " << e.value << " at offset " << e.offset;
    }
}

// Each header value at 0, negative, huge; heads that do not divide the width;
// file types whisper.cpp does not write.
TEST_F(DamagedModel, BadHeaderValuesAreNamed) {
    const char *const names[] = {"n_vocab",      "n_audio_ctx", "n_audio_state", "n_audio_head",
                                 "n_audio_layer", "n_text_ctx", "n_text_state",  "n_text_head",
                                 "n_text_layer", "n_mels",      "ftype",         "mel filter count",
                                 "mel filter length"};
    std::vector<Edit> edits;
    auto add = [&](size_t field, int32_t value) {
        edits.push_back({4 + 4 * field, value,
                         std::string("has a bad header value: ") + names[field] + " = " +
                             std::to_string(value)});
    };
    for (size_t field = 0; field < std::size(names); ++field)
        for (int32_t value : {0, -1, INT32_MIN, INT32_MAX, 1 << 20})
            add(field, value);
    for (size_t heads : {3, 7})  // the two head counts; the width is 64
        for (int32_t value : {3, 7, 63, 128}) add(heads, value);
    for (int32_t ftype : {4, 5, 6, 15, 24, 99, 2012}) add(10, ftype);
    expect_edits(edits);
}

// The vocabulary's size and token lengths, and the first tensor's header: the
// file is damaged past its header.
TEST_F(DamagedModel, BadVocabularyAndTensorValuesAreNamed) {
    const Layout at = layout_of(file_bytes(scripted_model()));
    const size_t t = at.first_tensor;
    expect_edits({
        {at.vocab, -1, "is damaged: vocabulary size = -1"},
        {at.vocab, 51865, "is damaged: vocabulary size = 51865"},
        {at.vocab, INT32_MAX, "is damaged: vocabulary size = 2147483647"},
        {at.first_token, 1 << 20, "is damaged: length of token 0 = 1048576"},
        {at.first_token, -1, "is damaged: length of token 0 = 4294967295"},
        {t, 5, "is damaged: tensor 0 n_dims = 5"},
        {t, -1, "is damaged: tensor 0 n_dims = -1"},
        {t + 4, 0, "is damaged: tensor 0 name length = 0"},
        {t + 4, -1, "is damaged: tensor 0 name length = -1"},
        {t + 4, 1 << 30, "is damaged: tensor 0 name length = 1073741824"},
        {t + 8, -1, "is damaged: tensor 0 type = -1"},
        {t + 8, 4, "is damaged: tensor 0 type = 4"},
        {t + 8, 99, "is damaged: tensor 0 type = 99"},
        {t + 12, 0, "is damaged: tensor 0 size = 0"},
        {t + 12, -64, "is damaged: tensor 0 size = -64"},
    });
}

// Sane values that do not fit the file's tensors are named at the first
// tensor they do not fit; values that fit start and decode as before.
TEST_F(DamagedModel, ValuesThatDoNotFitTheTensorsAreNamed) {
    expect_edits({
        {4, 51865, "tensor .*decoder.token_embedding.weight has the shape"},  // multilingual
        {8, 1000, "tensor .*encoder.positional_embedding has the shape"},
        {44, 2002, "tensor .* is f16, not q4_0"},
        {16, 2, ""},     // two heads of 32
        {32, 4, ""},     // four heads of 16
        {44, 2001, ""},  // f16 with a format version
    });
}

// Each kind of fault is named as what it is: a header value, a damaged part
// past the header, or the system failing to read.
TEST_F(DamagedModel, EachKindOfFaultIsNamedAsWhatItIs) {
    const std::vector<char> bytes = file_bytes(scripted_model());
    const Layout at = layout_of(bytes);
    const size_t first_name = at.first_tensor + 12 + 4 * static_cast<size_t>(int_at(bytes, at.first_tensor));
    expect_edits({
        {0, 0x46554747,
         "has a bad header value: magic = 0x46554747 .a GGUF file, not a ggml Whisper model; "
         "whisper.cpp 1.9.1 does not read GGUF."},
        {0, -1, "has a bad header value: magic = 0xffffffff .not a ggml Whisper model."},
        {first_name, 0x58585858, "is damaged: tensor 0 is not a tensor of this model or repeats one"},
    });

    std::vector<char> longer = bytes;
    longer.insert(longer.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EXIT(start_and_decode(write_copy("tail.bin", longer, longer.size()), Expect::refused),
                ::testing::ExitedWithCode(0), "whisper model '.*' is damaged: bytes follow the last tensor");

    // A folder opens on Linux and fails at its first read; Windows refuses
    // to open it.
    const std::string folder = case_path("a-folder.bin");
    fs::create_directories(folder);
    EXPECT_EXIT(start_and_decode(folder, Expect::refused), ::testing::ExitedWithCode(0),
#if defined(_WIN32)
                "failed to open '.*a-folder.bin': "
#else
                "failed to read '.*a-folder.bin': Is a directory\n"
#endif
    );
}

// Text and audio contexts either side of the smallest the library runs, on
// English and multilingual models, with a fixed and a detected language:
// below, a failed start naming the value; at the bound, a stream that gives
// the scripted word.
TEST_F(DamagedModel, ContextsBelowWhatWhisperCppCanRunAreRefused) {
    struct Case {
        const char *model, *refusal;  // refusal: null when the word must come
    };
    const Case cases[] = {
        {"text-ctx-11.bin", "n_text_ctx = 11 .must be 12 to 4096."},
        {"text-ctx-12.bin", nullptr},
        {"multi-text-ctx-11.bin", "n_text_ctx = 11 .must be 12 to 4096."},
        {"multi-text-ctx-12.bin", nullptr},
        {"audio-ctx-99.bin", "n_audio_ctx = 99 .must be 100 to 1500."},
        {"audio-ctx-100.bin", nullptr},
        {"multi-audio-ctx-99.bin", "n_audio_ctx = 99 .must be 100 to 1500."},
        {"multi-audio-ctx-100.bin", nullptr},
    };
    for (const Case &c : cases) {
        for (const char *language : {"en", "auto"}) {
            SCOPED_TRACE(std::string(c.model) + " " + language);
            test_platform::set_env("TARNWICK_LANGUAGE", language);
            const std::string path = api::model(c.model);
            if (c.refusal) {
                EXPECT_EXIT(start_and_decode(path, Expect::refused), ::testing::ExitedWithCode(0),
                            std::string("whisper model '.*' has a bad header value: ") + c.refusal);
                continue;
            }
            EXPECT_EXIT(
                {
                    arm_hang_guard();
                    Streamed r = stream_then_stop(path, "SSSS");
                    r.seen.insert(r.seen.end(), r.last.segments.begin(), r.last.segments.end());
                    bool final_word = false;
                    for (const api::Segment &seg : r.seen) final_word |= seg.final && seg.text == "hello";
                    const std::string error = tarnwick_last_error();
                    const bool ok = r.ok && final_word && error == "no error";
                    if (!ok) std::fprintf(stderr, "case failed: %s, %zu segments\n", error.c_str(), r.seen.size());
                    std::exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
        }
    }
}

// A vocabulary cut to one token makes whisper_full throw (it looks tokens up
// by their text): the library reports a failed decode with its own code and
// the stream goes on.
TEST_F(DamagedModel, AnExceptionInADecodeIsAFailedDecode) {
    const std::vector<char> bytes = file_bytes(scripted_model());
    const Layout at = layout_of(bytes);
    const size_t first_token_end = at.first_token + 4 + static_cast<uint32_t>(int_at(bytes, at.first_token));
    std::vector<char> one_token(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at.vocab));
    const int32_t count = 1;
    one_token.insert(one_token.end(), reinterpret_cast<const char *>(&count),
                     reinterpret_cast<const char *>(&count) + sizeof count);
    one_token.insert(one_token.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at.first_token),
                     bytes.begin() + static_cast<std::ptrdiff_t>(first_token_end));
    one_token.insert(one_token.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at.first_tensor),
                     bytes.end());
    const std::string path = write_copy("one-token.bin", one_token, one_token.size());
    EXPECT_EXIT(
        {
            arm_hang_guard();
            // The worker's decode and the stop's flush both throw.
            const Streamed r = stream_then_stop(path, "SS");
            const std::string error = tarnwick_last_error();
            const bool ok = r.ok && error == "whisper_full failed with code -1000" &&
                            r.last.stat("decodes") >= 1 && r.seen.empty() && r.last.segments.empty();
            if (!ok) std::fprintf(stderr, "case failed: %s\n", error.c_str());
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Silero ---------------------------------------------------------------------

class DamagedSilero : public DamagedModel {
protected:
    void SetUp() override {
        DamagedModel::SetUp();
        if (!fs::exists(api::silero_model()))
            GTEST_SKIP() << "no Silero model at " << api::silero_model();
        test_platform::unset_env("TARNWICK_VAD");
    }
    // Starts the scripted model with this Silero file: the energy gate, with
    // the Silero file named on stderr as `pattern` says.
    // `make_copy` writes the damaged file, in the case's own process.
    template <typename MakeCopy>
    void expect_energy_gate(MakeCopy make_copy, const std::string &pattern) {
        EXPECT_EXIT(
            {
                test_platform::set_env("TARNWICK_VAD_MODEL", make_copy().c_str());
                start_and_decode(scripted_model(), Expect::started, "energy");
            },
            ::testing::ExitedWithCode(0), pattern);
    }
};

TEST_F(DamagedSilero, WholeFileGivesTheSileroGate) {
    test_platform::set_env("TARNWICK_VAD_MODEL", api::silero_model().c_str());
    EXPECT_EXIT(start_and_decode(scripted_model(), Expect::started, "silero"),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(DamagedSilero, CutFilesGiveTheEnergyGate) {
    const std::vector<char> bytes = file_bytes(api::silero_model());
    std::vector<size_t> cuts;
    // The header and the first tensor header byte by byte, then a stride.
    for (size_t cut = 0; cut < 128; ++cut) cuts.push_back(cut);
    for (size_t cut = 128; cut < bytes.size() - 16; cut += 30011) cuts.push_back(cut);
    for (size_t cut = bytes.size() - 16; cut < bytes.size(); ++cut) cuts.push_back(cut);
    for (size_t cut : thinned(cuts)) {
        const std::string name = "silero-cut-" + std::to_string(cut) + ".bin";
        expect_energy_gate([&] { return write_copy(name, bytes, cut); },
                           "silero model '.*' is truncated: ");
    }
}

// Values of the header, and of the first tensor's header past it.
TEST_F(DamagedSilero, BadValuesGiveTheEnergyGate) {
    const std::vector<char> bytes = file_bytes(api::silero_model());
    const std::string header = "has a bad header value: ", tensor = "is damaged: tensor 0 ";
    const Edit edits[] = {
        {0, 0x46554747, header + "magic = 0x46554747 .a GGUF file, not a ggml Silero model"},
        {0, 0, header + "magic = 0x00000000 .not a ggml Silero model."},
        {4, -1, header + "model type length = -1"},
        {4, INT32_MAX, header + "model type length = 2147483647"},
        {4, 300, header + "model type length = 300"},
        {30, 0, header + "n_window = 0"},
        {30, -512, header + "n_window = -512"},
        {34, 1 << 30, header + "n_context = 1073741824"},
        {38, 0, header + "n_encoder_layers = 0"},
        {38, 1 << 30, header + "n_encoder_layers = 1073741824"},
        {42, 130, header + "encoder_in_channels.0. = 130"},
        {94, 0, header + "lstm_hidden_size = 0"},
        {102, 2, header + "final_conv_out = 2"},
        {106, 9, tensor + "n_dims = 9"},
        {110, 0, tensor + "name length = 0"},
        {110, 35, tensor + "is not a tensor of this model or repeats one"},
        {114, 99, tensor + "type = 99"},
        {114, 0, tensor + "_model.encoder.0.reparam_conv.weight is f32, not f16"},
        {118, 0, tensor + "size = 0"},
        {126, 64, tensor + "_model.encoder.0.reparam_conv.weight has the shape .3, 129, 64, 1., not .3, 129, 128."},
        // The bias's type as i32: as many bytes as f32, still not its type.
        {99246, 26, "is damaged: tensor 1 _model.encoder.0.reparam_conv.bias is i32, not f32"},
    };
    int index = 0;
    for (const Edit &e : edits) {
        const std::string name = "silero-edit-" + std::to_string(index++) + ".bin";
        expect_energy_gate([&] { return write_copy(name, bytes, bytes.size(), e.offset, e.value); },
                           "silero model '.*' " + e.stderr_pattern);
    }
}

// Quantized copies ------------------------------------------------------------

// The scripted model quantized by whisper.cpp's own quantizer into every type
// it writes: each starts and decodes without an error (their texts may
// differ, since quantization bends the scripted weights).
TEST_F(DamagedModel, QuantizedCopiesStartAndDecode) {
    const std::string types = KWS_QUANTIZED_TYPES;
    if (types.empty()) GTEST_SKIP() << "no quantized copies in this build (KWS_QUANTIZED_MODELS)";
    size_t from = 0;
    while (from < types.size()) {
        size_t to = types.find(',', from);
        if (to == std::string::npos) to = types.size();
        const std::string path = api::model(("quant-" + types.substr(from, to - from) + ".bin").c_str());
        EXPECT_EXIT(start_and_decode(path, Expect::started), ::testing::ExitedWithCode(0), "")
            << path;
        from = to + 1;
    }
}

}  // namespace
