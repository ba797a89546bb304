// Fuzzes the text road of a decoded window: segment cleaning, joining, UTF-8
// repair, the segment store and the result document.
//
// Input: the first byte is a separator; the rest, split on it, gives the
// window's segment texts (each up to its first NUL, as whisper.cpp hands
// them over). A segment "#N:body" stands for body repeated N times (at most
// 4,096 bytes), so that small inputs reach the 2,047 and 8,191-byte limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "result_document.h"
#include "segment_store.h"
#include "statistics.h"
#include "stream_state.h"
#include "utf8.h"
#include "window_transcription.h"

using namespace kws;

namespace {

// Parsing stops after this many texts; any bytes after the 32nd separator are ignored.
constexpr size_t MAX_SEGMENTS = 32;
constexpr size_t MAX_EXPANDED = 4096;

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Expands "#N:body" to body repeated N times, where N is one to five digits and the result is
// capped at MAX_EXPANDED bytes. For example, "#3:ab" becomes "ababab". Anything else is returned
// unchanged, including "#:x", "#12x" and a six-digit count. "#0:x" and "#5:" give an empty text.
std::string expand(const std::string &raw) {
    if (raw.size() < 3 || raw[0] != '#') return raw;
    size_t i = 1, n = 0;
    while (i < raw.size() && i < 6 && raw[i] >= '0' && raw[i] <= '9') n = n * 10 + (raw[i++] - '0');
    if (i == 1 || i >= raw.size() || raw[i] != ':') return raw;
    const std::string body = raw.substr(i + 1);
    std::string out;
    for (size_t k = 0; k < n && !body.empty() && out.size() < MAX_EXPANDED; ++k) out += body;
    if (out.size() > MAX_EXPANDED) out.resize(MAX_EXPANDED);
    return out;
}

// Whitespace runs folded to one space, trimmed at both ends.
std::string fold(const std::string &text) {
    // The pending space is set only after some output exists and is written only before a later
    // non-space byte, so leading and trailing runs vanish. For example, "  a \t b  " becomes "a
    // b".
    std::string out;
    bool pending = false;
    for (char c : text) {
        if (is_space(c)) {
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        out += c;
    }
    return out;
}

// Reference for which texts are kept: a text needs an ASCII letter, a digit or any byte of 0x80 or
// above, and its first non-space byte must not be '(', '*' or '['. So "[music] hi" and "..." are
// dropped, and " hi" is kept.
bool ref_keep(const std::string &text) {
    bool content = false;
    for (unsigned char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80)
            content = true;
    if (!content) return false;
    size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    return !(i < text.size() && (text[i] == '(' || text[i] == '*' || text[i] == '['));
}

void check_cleaning(const std::string &text, bool kept, const std::string &piece) {
    FUZZ_CHECK(kept == ref_keep(text), "kept %d for a %zu-byte text", kept, text.size());
    if (!kept) return;
    const std::string ref = fold(text);
    // A kept piece must be a non-empty prefix of the folded text, with no trailing space, and no
    // longer than SEGMENT_TEXT_MAX.
    FUZZ_CHECK(!piece.empty() && piece.size() <= SEGMENT_TEXT_MAX, "piece of %zu bytes",
               piece.size());
    FUZZ_CHECK(ref.compare(0, piece.size(), piece) == 0, "piece is no prefix of the folded text");
    FUZZ_CHECK(piece.back() != ' ', "trailing space");
    if (ref.size() < SEGMENT_TEXT_MAX) {
        FUZZ_CHECK(piece == ref, "short text changed: %zu -> %zu bytes", ref.size(), piece.size());
    } else {
        // Cut: at most a space and an incomplete character go from the end.
        FUZZ_CHECK(piece.size() + 4 >= SEGMENT_TEXT_MAX, "cut piece of %zu bytes", piece.size());
        if (fuzz::well_formed(ref))
            FUZZ_CHECK(fuzz::well_formed(piece), "cut inside a character");
        if (ref.size() == SEGMENT_TEXT_MAX && fuzz::well_formed(ref))
            FUZZ_CHECK(piece == ref, "text of exactly 2,047 bytes changed");
    }
}

void check_trim(const std::string &text) {
    const size_t n = text.size();
    // The return value is how many bytes to keep.
    const size_t kept = utf8_trim_partial_tail(text.data(), n);
    FUZZ_CHECK(kept <= n && n - kept <= 3, "trimmed %zu of %zu bytes", n - kept, n);
    // Only a ragged tail may go. That tail is at most three bytes: a lead byte from 0xC2 to 0xF4
    // followed only by continuation bytes. For example, "a\xE2\x82" keeps 1 byte.
    if (fuzz::well_formed(text)) FUZZ_CHECK(kept == n, "well-formed tail trimmed");
    if (kept < n) {
        const auto lead = static_cast<unsigned char>(text[kept]);
        FUZZ_CHECK(lead >= 0xC2 && lead <= 0xF4, "trimmed from byte %02x", lead);
        for (size_t i = kept + 1; i < n; ++i)
            FUZZ_CHECK((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80,
                       "trimmed a non-continuation byte");
    }
}

void check_sanitize(const std::string &text, size_t small_cap) {
    const std::string want = fuzz::ref_sanitize(text);
    // Every ill-formed piece is at least one input byte and becomes the three bytes of U+FFFD, so
    // 3n bytes plus the NUL always suffice.
    std::vector<char> out(3 * text.size() + 1);
    const size_t n = utf8_sanitize(text.data(), text.size(), out.data(), out.size());
    FUZZ_CHECK(n == want.size() && std::memcmp(out.data(), want.data(), n) == 0 && out[n] == '\0',
               "sanitized %zu bytes to %zu, want %zu", text.size(), n, want.size());

    // A small output stops on a character boundary: the longest run of whole
    // output characters that fits with the NUL.
    std::vector<char> small(small_cap);
    const size_t m = utf8_sanitize(text.data(), text.size(), small.data(), small.size());
    // Walks the reference characters until the next output character plus the NUL would pass the
    // cap. With cap 4 and "\xFFab", U+FFFD fits (3 + 1 <= 4) and 'a' does not (3 + 1 + 1 > 4), so
    // 3 bytes are expected. A cap of 1 leaves room only for the NUL.
    size_t fit = 0;
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        bool ok;
        const size_t len = fuzz::ref_char(s + i, text.size() - i, &ok);
        const size_t out_len = ok ? len : 3;
        if (fit + out_len + 1 > small_cap) break;
        fit += out_len;
        i += len;
    }
    FUZZ_CHECK(m == fit && std::memcmp(small.data(), want.data(), m) == 0 && small[m] == '\0',
               "capped sanitize wrote %zu bytes, want %zu (cap %zu)", m, fit, small_cap);
}

// A fixed stats baseline: the other fields are zero, so a document's stats depend only on these
// values.
StatsSnapshot snapshot() {
    StatsSnapshot v{};
    v.step_ms = 500;
    v.max_utterance_ms = 5000;
    v.next_id = 1;
    return v;
}

// One record the result document must hold, in order.
struct Expected {
    int32_t id;
    int64_t t0, t1;
    std::string text;
    bool final;
};

// Takes ownership of doc_text and frees it. The document's strings must all be well-formed, and
// each segment's fields must match want in order. Latency is only checked to be non-negative.
void check_document(char *doc_text, const std::vector<Expected> &want) {
    FUZZ_CHECK(doc_text, "no document for %zu records", want.size());
    yyjson_doc *doc = yyjson_read(doc_text, std::strlen(doc_text), 0);
    FUZZ_CHECK(doc, "not JSON: %.200s", doc_text);
    yyjson_val *root = yyjson_doc_get_root(doc);
    fuzz::check_strings(root);
    FUZZ_CHECK(yyjson_get_sint(yyjson_obj_get(root, "count")) == static_cast<int64_t>(want.size()),
               "count");
    FUZZ_CHECK(yyjson_is_obj(yyjson_obj_get(root, "stats")), "no stats");
    yyjson_val *segments = yyjson_obj_get(root, "segments");
    FUZZ_CHECK(yyjson_arr_size(segments) == want.size(), "segments %zu, want %zu",
               yyjson_arr_size(segments), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        yyjson_val *seg = yyjson_arr_get(segments, i);
        yyjson_val *text = yyjson_obj_get(seg, "text");
        FUZZ_CHECK(yyjson_is_str(text), "segment %zu has no text", i);
        const std::string got(yyjson_get_str(text), yyjson_get_len(text));
        FUZZ_CHECK(got == want[i].text, "segment %zu text differs (%zu vs %zu bytes)", i,
                   got.size(), want[i].text.size());
        FUZZ_CHECK(yyjson_get_sint(yyjson_obj_get(seg, "id")) == want[i].id, "id");
        FUZZ_CHECK(yyjson_get_sint(yyjson_obj_get(seg, "t0_ms")) == want[i].t0, "t0");
        FUZZ_CHECK(yyjson_get_sint(yyjson_obj_get(seg, "t1_ms")) == want[i].t1, "t1");
        FUZZ_CHECK(yyjson_get_bool(yyjson_obj_get(seg, "final")) == want[i].final, "final");
        FUZZ_CHECK(yyjson_get_sint(yyjson_obj_get(seg, "latency_ms")) >= 0, "latency");
    }
    yyjson_doc_free(doc);
    std::free(doc_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The first byte has four roles. It is the separator, and its low bit marks a final commit. It
    // also sets the window start (times 1,000 ms) and, through bits 0x70, how far short of 30 s
    // the window ends. For example, 0x35 gives final, a start of 53,000 ms and an end of (53,000 +
    // 30,000 - 4,800) ms in samples.
    const char sep = static_cast<char>(data[0]);
    const bool final = (data[0] & 1) != 0;
    const int64_t window_start_ms = static_cast<int64_t>(data[0]) * 1000;
    const int64_t to = (window_start_ms + 30000 - (data[0] & 0x70) * 100) * SAMPLES_PER_MS;

    std::vector<std::string> texts;
    std::string current;
    // Consecutive separators give empty texts. The last chunk counts only while fewer than 32
    // texts are held.
    for (size_t i = 1; i < size && texts.size() < MAX_SEGMENTS; ++i) {
        if (static_cast<char>(data[i]) == sep) {
            texts.push_back(expand(current));
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (texts.size() < MAX_SEGMENTS) texts.push_back(expand(current));

    SegmentStore store;
    Statistics stats;
    std::vector<Expected> stored;
    TextCollector joined(window_start_ms);
    std::string ref_joined;
    int64_t ref_first = -1, ref_last = -1;
    bool collecting = true;
    int64_t finals = 0;

    for (size_t i = 0; i < texts.size(); ++i) {
        // Truncates at the first NUL, so every check below sees the same text as
        // clean_segment_text.
        const std::string text(texts[i].c_str());  // up to the first NUL
        check_trim(text);
        // The cap cycles through 1 to 67 bytes with the text's length.
        check_sanitize(text, 1 + text.size() % 67);

        // The piece lives in a buffer of its exact size, so overruns show.
        char *piece = static_cast<char *>(std::malloc(SEGMENT_TEXT_SIZE));
        const bool kept = clean_segment_text(text.c_str(), piece);
        // Piece is read only when the text was kept.
        const std::string p = kept ? std::string(piece) : std::string();
        check_cleaning(text, kept, p);
        if (!kept) {
            std::free(piece);
            continue;
        }

        // Straight into a local store, as every committed text is: sanitized.
        const std::string clean = fuzz::ref_sanitize(p);
        // Ids follow the text index, so dropped texts leave gaps. Odd indexes are stored as final.
        const int32_t id = static_cast<int32_t>(i + 1);
        const bool piece_final = (i % 2) != 0;
        const int64_t t0 = 10 * static_cast<int64_t>(i), t1 = t0 + 5;
        push_segment(store, stats, id, t0, t1, clean.c_str(), 0, piece_final);
        stored.push_back({id, t0, t1, clean, piece_final});
        finals += piece_final;

        // Joined as the window's text, until a piece no longer fits.
        unsigned sum = 0;
        for (char c : p) sum += static_cast<unsigned char>(c);
        const int64_t t0_cs = sum % 3000;
        const int64_t t1_cs = t0_cs + static_cast<int64_t>(p.size() % 500) - 20;
        if (collecting) {
            // add must succeed exactly when this bound holds, for the first piece as well, even
            // though that piece gets no separating space.
            const bool fits = ref_joined.size() + p.size() + 2 <= UTTERANCE_TEXT_SIZE - 1;
            const bool added = joined.add(piece, t0_cs, t1_cs);
            FUZZ_CHECK(added == fits, "add returned %d at %zu + %zu bytes", added,
                       ref_joined.size(), p.size());
            if (added) {
                if (!ref_joined.empty()) ref_joined += ' ';
                ref_joined += p;
                // Centiseconds become absolute milliseconds: for example, start 53,000 and 120 cs
                // give 54,200. The first accepted start and the last accepted end are kept.
                if (ref_first < 0) ref_first = window_start_ms + 10 * t0_cs;
                ref_last = window_start_ms + 10 * t1_cs;
            }
            // After the first refusal no later piece is offered, even a shorter one.
            collecting = added;
            // Checked after every attempt, so a refused add must leave the text, its length and
            // the times unchanged.
            FUZZ_CHECK(joined.length == ref_joined.size() && joined.length < UTTERANCE_TEXT_SIZE &&
                           std::string(joined.text) == ref_joined,
                       "joined text differs: %zu vs %zu bytes", joined.length, ref_joined.size());
            FUZZ_CHECK(joined.first_t0_ms == ref_first && joined.last_t1_ms == ref_last, "times");
        }
        std::free(piece);
    }

    // The store and the statistics must count only kept pieces, and only the final ones among them
    // respectively.
    FUZZ_CHECK(store.count == static_cast<int32_t>(stored.size()), "store holds %d of %zu",
               store.count, stored.size());
    FUZZ_CHECK(stats.final_segments == finals, "finals counted %lld of %lld",
               static_cast<long long>(stats.final_segments), static_cast<long long>(finals));
    check_document(write_result_document(store.records, store.count, snapshot()), stored);
    drain_segments(store);
    // The local store's records array is released here.
    std::free(store.records);

    // The window's commit, as decode_window does it, into the process-wide
    // store (no stream runs here), twice: a repeated partial of the same
    // length is suppressed.
    if (joined.length == 0 || joined.first_t0_ms < 0 || joined.first_t0_ms >= joined.last_t1_ms)
        return 0;
    stream_state &s = stream();
    // The committed floor is set 0 to 15 s after the window start by the low nibble, and the
    // partial length is reset, so no earlier input leaks in.
    s.committed_t1_ms = window_start_ms + (data[0] & 0x0F) * 1000;
    s.last_partial_len = 0;
    const int64_t floor_ms = s.committed_t1_ms;
    std::vector<Expected> committed;
    const std::string clean = fuzz::ref_sanitize(ref_joined);
    // Expected times: the end is the earlier of the window end and the last piece's end, and the
    // start is the later of the first start and the floor, clamped to the end. For example, an end
    // of 78,200 ms against 80,000 gives 78,200.
    int64_t t1 = to / SAMPLES_PER_MS < ref_last ? to / SAMPLES_PER_MS : ref_last;
    int64_t t0 = ref_first > floor_ms ? ref_first : floor_ms;
    if (t0 > t1) t0 = t1;
    for (int round = 0; round < 2; ++round) {
        const int32_t r = commit_segment(7, final, joined.text, joined.first_t0_ms,
                                         joined.last_t1_ms, to);
        // A final commit always yields a record, while an identical partial yields one only the
        // first time.
        FUZZ_CHECK(r == (final || round == 0 ? 1 : 0), "commit %d returned %d", round, r);
        if (r) committed.push_back({7, t0, t1, clean, final});
        if (final && t1 > floor_ms) t0 = t1;  // the first final raised the floor
    }
    StatsSnapshot v = snapshot();
    v.committed_t1_ms = s.committed_t1_ms;
    // The shared store is drained after the check so the next input starts empty.
    check_document(write_result_document(s.segments.records, s.segments.count, v), committed);
    drain_segments(s.segments);
    return 0;
}
