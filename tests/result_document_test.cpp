/*
 * Checks the exact bytes that write_result_document and write_error_document produce. Each test
 * builds a StatsSnapshot (fresh_stats gives the one a just-started stream would show) and
 * optionally an array of segment_record. It passes them to the writer, frees the returned heap
 * string through take, and compares the whole document or its start with a literal.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "last_error.h"
#include "result_document.h"
#include "speech_gate.h"

using namespace kws;

namespace {

// Turns a returned heap string into a std::string and frees it. A null return becomes "<null>", so
// a failed write shows up as a mismatch instead of a crash.
std::string take(char *text) {
    std::string s = text ? text : "<null>";
    std::free(text);
    return s;
}

// Stands in for the stream clock. The expected document shows this 12,000 as elapsed_ms 12.
int64_t twelve_ms_after_start() { return 12000; }

// Value-initialisation zeroes every counter and average. Only the configuration fields and next_id
// are set, which matches the empty document expected after a start.
StatsSnapshot fresh_stats() {
    StatsSnapshot v{};
    v.step_ms = 500;
    v.max_utterance_ms = 5000;
    v.clock_us = twelve_ms_after_start;
    v.next_id = 1;
    v.gate = GATE_ENERGY;
    return v;
}

TEST(ResultDocument, ErrorDocumentBytes) {
    EXPECT_EQ(take(write_error_document(MSG_NO_STREAM)),
              "{\"error\":\"no stream running \xE2\x80\x94 call tarnwick_start first\"}");
    // size() counts bytes, not characters, so the message's multi-byte UTF-8 sequence counts at
    // full byte length.
    EXPECT_EQ(std::string(MSG_NO_STREAM).size(), 47u);
}

TEST(ResultDocument, EmptyDocumentAfterStart) {
    EXPECT_EQ(take(write_result_document(nullptr, 0, fresh_stats())),
              "{\"count\":0,\"segments\":[],\"stats\":{\"steps\":0,\"decodes\":0,\"vad_skips\":0,"
              "\"final_segments\":0,\"dropped_samples\":0,\"step_ms\":500,"
              "\"max_utterance_ms\":5000,\"audio_ms\":0,\"processed_ms\":0,\"elapsed_ms\":12,"
              "\"next_id\":1,\"committed_t1_ms\":0,\"live\":false,\"live_id\":0,"
              "\"gate\":\"energy\",\"lat_avg_ms\":0,\"lat_max_ms\":0,\"lat_samples\":0,"
              "\"decode_avg_ms\":0}}");
}

TEST(ResultDocument, SegmentsInOrderWithEscapes) {
    char t1[] = "a \"quoted\" back\\slash\ttab/slash \xC3\xA9 \xE2\x80\x94 \x01\x7F";
    char t2[] = "second";
    // Negative values are never stored by the engine; they show the widening.
    const segment_record list[] = {{3, 1000, 2500, 17, 0, t1}, {-2, -5, 2600, -1, 1, t2}};
    const std::string doc = take(write_result_document(list, 2, fresh_stats()));
    const std::string want_segments =
        "{\"count\":2,\"segments\":["
        "{\"id\":3,\"t0_ms\":1000,\"t1_ms\":2500,\"text\":\"a \\\"quoted\\\" back\\\\slash\\ttab/"
        "slash \xC3\xA9 \xE2\x80\x94 \\u0001\x7F\",\"latency_ms\":17,\"final\":false},"
        "{\"id\":-2,\"t0_ms\":-5,\"t1_ms\":2600,\"text\":\"second\",\"latency_ms\":-1,"
        "\"final\":true}],\"stats\":{";
    // Only the prefix up to "stats" is compared, because the stats object is covered by the other
    // tests.
    EXPECT_EQ(doc.substr(0, want_segments.size()), want_segments);
}

TEST(ResultDocument, AveragesAndGateNamesComeFromTheSnapshot) {
    StatsSnapshot v = fresh_stats();
    v.live = true;
    v.live_id = 4;
    v.gate = GATE_SILERO;
    v.lat_avg_ms = 100;
    const std::string doc = take(write_result_document(nullptr, 0, v));
    EXPECT_NE(doc.find("\"live\":true,\"live_id\":4,\"gate\":\"silero\",\"lat_avg_ms\":100"),
              std::string::npos);
}

}  // namespace
