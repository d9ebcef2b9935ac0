/*
 * Checks the two steps that place findings on a diff. read_added_lines turns a unified diff into a
 * map from path to the added line numbers of the new file, and build_review_comments keeps the
 * findings that fall on such a line and were not published before. The second step relies on the
 * first, so a wrong line count would move or lose comments.
 */
#include <gtest/gtest.h>

#include <limits>

#include "report/review_comments.hpp"

namespace tarv {
namespace {

// The largest line number the counter can hold, where it must stop instead of wrapping to zero.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(AddedLines, ReadFromUnifiedDiff) {
  // expected maps a new-side path to its added line numbers; files without added lines have no
  // entry.
  struct Case {
    std::string name, patch;
    AddedLines expected;
  };
  // Context and added lines advance the new-side counter, removed lines do not: from +12, a
  // context line is 12, the removed line counts nothing and the additions are 13 and 14. A hunk
  // start that cannot be read leaves the counter alone, so after a context line at 5 the next
  // addition is 6. At the maximum two additions share one number, which leaves a single entry.
  const std::vector<Case> cases = {
      {"new file",
       "diff --git a/n b/n\nnew file mode 100644\n--- /dev/null\n+++ b/n\n@@ -0,0 +1,3 @@\n+a\n+b\n+c\n",
       {{"n", {1, 2, 3}}}},
      {"hunk at 12 with section heading",
       "--- a/f\n+++ b/f\n@@ -10,3 +12,4 @@ int main() {\n ctx\n-old\n+new1\n+new2\n ctx2\n",
       {{"f", {13, 14}}}},
      {"deleted file", "--- a/d\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-x\n-y\n", {}},
      {"+++ b/ line inside a hunk is content",
       "--- a/f\n+++ b/f\n@@ -1,3 +1,4 @@\n a\n--- x\n+++ b/evil\n+real\n b\n"
       "--- a/g\n+++ b/g\n@@ -1 +1,2 @@\n g\n+g2\n",
       {{"f", {3}}, {"g", {2}}}},
      {"miscounted hunk ends at the next file",
       "--- a/f\n+++ b/f\n@@ -1 +1,5 @@\n+a\ndiff --git a/h b/h\n--- a/h\n+++ b/h\n@@ -0,0 +1 @@\n+z",
       {{"f", {1}}, {"h", {1}}}},
      {"carriage return stays in the path", "--- a/c\r\n+++ b/c\r\n@@ -0,0 +1 @@\r\n+x\r\n", {{"c\r", {1}}}},
      {"added lines before any header", "@@ -0,0 +1,2 @@\n+a\n+b\n", {}},
      {"no-newline note and removed lines do not count",
       "--- a/f\n+++ b/f\n@@ -1,2 +1 @@\n-a\n-b\n\\ No newline at end of file\n+c\n", {{"f", {1}}}},
      {"empty context line counts", "--- a/f\n+++ b/f\n@@ -1,2 +1,3 @@\n a\n\n+b\n", {{"f", {3}}}},
      {"same path again replaces its lines",
       "--- a/f\n+++ b/f\n@@ -0,0 +1 @@\n+a\n--- a/f\n+++ b/f\n@@ -1 +2 @@\n+b\n", {{"f", {2}}}},
      {"counter saturates", "--- a/f\n+++ b/f\n@@ -1 +18446744073709551615 @@\n+a\n+b\n", {{"f", {kMax}}}},
      {"start too large keeps the counter",
       "--- a/f\n+++ b/f\n@@ -1 +5 @@\n x\n@@ -9 +18446744073709551616 @@\n+a\n", {{"f", {6}}}},
      {"start without digits keeps the counter", "--- a/f\n+++ b/f\n@@ -1 +4 @@\n x\n@@ -1 +x @@\n+a\n",
       {{"f", {5}}}},
      {"empty patch", "", {}},
      // The findings check writes bare "+++ b/" headers with one-line hunks.
      {"headers without old-side lines",
       "+++ b/src/a.c\n@@ -0,0 +13,1 @@\n+\n@@ -0,0 +20,1 @@\n+\n+++ b/doc/+++ b/x\n@@ -0,0 +1,1 @@\n+\n",
       {{"src/a.c", {13, 20}}, {"doc/+++ b/x", {1}}}},
      {"bare header right after a hunk's last counted line",
       "--- a/f\n+++ b/f\n@@ -1 +1,2 @@\n x\n+y\n+++ b/g\n@@ -0,0 +4,1 @@\n+\n", {{"f", {2}}, {"g", {4}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_added_lines(c.patch), c.expected) << c.name;
  }
}

// The id is derived from the title, so two findings with the same title share an id whatever their
// path or line.
Json finding(std::string path, Json line, std::string title = "Leak") {
  return Json{{"title", title}, {"body", "Freed twice"}, {"path", path}, {"line", line},
              {"severity", "medium"}, {"id", "id-" + title}};
}

TEST(ReviewComments, OnlyFirstPublicationOnAddedLines) {
  // On the new side the lines are ctx 1, added 2 and ctx 3, which makes 2 the only line that can
  // take a comment.
  const std::string patch = "--- a/f\n+++ b/f\n@@ -1,2 +1,3 @@\n ctx\n+added\n-removed\n ctx\n";
  // Three of the ten findings survive. A line given as 2.0 is not accepted here;
  // validate_final_report would already have made it an integer. The last entry repeats the first
  // id and still gets its comment, since ids are compared with earlier publications and not within
  // the report.
  const Json report = Json{{"summary", "S"},
                           {"findings", Json::array({
                                            finding("f", 2),               // added line
                                            finding("f", 1),               // context line
                                            finding("f", 3),               // context line after a removal
                                            finding("f", 2, "Again"),      // same line, other id
                                            finding("g", 2),               // file not in the diff
                                            finding("f", 0), finding("f", -2), finding("f", 2.0),
                                            finding("f", 2, "Published"),  // id published before
                                            finding("f", 2),               // same id again
                                        })}};
  // Matching is by id alone; the title and url of an earlier finding play no part in the expected
  // result.
  const Json previous = Json::array({Json{{"id", "id-Published"}, {"title", "Published"}, {"url", "u"}}});
  const Json comments = build_review_comments(report, patch, previous);
  EXPECT_EQ(compact_json(comments),
            R"([{"path":"f","line":2,"side":"RIGHT","body":"**medium: Leak**\n\nFreed twice"},)"
            R"({"path":"f","line":2,"side":"RIGHT","body":"**medium: Again**\n\nFreed twice"},)"
            R"({"path":"f","line":2,"side":"RIGHT","body":"**medium: Leak**\n\nFreed twice"}])");

  // A null report or a text without any diff gives an empty array, not an error.
  EXPECT_EQ(build_review_comments(Json(), patch, previous), Json::array());
  EXPECT_EQ(build_review_comments(report, "no diff", Json::array()), Json::array());
}

}  // namespace
}  // namespace tarv
