// make_test_model: writes a Whisper model (legacy ggml format) whose decoder emits a
// scripted transcript with timestamps, whatever the audio.
//
//   make_test_model --out FILE [--preset small|tiny|quant|wide] [--multilingual]
//                   [--audio-ctx N] [--text-ctx N] SEGMENT [SEGMENT...]
//
// Each SEGMENT is "T0 T1 WORD..." with times in seconds (two decimals, multiples of 0.02).
// Every word becomes one vocabulary token with a leading space; inside a word \xNN, \t,
// \\, \s (space) and \q (double quote) are decoded.
//
// All weights are zero and the block layer norms are 1, so every block passes its input
// through and the next-token logits depend only on the current token:
//   logit(j | t) = sum_d E[j][d] * g[d] * LN(E[t])[d]
// with E the token embedding (tied output projection) and g the final layer-norm weight.
// Each wanted transition a -> b ("link") gets two dimensions of its own; links along the
// scripted chain get rising logits so that a token's forward link beats its backward one.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

struct Preset {
    const char *name;
    int state, heads, audio_layers, text_layers;  // text_layers must not be 2 (distilled)
};

const Preset kPresets[] = {
    {"small", 64, 1, 1, 1},
    {"tiny", 384, 6, 4, 4},
    {"quant", 256, 4, 1, 1},  // rows of whole k-quant blocks (256)
    {"wide", 1024, 16, 16, 1},  // medium's encoder: encodes that take seconds
};

constexpr int kMels = 80, kFft = 201;

// Encoder and decoder positions: a released model's by default.
struct Contexts {
    int audio = 1500, text = 448;
};
constexpr int kSpareDims = 2;        // evens out row sums and lengths
constexpr float kBaseLogit = 30.0f;  // clear of the ~7.3 that all timestamps score together
constexpr float kLogitStep = 20.0f;
constexpr int kFirstWordId = 256;    // ids 0..255 are the single bytes

struct Segment {
    int t0, t1;  // in 20 ms timestamp steps
    std::vector<std::string> words;
};

struct Link {
    int from, to;
    float logit;
};

struct Specials {
    int eot, sot, en, transcribe, no_timestamps, ts0;
};

Specials specials(bool multilingual) {
    const int s = multilingual ? 1 : 0;
    return {50256 + s, 50257 + s, 50258 + s, 50358 + s, 50362 + s, 50363 + s};
}

[[noreturn]] void usage_error(const std::string &msg) {
    std::fprintf(stderr,
                 "make_test_model: %s\n"
                 "usage: make_test_model --out FILE [--preset small|tiny|quant|wide] [--multilingual] "
                 "[--audio-ctx N] [--text-ctx N] \"T0 T1 WORD...\" [...]\n",
                 msg.c_str());
    std::exit(2);
}

// ---- script parsing -------------------------------------------------------------------

int parse_time(const std::string &s) {
    const size_t dot = s.find('.');
    const bool ok = dot != std::string::npos && dot > 0 && s.size() == dot + 3 &&
                    s.find_first_not_of("0123456789.") == std::string::npos &&
                    s.find('.', dot + 1) == std::string::npos;
    if (!ok) usage_error("bad time '" + s + "' (want seconds with two decimals, e.g. 0.50)");
    const int cs = dot > 2 ? 99999 : std::stoi(s.substr(0, dot)) * 100 + std::stoi(s.substr(dot + 1));
    if (cs > 3000) usage_error("time '" + s + "' is past 30.00 s");
    if (cs % 2 != 0) usage_error("time '" + s + "' is not a multiple of 0.02 s");
    return cs / 2;
}

std::string decode_word(const std::string &w) {
    std::string out;
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] != '\\') {
            out += w[i];
            continue;
        }
        const char c = i + 1 < w.size() ? w[++i] : '\0';
        switch (c) {
            case 't': out += '\t'; break;
            case '\\': out += '\\'; break;
            case 's': out += ' '; break;
            case 'q': out += '"'; break;
            case 'x': {
                const std::string hex = w.substr(i + 1, 2);
                if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
                    !std::isxdigit(static_cast<unsigned char>(hex[1])))
                    usage_error("bad \\x escape in word '" + w + "'");
                out += static_cast<char>(std::stoi(hex, nullptr, 16));
                i += 2;
                break;
            }
            default: usage_error("bad escape in word '" + w + "' (known: \\xNN \\t \\\\ \\s \\q)");
        }
    }
    return out;
}

Segment parse_segment(const std::string &arg) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < arg.size()) {
        const size_t end = std::min(arg.find(' ', pos), arg.size());
        if (end > pos) parts.push_back(arg.substr(pos, end - pos));
        pos = end + 1;
    }
    if (parts.size() < 3) usage_error("segment '" + arg + "' needs T0 T1 and at least one word");
    Segment seg{parse_time(parts[0]), parse_time(parts[1]), {}};
    if (seg.t1 <= seg.t0) usage_error("segment '" + arg + "' must end after it starts");
    for (size_t i = 2; i < parts.size(); ++i) seg.words.push_back(" " + decode_word(parts[i]));
    return seg;
}

void check_script(const std::vector<Segment> &script) {
    if (script.empty()) usage_error("no segment given");
    if (script[0].t0 > 50) usage_error("the first segment must start at 1.00 s at the latest");
    for (size_t i = 1; i < script.size(); ++i)
        if (script[i].t0 < script[i - 1].t1)
            usage_error("segment " + std::to_string(i + 1) + " starts before the previous one ends");
}

// ---- vocabulary and links --------------------------------------------------------------

// The 256 single bytes (the decoder needs " "), then one token per scripted word
// occurrence: repeated words get ids of their own with the same bytes.
std::vector<std::string> make_vocab(const std::vector<Segment> &script) {
    std::vector<std::string> vocab;
    for (int b = 0; b < 256; ++b) vocab.emplace_back(1, static_cast<char>(b));
    for (const auto &seg : script) vocab.insert(vocab.end(), seg.words.begin(), seg.words.end());
    return vocab;
}

// Chain: start -> <|T0|> -> words -> <|T1|> -> <|T0|> -> ... -> <|T1|> -> eot, where start
// is the last prompt token (sot, or <|transcribe|> on a multilingual model). Equal
// <|T1|><|T0|> become a self-link. Extra links: sot -> <|en|> for language detection,
// <|notimestamps|> -> first word, and each segment's last word -> what follows it
// without timestamps (next segment's first word, or eot), ranked between its neighbours.
std::vector<Link> plan_links(const std::vector<Segment> &script, const Specials &sp, bool multilingual) {
    std::vector<int> chain{multilingual ? sp.transcribe : sp.sot};
    std::vector<size_t> last_word_pos;
    int word_id = kFirstWordId;
    for (const auto &seg : script) {
        chain.push_back(sp.ts0 + seg.t0);
        for (size_t i = 0; i < seg.words.size(); ++i) chain.push_back(word_id++);
        last_word_pos.push_back(chain.size() - 1);
        chain.push_back(sp.ts0 + seg.t1);
    }
    chain.push_back(sp.eot);

    auto chain_logit = [](size_t i) { return kBaseLogit + kLogitStep * static_cast<float>(i); };
    std::vector<Link> links;
    for (size_t i = 0; i + 1 < chain.size(); ++i) links.push_back({chain[i], chain[i + 1], chain_logit(i)});
    links.push_back({sp.sot, sp.en, kBaseLogit});
    links.push_back({sp.no_timestamps, kFirstWordId, kBaseLogit});
    for (size_t s = 0; s < last_word_pos.size(); ++s) {
        const size_t p = last_word_pos[s];
        const int next = s + 1 < last_word_pos.size() ? chain[p + 3] : sp.eot;
        links.push_back({chain[p], next, chain_logit(p) - kLogitStep / 2});
    }
    return links;
}

struct Embedding {
    std::map<int, std::vector<float>> rows;  // token id -> row; other rows are zero
    std::vector<float> gain;                 // final layer-norm weight
};

// Link j owns dims 2j, 2j+1: the from-row gets (1, 1), the to-row (1, -1), the gain
// (k, -k), so each side scores 2k/sigma after the other and 0 after itself; a self-link
// uses (1, 1) with gain (k, k). The two spare dims (gain 0) make every used row sum to
// zero with the same length, so layer norm scales all rows alike and nothing leaks.
Embedding place_links(const std::vector<Link> &links, int n) {
    Embedding e;
    e.gain.assign(n, 0.0f);
    for (size_t j = 0; j < links.size(); ++j) {
        const Link &l = links[j];
        for (int id : {l.from, l.to}) e.rows.emplace(id, std::vector<float>(n, 0.0f));
        auto &from = e.rows[l.from];
        from[2 * j] += 1;
        from[2 * j + 1] += 1;
        if (l.to != l.from) {
            e.rows[l.to][2 * j] += 1;
            e.rows[l.to][2 * j + 1] -= 1;
        }
    }

    auto sum_and_sq = [n](const std::vector<float> &r) {
        double s = 0, q = 0;
        for (int d = 0; d < n - kSpareDims; ++d) s += r[d], q += double(r[d]) * r[d];
        return std::make_pair(s, q);
    };
    double len2 = 0;  // common squared row length
    for (const auto &kv : e.rows) {
        const auto [s, q] = sum_and_sq(kv.second);
        len2 = std::max(len2, q + s * s / 2);
    }
    for (auto &kv : e.rows) {
        const auto [s, q] = sum_and_sq(kv.second);
        const double d = std::sqrt(std::max(0.0, 2 * (len2 - q) - s * s));
        kv.second[n - 2] = static_cast<float>((-s + d) / 2);
        kv.second[n - 1] = static_cast<float>((-s - d) / 2);
    }

    const double sigma = std::sqrt(len2 / n + 1e-5);  // what layer norm divides by
    for (size_t j = 0; j < links.size(); ++j) {
        const float k = static_cast<float>(links[j].logit * sigma / 2);
        e.gain[2 * j] = k;
        e.gain[2 * j + 1] = links[j].from == links[j].to ? k : -k;
    }
    return e;
}

// ---- file writing ----------------------------------------------------------------------

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

uint16_t to_fp16(float f) {
    uint32_t x = bits(f);
    const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
    x &= 0x7fffffff;
    if (x >= 0x47800000) return sign | 0x7c00;  // too large: infinity
    if (x < 0x38800000)                          // fp16 subnormal or zero
        return sign | static_cast<uint16_t>(std::nearbyint(std::fabs(f) * 16777216.0f));
    x += 0x0fff + ((x >> 13) & 1);  // round to nearest even
    return sign | static_cast<uint16_t>((x - 0x38000000) >> 13);
}

class ModelWriter {
public:
    explicit ModelWriter(const std::string &path) : out_(path, std::ios::binary) {
        if (!out_) fail("cannot open " + path);
    }

    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }

    void f32(float v) { u32(bits(v)); }

    void bytes(const std::string &s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }

    // dims in ggml order (row length first); data holds every element.
    void tensor(const std::string &name, const std::vector<int32_t> &dims, bool f16,
                const std::vector<float> &data) {
        i32(static_cast<int32_t>(dims.size()));
        i32(static_cast<int32_t>(name.size()));
        i32(f16 ? 1 : 0);
        for (int32_t d : dims) i32(d);
        bytes(name);
        const int width = f16 ? 2 : 4;
        std::string buf;
        buf.reserve(data.size() * width);
        for (float v : data) {
            const uint32_t u = f16 ? to_fp16(v) : bits(v);
            for (int b = 0; b < width; ++b) buf += static_cast<char>(u >> (8 * b));
        }
        bytes(buf);
    }

    void finish() {
        out_.close();
        if (!out_) fail("write failed");
    }

private:
    [[noreturn]] static void fail(const std::string &msg) {
        std::fprintf(stderr, "make_test_model: %s\n", msg.c_str());
        std::exit(1);
    }

    void u32(uint32_t v) {
        const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        out_.write(b, 4);
    }

    std::ofstream out_;
};

std::vector<float> filled(const std::vector<int32_t> &dims, float value) {
    size_t count = 1;
    for (int32_t d : dims) count *= static_cast<size_t>(d);
    return std::vector<float>(count, value);
}

// A block that passes its input through: zero weights and biases, unit layer norms.
void write_block(ModelWriter &w, const std::string &prefix, int n, bool cross) {
    auto zero = [&](const std::string &name, std::vector<int32_t> dims, bool f16) {
        w.tensor(prefix + name, dims, f16, filled(dims, 0.0f));
    };
    auto norm = [&](const std::string &name) {
        w.tensor(prefix + name + ".weight", {n}, false, filled({n}, 1.0f));
        zero(name + ".bias", {n}, false);
    };
    auto attention = [&](const std::string &name) {
        for (const char *p : {"query", "key", "value", "out"}) {
            zero(name + "." + p + ".weight", {n, n}, true);
            if (std::strcmp(p, "key") != 0) zero(name + "." + p + ".bias", {n}, false);
        }
    };
    norm("attn_ln");
    attention("attn");
    if (cross) {
        norm("cross_attn_ln");
        attention("cross_attn");
    }
    norm("mlp_ln");
    zero("mlp.0.weight", {n, 4 * n}, true);
    zero("mlp.0.bias", {4 * n}, false);
    zero("mlp.2.weight", {4 * n, n}, true);
    zero("mlp.2.bias", {n}, false);
}

void write_model(const std::string &path, const Preset &p, const Contexts &ctx, int n_vocab,
                 const std::vector<std::string> &vocab, const Embedding &emb) {
    const int n = p.state;
    ModelWriter w(path);
    w.i32(0x67676d6c);
    for (int v : {n_vocab, ctx.audio, n, p.heads, p.audio_layers, ctx.text, n, p.heads,
                  p.text_layers, kMels, 1 /* f16 */})
        w.i32(v);

    w.i32(kMels);  // mel filters: all zero, giving a constant finite log-mel
    w.i32(kFft);
    for (int i = 0; i < kMels * kFft; ++i) w.f32(0.0f);

    w.i32(static_cast<int32_t>(vocab.size()));  // the loader pads the rest up to n_vocab
    for (const auto &t : vocab) {
        w.i32(static_cast<int32_t>(t.size()));
        w.bytes(t);
    }

    w.tensor("encoder.positional_embedding", {n, ctx.audio}, false, filled({n, ctx.audio}, 0.0f));
    w.tensor("encoder.conv1.weight", {3, kMels, n}, true, filled({3, kMels, n}, 0.0f));
    w.tensor("encoder.conv1.bias", {1, n}, false, filled({1, n}, 0.0f));
    w.tensor("encoder.conv2.weight", {3, n, n}, true, filled({3, n, n}, 0.0f));
    w.tensor("encoder.conv2.bias", {1, n}, false, filled({1, n}, 0.0f));
    for (int i = 0; i < p.audio_layers; ++i)
        write_block(w, "encoder.blocks." + std::to_string(i) + ".", n, false);
    w.tensor("encoder.ln_post.weight", {n}, false, filled({n}, 1.0f));
    w.tensor("encoder.ln_post.bias", {n}, false, filled({n}, 0.0f));

    w.tensor("decoder.positional_embedding", {n, ctx.text}, false, filled({n, ctx.text}, 0.0f));
    std::vector<float> embedding = filled({n, n_vocab}, 0.0f);
    for (const auto &kv : emb.rows) std::copy(kv.second.begin(), kv.second.end(), embedding.begin() + size_t(kv.first) * n);
    w.tensor("decoder.token_embedding.weight", {n, n_vocab}, true, embedding);
    for (int i = 0; i < p.text_layers; ++i)
        write_block(w, "decoder.blocks." + std::to_string(i) + ".", n, true);
    w.tensor("decoder.ln.weight", {n}, false, emb.gain);
    w.tensor("decoder.ln.bias", {n}, false, filled({n}, 0.0f));
    w.finish();
}

}  // namespace

int main(int argc, char **argv) {
    std::string out;
    const Preset *preset = &kPresets[0];
    bool multilingual = false;
    Contexts contexts;
    std::vector<Segment> script;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--out" || a == "--preset") {
            if (i + 1 >= argc) usage_error(a + " needs a value");
            const std::string v = argv[++i];
            if (a == "--out") {
                out = v;
                continue;
            }
            preset = nullptr;
            for (const auto &p : kPresets)
                if (v == p.name) preset = &p;
            if (!preset) usage_error("unknown preset '" + v + "' (small, tiny, quant or wide)");
        } else if (a == "--multilingual") {
            multilingual = true;
        } else if (a == "--audio-ctx" || a == "--text-ctx") {
            if (i + 1 >= argc) usage_error(a + " needs a value");
            const int v = std::atoi(argv[++i]);
            if (v < 1) usage_error(a + " must be positive");
            (a == "--audio-ctx" ? contexts.audio : contexts.text) = v;
        } else if (a.rfind("--", 0) == 0) {
            usage_error("unknown option " + a);
        } else {
            script.push_back(parse_segment(a));
        }
    }
    if (out.empty()) usage_error("--out FILE is required");
    check_script(script);

    const Specials sp = specials(multilingual);
    const std::vector<Link> links = plan_links(script, sp, multilingual);
    const size_t capacity = static_cast<size_t>(preset->state - kSpareDims) / 2;
    if (links.size() > capacity)
        usage_error("script needs " + std::to_string(links.size()) + " links; preset '" + preset->name +
                    "' holds " + std::to_string(capacity));

    write_model(out, *preset, contexts, multilingual ? 51865 : 51864, make_vocab(script),
                place_links(links, preset->state));
    return 0;
}
