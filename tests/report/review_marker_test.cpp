/*
 * Checks the hidden comment that ties a published review to its job. review_marker_data picks the
 * members, render_review_marker encodes them as unpadded base64url JSON, and parse_review_marker
 * finds and decodes them again. Reading is strict, so damaged or foreign text counts as no marker.
 */
#include <gtest/gtest.h>

#include "report/review_marker.hpp"

namespace tarv {
namespace {

TEST(ReviewMarker, DataFromJobInFixedOrder) {
  // The input order is shuffled to show that the output order is fixed. A null model is kept,
  // while absent members are left out, as the second job shows.
  const Json job = Json{{"settings", Json{{"effort", "high"}, {"model", nullptr}}},
                        {"guidanceFingerprint", "g1"},
                        {"comparison", Json{{"targetSha", "t"}, {"base", "b1"}, {"target", "main"}, {"head", "h1"}}},
                        {"id", "j1"}};
  EXPECT_EQ(compact_json(review_marker_data(job)),
            R"({"job":"j1","head":"h1","base":"b1","target":"main","guidance":"g1","model":null,"effort":"high"})");
  EXPECT_EQ(compact_json(review_marker_data(Json{{"id", "j2"}, {"settings", Json::object()}})), R"({"job":"j2"})");
}

TEST(ReviewMarker, RendersAndReadsBack) {
  const Json data = Json{{"job", "j1"}, {"head", "abc"}, {"model", nullptr}};
  const std::string marker = render_review_marker(data);
  EXPECT_EQ(marker, "<!-- tarv-review:v1 eyJqb2IiOiJqMSIsImhlYWQiOiJhYmMiLCJtb2RlbCI6bnVsbH0 -->");
  // Text after the marker does not disturb reading, since a review body continues below it.
  const auto parsed = parse_review_marker(marker + "\n## Tarv review");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(compact_json(*parsed), compact_json(data));

  const Json full = review_marker_data(Json{{"id", "j"}, {"comparison", Json{{"head", "\xC3\xA9"}}},
                                            {"guidanceFingerprint", "g"}, {"settings", Json{{"effort", "low"}}}});
  EXPECT_EQ(compact_json(*parse_review_marker(render_review_marker(full))), compact_json(full));
}

TEST(ReviewMarker, FirstMarkerAnywhereInTheText) {
  // When text quotes an older marker, position decides: the first well-formed one wins.
  const std::string first = render_review_marker(Json{{"job", "first"}});
  const std::string second = render_review_marker(Json{{"job", "second"}});
  EXPECT_EQ(parse_review_marker("Quoted earlier:\n" + first + "\ntext " + second)->at("job"), "first");
  // A malformed first marker is not a match; the next well-formed one is read.
  EXPECT_EQ(parse_review_marker("<!-- tarv-review:v1 e30= -->" + second)->at("job"), "second");
}

TEST(ReviewMarker, MalformedReadsAsNone) {
  // Each text breaks one rule. Padding and stray trailing bits are refused, so a given content has
  // one accepted spelling.
  for (const char* text : {
           "no marker here",
           "<!-- tarv-review:v1 eyJqb2IiOiJ4In0= -->",  // padded
           "<!-- tarv-review:v1 e31 -->",               // non-zero trailing bits
           "<!-- tarv-review:v1 bm90IGpzb24 -->",       // not JSON
           "<!-- tarv-review:v1 WzFd -->",              // an array
           "<!-- tarv-review:v1 eyJqb2IiOjF9 -->",      // job is a number
           "<!-- tarv-review:v2 e30 -->",
           "<!--  tarv-review:v1 e30 -->",
       }) {
    EXPECT_EQ(parse_review_marker(text), std::nullopt) << text;
  }
  // These encode properly but hold the wrong type. Null is refused for guidance, though model and
  // effort may be null.
  for (const Json& data : {Json{{"model", 3}}, Json{{"effort", true}}, Json{{"guidance", nullptr}}}) {
    EXPECT_EQ(parse_review_marker(render_review_marker(data)), std::nullopt) << data;
  }
  // No member is required, not even job, and unknown members come back unchanged.
  EXPECT_EQ(compact_json(*parse_review_marker(render_review_marker(Json{{"extra", 1}, {"effort", nullptr}}))),
            R"({"extra":1,"effort":null})");
}

}  // namespace
}  // namespace tarv
