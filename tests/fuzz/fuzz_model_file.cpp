// Fuzzes the bytes of model files: a scripted Whisper model or the Silero
// model, with int32 values and bytes changed in the region whisper.cpp trusts
// (the header, the vocabulary, the first tensor headers) and cut anywhere.
// Each input starts a stream on the damaged file and decodes once: a Whisper
// model must start or fail cleanly, a Silero model must leave the stream
// running on one gate or the other.
#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "tarnwick.h"

namespace {

struct Region {
    size_t from, to;
};

struct ModelFile {
    std::vector<char> bytes;
    std::vector<Region> header;  // where changes are made
};

ModelFile g_whisper, g_silero;
std::string g_whisper_path, g_damaged_path;

std::vector<char> read_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), {});
}

int32_t int_at(const std::vector<char> &bytes, size_t offset) {
    int32_t v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// The header with the mel sizes, and the vocabulary with the first tensor
// headers (the mel filter values between them are plain numbers).
std::vector<Region> whisper_header(const std::vector<char> &bytes) {
    const size_t vocab = 56 + static_cast<size_t>(int_at(bytes, 48)) * int_at(bytes, 52) * 4;
    size_t first_tensor = vocab + 4;
    for (int32_t i = 0; i < int_at(bytes, vocab); ++i)
        first_tensor += 4 + static_cast<uint32_t>(int_at(bytes, first_tensor));
    return {{0, 56}, {vocab, first_tensor + 256}};
}

const int32_t INTERESTING[] = {0, -1, 1, 2, 3, 4, 7, 64, 80, 128, 201, 448, 1500, 51864, 51866,
                               1 << 16, 1 << 20, 1 << 30, INT32_MAX, INT32_MIN};

std::vector<char> damaged_copy(FuzzedDataProvider &in, const ModelFile &model) {
    std::vector<char> bytes = model.bytes;
    const int edits = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < edits; ++i) {
        const Region &r = model.header[in.ConsumeIntegralInRange<size_t>(0, model.header.size() - 1)];
        const size_t offset = in.ConsumeIntegralInRange<size_t>(r.from, r.to - 1);
        if (in.ConsumeBool()) {
            bytes[offset] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
        } else if (offset + 4 <= bytes.size()) {
            const int32_t value = in.ConsumeBool() ? in.PickValueInArray(INTERESTING)
                                                   : in.ConsumeIntegral<int32_t>();
            std::memcpy(bytes.data() + offset, &value, sizeof value);
        }
    }
    if (in.ConsumeBool()) bytes.resize(in.ConsumeIntegralInRange<size_t>(0, bytes.size()));
    return bytes;
}

void write_file(const std::string &path, const std::vector<char> &bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A second of tone, decoded by the stop (the gate is off, or the tone is loud
// enough for either gate).
void decode_once() {
    std::vector<float> tone(16000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * std::sin(static_cast<float>(i) * 0.2f);
    FUZZ_CHECK(tarnwick_write(tone.data(), static_cast<int>(tone.size())) == 16000, "%s",
               tarnwick_last_error());
    tarnwick_stop();
}

void fuzz_whisper(FuzzedDataProvider &in) {
    write_file(g_damaged_path, damaged_copy(in, g_whisper));
    unsetenv("TARNWICK_VAD_MODEL");
    setenv("TARNWICK_VAD", "0", 1);
    const int rc = tarnwick_start(g_damaged_path.c_str(), 0, 0);
    FUZZ_CHECK(rc == 0 || rc == -1, "start returned %d", rc);
    if (rc == -1) {
        FUZZ_CHECK(std::string(tarnwick_last_error()) == "failed to load whisper model: " + g_damaged_path,
                   "%s", tarnwick_last_error());
        return;
    }
    decode_once();
}

void fuzz_silero(FuzzedDataProvider &in) {
    write_file(g_damaged_path, damaged_copy(in, g_silero));
    unsetenv("TARNWICK_VAD");
    setenv("TARNWICK_VAD_MODEL", g_damaged_path.c_str(), 1);
    const int rc = tarnwick_start(g_whisper_path.c_str(), 0, 0);
    FUZZ_CHECK(rc == 0, "start on a good model returned %d: %s", rc, tarnwick_last_error());
    char *doc = tarnwick_read();
    FUZZ_CHECK(doc && (std::strstr(doc, "\"gate\":\"silero\"") || std::strstr(doc, "\"gate\":\"energy\"")),
               "%s", doc ? doc : "(null)");
    tarnwick_free_string(doc);
    decode_once();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_whisper_path = KWS_FUZZ_MODELS "/hello.bin";
    g_whisper.bytes = read_file(g_whisper_path.c_str());
    FUZZ_CHECK(g_whisper.bytes.size() > 100000, "no model at %s", g_whisper_path.c_str());
    g_whisper.header = whisper_header(g_whisper.bytes);
    const char *silero = std::getenv("KWS_SILERO_MODEL");
    g_silero.bytes = read_file(silero && silero[0] ? silero : KWS_SHARED_DATA "/ggml-silero-v6.2.0.bin");
    // Its header and the first tensor headers.
    if (!g_silero.bytes.empty()) g_silero.header = {{0, 106 + 512}};
    else std::fprintf(stderr, "fuzz_model_file: no Silero model, Whisper models only\n");
    // Each fuzzing process (-fork runs several) has a file of its own.
    g_damaged_path = "/tmp/kws-fuzz-model-" + std::to_string(getpid()) + ".bin";
    setenv("TARNWICK_THREADS", "2", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (!g_silero.header.empty() && in.ConsumeBool())
        fuzz_silero(in);
    else
        fuzz_whisper(in);
    std::remove(g_damaged_path.c_str());
    return 0;
}
