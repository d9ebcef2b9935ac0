/*
 * Checks render_review_body, which joins a marker, a line on the compared commits, the summary,
 * the findings and a section on earlier work. Two golden texts fix the layout, and the remaining
 * tests probe sizes. The base body may take 59,000 UTF-16 units and fails beyond that, while
 * earlier work gives way step by step to keep the whole within 60,000.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "report/output_error.hpp"
#include "report/review_body.hpp"
#include "util/unicode.hpp"

namespace tarv {
namespace {

// The web origin comes from the environment, which the whole process shares. Clearing it before
// and after each test gives the default origin and stops the test that sets it from affecting the
// next one.
class ReviewBody : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("TARV_GITHUB_WEB_URL"); }
  void TearDown() override { unsetenv("TARV_GITHUB_WEB_URL"); }
};

const std::string kReview1 = "https://github.com/o/r/pull/42#pullrequestreview-1";
const std::string kReview2 = "https://api.github.com/repos/o/r/pulls/42/reviews/2";

TEST_F(ReviewBody, GoldenWithFindingsAndEarlierWork) {
  // The backtick in the target would close the code span early, so it is gone from the expected
  // text, which reads `main`.
  const Json job = Json::parse(R"({
    "id": "0123456789abcdef0123456789abcdef", "key": "o/r#42", "repo": "o/r", "number": 42,
    "comparison": {"head": "a1b2c3d4e5f6", "target": "ma`in", "base": "0f0e0d0c0b0a", "targetSha": "x"},
    "settings": {"model": "gpt-5", "effort": "high", "retry": 2},
    "guidanceFingerprint": "gf",
    "report": {"summary": "Two problems.", "findings": [
      {"title": "Leak", "body": "Freed twice.\nSee below.", "path": "src/a.cc", "line": 7, "severity": "high", "id": "aaaa"},
      {"title": "Typo", "body": "Spelling.", "path": "README.md", "line": 1, "severity": "low", "id": "bbbb"}]}})");
  // The first entry has the id of a current finding and is therefore not listed as earlier work.
  // In the second title each bracket and the line feed become a space, giving "Old  x  bug", so
  // the title cannot break the link syntax.
  const Json previous = Json::array({
      Json{{"id", "aaaa"}, {"title", "Leak"}, {"url", kReview1}},
      Json{{"id", "cccc"}, {"title", "Old [x]\nbug"}, {"url", kReview1}},
  });
  // html_url is preferred; the second entry has an empty one and falls back to url.
  const Json earlier = Json::array({Json{{"html_url", kReview1}, {"url", kReview2}},
                                    Json{{"html_url", ""}, {"url", kReview2}}});
  EXPECT_EQ(render_review_body(job, previous, earlier),
            "<!-- tarv-review:v1 eyJqb2IiOiIwMTIzNDU2Nzg5YWJjZGVmMDEyMzQ1Njc4OWFiY2RlZiIsImhlYWQiOiJhMWIyYzNkNGU1ZjYi"
            "LCJiYXNlIjoiMGYwZTBkMGMwYjBhIiwidGFyZ2V0IjoibWFgaW4iLCJndWlkYW5jZSI6ImdmIiwibW9kZWwiOiJncHQtNSIsImVmZm9y"
            "dCI6ImhpZ2gifQ -->\n"
            "## Tarv review\n\n"
            "Reviewed [a1b2c3d4](https://github.com/o/r/commit/a1b2c3d4e5f6) against merge base "
            "[0f0e0d0c](https://github.com/o/r/commit/0f0e0d0c0b0a) for `main`.\n\n"
            "Two problems.\n\n"
            "Findings:\n\n"
            "- **high: Leak** (src/a.cc:7)\n\n  Freed twice.\n  See below.\n\n"
            "- **low: Typo** (README.md:1)\n\n  Spelling.\n\n"
            "Earlier findings, not reassessed:\n"
            "- [Old  x  bug](https://github.com/o/r/pull/42#pullrequestreview-1)\n\n"
            "Earlier reviews, findings not reassessed:\n"
            "- [Earlier review 1](https://github.com/o/r/pull/42#pullrequestreview-1)\n"
            "- [Earlier review 2](https://api.github.com/repos/o/r/pulls/42/reviews/2)");
}

TEST_F(ReviewBody, GoldenWithoutFindingsOnAnotherOrigin) {
  // The trailing solidus is dropped before paths are added, so the links do not contain a double
  // one.
  setenv("TARV_GITHUB_WEB_URL", "http://127.0.0.1:9/", 1);
  // Nine two-byte characters: the link text takes the first eight scalar values.
  const std::string head = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  // Base and target are absent on purpose: they render as empty text rather than failing.
  const Json job = Json{{"id", "j2"}, {"repo", "o/r"}, {"comparison", Json{{"head", head}}},
                        {"settings", Json{{"model", nullptr}}},
                        {"report", Json{{"summary", "All good."}, {"findings", Json::array()}}}};
  const Json previous = Json::array({Json{{"id", "aaaa"}, {"title", "Leak"}, {"url", "u1"}}});
  EXPECT_EQ(render_review_body(job, previous, Json::array()),
            "<!-- tarv-review:v1 eyJqb2IiOiJqMiIsImhlYWQiOiLDqcOpw6nDqcOpw6nDqcOpw6kiLCJtb2RlbCI6bnVsbH0 -->\n"
            "## Tarv review\n\n"
            "Reviewed [\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9](http://127.0.0.1:9/o/r/commit/" +
                head +
                ") against merge base [](http://127.0.0.1:9/o/r/commit/) for ``.\n\n"
                "All good.\n\nNo actionable findings.\n\n"
                "Earlier findings, not reassessed:\n- [Leak](u1)");
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// A job without findings whose body, before any earlier-work section, is
// exactly `units` UTF-16 units long.
Json job_with_base_units(std::size_t units, Json number = 42) {
  Json job = Json{{"id", "j"}, {"repo", "o/r"}, {"number", std::move(number)},
                  {"comparison", Json{{"head", "h"}, {"base", "b"}, {"target", "main"}}},
                  {"report", Json{{"summary", ""}, {"findings", Json::array()}}}};
  // Renders once with an empty summary to learn the size of everything else, then fills the rest
  // with one-unit characters. The requested size must be at least this overhead, because the
  // subtraction below is unsigned.
  const std::size_t overhead = utf16_length(render_review_body(job, Json::array(), Json::array()));
  job["report"]["summary"] = repeat('s', units - overhead);
  return job;
}

TEST_F(ReviewBody, BaseBodyLimit) {
  // A summary this long would not pass validate_final_report. Rendering applies its own limit to
  // the whole body, which is what is measured here.
  const Json at_limit = job_with_base_units(59000);
  EXPECT_EQ(utf16_length(render_review_body(at_limit, Json::array(), Json::array())), 59000u);
  try {
    render_review_body(job_with_base_units(59001), Json::array(), Json::array());
    ADD_FAILURE() << "rendered";
  } catch (const OutputError& e) {
    EXPECT_STREQ(e.kind(), "output");
    EXPECT_STREQ(e.what(), "Invalid final review report: rendered findings are too large for GitHub");
  }
}

TEST_F(ReviewBody, EarlierWorkShrinksToFit) {
  // A base body at its own limit leaves exactly 1,000 units for earlier work, so the sizes below
  // can be counted against that number.
  const Json job = job_with_base_units(59000);
  const std::string base = render_review_body(job, Json::array(), Json::array());
  auto entry = [](std::string title, std::string url) {
    return Json{{"id", "old"}, {"title", std::move(title)}, {"url", std::move(url)}};
  };
  const std::string compact_head = "\n\nEarlier reviews, findings not reassessed:\n";

  // The full list fits at exactly 60,000 units.
  const std::string title_fits = repeat('t', 1000 - 42 - kReview1.size());
  const std::string full = "\n\nEarlier findings, not reassessed:\n- [" + title_fits + "](" + kReview1 + ")";
  ASSERT_EQ(full.size(), 1000u);
  EXPECT_EQ(render_review_body(job, Json::array({entry(title_fits, kReview1)}), Json::array()), base + full);

  // One unit more: only the links.
  EXPECT_EQ(render_review_body(job, Json::array({entry(title_fits + "t", kReview1)}), Json::array()),
            base + compact_head + "- [Earlier review 1](" + kReview1 + ")");

  // Each link once, numbered from 1; empty links left out.
  const Json previous = Json::array({entry(title_fits, kReview1), entry("Other", kReview1), entry("No url", "")});
  const Json reviews_same = Json::array({Json{{"html_url", kReview1}}, Json{{"url", kReview2}}});
  EXPECT_EQ(render_review_body(job, previous, reviews_same),
            base + compact_head + "- [Earlier review 1](" + kReview1 + ")\n- [Earlier review 2](" + kReview2 + ")");

  // Links that do not fit either: one sentence naming the last link when it is
  // shorter than 500 units, and the pull request's review history.
  Json reviews = Json::array();
  // Each line of the short form would take over 70 units, so thirty of them need more than 2,100
  // and cannot fit in 1,000.
  for (int i = 0; i < 30; ++i) reviews.push_back(Json{{"url", kReview2 + std::to_string(i)}});
  // 10 + 489 = 499 units, the longest link that is still named.
  const std::string link_499 = "https://x/" + repeat('l', 489);
  reviews.push_back(Json{{"html_url", link_499}});
  EXPECT_EQ(render_review_body(job, Json::array(), reviews),
            base + "\n\nEarlier findings not reassessed. See the [previous review](" + link_499 +
                ") and [PR review history](https://github.com/o/r/pull/42).");

  // At 500 units the link is left out and just the history remains. The null number shows that a
  // job without one still renders, with "null" in the address.
  reviews.back() = Json{{"html_url", link_499 + "l"}};
  const Json without_number = job_with_base_units(59000, Json());
  EXPECT_EQ(render_review_body(without_number, Json::array(), reviews),
            render_review_body(without_number, Json::array(), Json::array()) +
                "\n\nEarlier findings not reassessed. See the [PR review history](https://github.com/o/r/pull/null).");
}

}  // namespace
}  // namespace tarv
