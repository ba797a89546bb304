// Streams a 16 kHz mono WAV file through the library as a live source would:
// 20 ms chunks at real-time pace (or as fast as possible with --fast), a poll
// every 100 ms, partial segments rewritten in place, finals on their own line.
//
//   stream_demo [--fast] [--json] [--step MS] [--length MS] MODEL.bin AUDIO.wav
#include <yyjson.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "tarnwick.h"

namespace {

struct Options {
    bool fast = false;
    bool json = false;
    int step_ms = 0;
    int length_ms = 0;
    const char *model = nullptr;
    const char *audio = nullptr;
};

uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// 16 kHz mono WAV, 16-bit PCM or 32-bit float, into float samples.
bool load_wav(const char *path, std::vector<float> &out, std::string &why) {
    // Reads the whole file into memory; a missing or unreadable file leaves the buffer empty and
    // fails the size check below as "not a WAV file".
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), {});
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) {
        why = "not a WAV file";
        return false;
    }
    // These start at zero, so a data chunk met before any "fmt " chunk fails the 16 kHz mono
    // check.
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    // Walks the RIFF chunks after the 12-byte header, each being a 4-byte id, a little-endian
    // 4-byte size and then the body.
    for (size_t pos = 12; pos + 8 <= b.size();) {
        const uint32_t size = le32(&b[pos + 4]);
        const unsigned char *body = &b[pos + 8];
        // A chunk claiming more bytes than the file holds ends the walk, which reports "no audio
        // data found".
        if (pos + 8 + size > b.size()) break;
        if (!std::memcmp(&b[pos], "fmt ", 4) && size >= 16) {
            format = le16(body);
            channels = le16(body + 2);
            rate = le32(body + 4);
            bits = le16(body + 14);
            // In the extensible layout the first two bytes of the subformat at body offset 24
            // carry the real format code (1 or 3) checked below.
            if (format == 0xFFFE && size >= 26) format = le16(body + 24);  // extensible
        } else if (!std::memcmp(&b[pos], "data", 4)) {
            if (rate != 16000 || channels != 1) {
                why = "needs 16 kHz mono (convert with: sox in.wav -r 16000 -c 1 out.wav)";
                return false;
            }
            if (format == 1 && bits == 16) {
                // Stops at the last whole 2-byte sample, so an odd trailing byte is ignored;
                // dividing by 32768 maps -32768 to -1.0 and 32767 to about 0.99997.
                for (uint32_t i = 0; i + 1 < size; i += 2)
                    out.push_back(static_cast<int16_t>(le16(body + i)) / 32768.0f);
            } else if (format == 3 && bits == 32) {
                // size / 4 drops any partial trailing sample; the bytes are copied as they are
                // into the floats.
                out.resize(size / 4);
                std::memcpy(out.data(), body, out.size() * 4);
            } else {
                why = "needs 16-bit PCM or 32-bit float samples";
                return false;
            }
            return true;
        }
        // RIFF pads odd-sized chunks with one byte, so a 15-byte chunk advances pos by 8 + 15 + 1
        // = 24.
        pos += 8 + size + (size & 1);
    }
    why = "no audio data found";
    return false;
}

// Where the worker stands, from the stats of the latest read.
struct Progress {
    long long audio_ms = 0, processed_ms = 0, step_ms = 0;
    // True once less than one whole step is left unprocessed: with audio 10000, step 500,
    // processed 9600 gives 10100 > 10000, but processed 9500 gives exactly 10000 and is not yet
    // caught up.
    bool caught_up() const { return processed_ms + step_ms > audio_ms; }
};

long long stat(yyjson_val *stats, const char *key) {
    // yyjson gives 0 when the key is missing or not an integer.
    return yyjson_get_sint(yyjson_obj_get(stats, key));
}

// Prints the segments of one read; returns false when the read failed.
bool print_read(const Options &o, bool tty, std::string &stats, Progress &progress) {
    char *text = tarnwick_read();
    if (!text) return false;
    // In JSON mode the raw text is printed and the segment loop is skipped, but stats are still
    // parsed below.
    if (o.json) std::printf("%s\n", text);
    yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    yyjson_val *seg;
    yyjson_arr_iter it = yyjson_arr_iter_with(yyjson_obj_get(root, "segments"));
    while (!o.json && (seg = yyjson_arr_iter_next(&it))) {
        const bool final = yyjson_get_bool(yyjson_obj_get(seg, "final"));
        const long long t0 = yyjson_get_sint(yyjson_obj_get(seg, "t0_ms"));
        const long long t1 = yyjson_get_sint(yyjson_obj_get(seg, "t1_ms"));
        const char *words = yyjson_get_str(yyjson_obj_get(seg, "text"));
        const long long id = yyjson_get_sint(yyjson_obj_get(seg, "id"));
        // On a terminal this returns to the line start and clears it, so each partial overwrites
        // the one before.
        if (tty) std::printf("\r\033[K");
        std::printf("[%lld %6.2fs-%6.2fs]%s %s", id, t0 / 1000.0, t1 / 1000.0,
                    final ? " final  " : " partial", words);
        // Only finals, or any segment when not on a terminal, end the line; a partial stays open
        // to be rewritten.
        if (final || !tty) std::printf("\n");
        std::fflush(stdout);
    }
    yyjson_val *stats_val = yyjson_obj_get(root, "stats");
    progress = {stat(stats_val, "audio_ms"), stat(stats_val, "processed_ms"),
                stat(stats_val, "step_ms")};
    // Keeps the stats object as compact text for the closing line; a failed write leaves the
    // previous text in place.
    char *stats_text = yyjson_val_write(stats_val, 0, nullptr);
    if (stats_text) stats = stats_text;
    std::free(stats_text);
    yyjson_doc_free(doc);
    // The read text is released through the library, while the yyjson text above goes to
    // std::free.
    tarnwick_free_string(text);
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: stream_demo [--fast] [--json] [--step MS] [--length MS] MODEL.bin AUDIO.wav\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--fast") o.fast = true;
        else if (a == "--json") o.json = true;
        else if (a == "--step" && i + 1 < argc) o.step_ms = std::atoi(argv[++i]);
        else if (a == "--length" && i + 1 < argc) o.length_ms = std::atoi(argv[++i]);
        else if (!o.model) o.model = argv[i];
        else if (!o.audio) o.audio = argv[i];
        else return usage();
    }
    // Both positional arguments are required, model first then audio; 0 for step or length lets
    // the library choose.
    if (!o.model || !o.audio) return usage();

    std::vector<float> pcm;
    std::string why;
    if (!load_wav(o.audio, pcm, why)) {
        std::fprintf(stderr, "%s: %s\n", o.audio, why.c_str());
        return 1;
    }
    std::printf("kalvurne-whisper-stream %s: %s, %.1f s of audio%s\n", tarnwick_version(), o.model,
                pcm.size() / 16000.0, o.fast ? " (as fast as possible)" : " (real time)");
    if (tarnwick_start(o.model, o.step_ms, o.length_ms) != 0) {
        std::fprintf(stderr, "start failed: %s\n", tarnwick_last_error());
        return 1;
    }
    // Line rewriting is used only on a terminal and never with --json.
    const bool tty = isatty(STDOUT_FILENO) && !o.json;
    const size_t chunk = 320;  // 20 ms
    const auto begin = std::chrono::steady_clock::now();
    auto next_poll = begin;
    std::string stats;
    Progress progress;
    for (size_t pos = 0; pos < pcm.size(); pos += chunk) {
        const size_t n = pcm.size() - pos < chunk ? pcm.size() - pos : chunk;
        if (tarnwick_write(pcm.data() + pos, static_cast<int>(n)) < 0) {
            std::fprintf(stderr, "write failed: %s\n", tarnwick_last_error());
            // Leaving the loop still drains and stops the stream below.
            break;
        }
        if (!o.fast)
            std::this_thread::sleep_until(begin + std::chrono::microseconds((pos + n) * 1000 / 16));
        // Polls at most once per chunk, with the deadline moving in fixed 100 ms steps.
        if (std::chrono::steady_clock::now() >= next_poll) {
            print_read(o, tty, stats, progress);
            next_poll += std::chrono::milliseconds(100);
        }
    }
    // Let the worker take every whole step before stopping (it lags when the
    // audio came faster than real time).
    while (print_read(o, tty, stats, progress) && !progress.caught_up())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Stopping turns the open utterance into a final segment, so one more read collects it.
    tarnwick_stop();
    print_read(o, tty, stats, progress);
    if (tty) std::printf("\r\033[K");
    // Shows the stats of the last read that produced text.
    std::printf("stats: %s\n", stats.c_str());
    return 0;
}
