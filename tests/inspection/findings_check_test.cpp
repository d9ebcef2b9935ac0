#include <gtest/gtest.h>

#include "async_support.hpp"
#include "fakes/git_repo.hpp"
#include "fakes/tool_standins.hpp"
#include "inspection/findings_check.hpp"
#include "report/review_comments.hpp"
#include "test_support.hpp"

namespace tarv {
namespace {

Json finding(const std::string& path, Json line, const std::string& title = "Issue") {
  return Json{{"title", title}, {"body", "Details"}, {"path", path}, {"line", std::move(line)},
              {"severity", "high"}, {"id", "id-" + title}};
}

// Both ends are included and each line ends with a line feed, so line n of numbered(1, 30) reads
// "line n".
std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// Passes a new token that nobody cancels; the cancellation case calls the function directly.
std::string check(const Json& comparison, const Json& findings) {
  return test::run_async(check_findings_against_diff(comparison, findings, CancellationToken()));
}

// Returns "no error" on success, so a missing refusal shows up as a plain mismatch in the table.
std::string check_error(const Json& comparison, const Json& findings) {
  try {
    check(comparison, findings);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(FindingsCheck, ListsOnlyAddedLinesOfTheNamedFiles) {
  test::TempDir dir;
  const auto repo = dir / "repo.git";
  test::git_init_bare(repo);
  const std::string base = test::git_commit(
      repo, {{"src/a.c", numbered(1, 30)}, {"README.md", "read me\n"}, {"docs/my notes.md", "one\n"}});
  // src/a.c: line 20 of the base replaced by two lines (new 20 and 21);
  // src/new.c: a new file of three lines. git ends the headers of a path
  // with a blank in a TAB, and quotes one with non-ASCII bytes.
  const std::string head = test::git_commit(
      repo, {{"src/a.c", numbered(1, 19) + "changed 20\nadded 21\n" + numbered(21, 30)},
             {"src/new.c", "one\ntwo\nthree\n"},
             {"README.md", "read me\n"},
             {"docs/my notes.md", "one\ntwo\n"},
             {"d\xc3\xa9j\xc3\xa0 vu.c", "new\n"}},
      {base});
  const Json comparison{{"dir", repo.string()}, {"head", head}, {"base", base}, {"target", "main"}, {"targetSha", base}};

  const Json findings = Json::array({
      finding("src/new.c", 2),
      finding("src/a.c", 21),
      finding("src/a.c", 19),      // context line
      finding("src/a.c", 20),
      finding("src/a.c", 21),      // the same line twice: one entry
      finding("src", 1),           // a directory names no file section
      finding("src/./new.c", 1),   // nor a file spelt with "."
      finding("README.md", 1),     // untouched
      finding("src/new.c", 9),     // beyond the file
      finding("docs/my notes.md", 2),
      finding("d\xc3\xa9j\xc3\xa0 vu.c", 1),
  });
  const std::string patch = check(comparison, findings);
  // Files come in the order in which the findings first name them, but lines ascend within a file:
  // 20 stands before 21 although 21 was named first. Each hunk gives only the position on the new
  // side; its single added line is empty, since the text is not needed.
  EXPECT_EQ(patch,
            "+++ b/src/new.c\n@@ -0,0 +2,1 @@\n+\n"
            "+++ b/src/a.c\n@@ -0,0 +20,1 @@\n+\n@@ -0,0 +21,1 @@\n+\n"
            "+++ b/docs/my notes.md\n@@ -0,0 +2,1 @@\n+\n"
            "+++ b/d\xc3\xa9j\xc3\xa0 vu.c\n@@ -0,0 +1,1 @@\n+\n");

  // What the service makes of it: inline comments exactly on those lines.
  const Json comments = build_review_comments(Json{{"findings", findings}}, patch, Json::array());
  std::vector<std::string> placed;
  for (const Json& comment : comments) {
    placed.push_back(comment["path"].get<std::string>() + ":" + std::to_string(comment["line"].get<int>()));
  }
  EXPECT_EQ(placed, (std::vector<std::string>{"src/new.c:2", "src/a.c:21", "src/a.c:20", "src/a.c:21",
                                              "docs/my notes.md:2", "d\xc3\xa9j\xc3\xa0 vu.c:1"}));

  CancellationToken cancelled;
  // Cancelled before the call. The comparison and findings are those that succeeded above, so the
  // token alone explains the error.
  cancelled.cancel();
  try {
    test::run_async(check_findings_against_diff(comparison, findings, cancelled));
    ADD_FAILURE() << "a cancelled review ran the diff";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Inspection cancelled");
  }
}

// Diffs written by hand: a git stand-in prints them for every run.
class FindingsCheckOnDiffText : public ::testing::Test {
 protected:
  std::string check_diff(const std::string& diff, const Json& findings) {
    test::write_file(tools_.home() / ".fake-tools" / "git.json", compact_json(Json{{"rules", {{{"stdout", diff}}}}}));
    test::ScopedEnv path("PATH", tools_.path_value());
    test::ScopedEnv home("HOME", tools_.home().string());
    return check(comparison_, findings);
  }

  // Must stay ahead of the two members below, whose initialisers use its path; members are built
  // in the order of declaration.
  test::TempDir dir_;
  test::ToolStandins tools_{dir_ / "home", dir_ / "bin", {"git"}};
  Json comparison_{{"dir", dir_.path().string()},
                   {"head", std::string(40, 'b')},
                   {"base", std::string(40, 'a')},
                   {"target", "main"},
                   {"targetSha", std::string(40, 'a')}};
};

TEST_F(FindingsCheckOnDiffText, HunkFromLineTwelveAndItsReviewComments) {
  // The new side starts at 12: the context line is 12, the added line is 13, and the removed line
  // takes no number. Of the findings on 12, 13 and 14 only 13 therefore remains.
  const std::string hunk =
      "diff --git a/src/app.c b/src/app.c\n"
      "index 1111111..2222222 100644\n"
      "--- a/src/app.c\n"
      "+++ b/src/app.c\n"
      "@@ -11,2 +12,2 @@ int main(void) {\n"
      " context\n"
      "+added\n"
      "-removed\n";
  const Json findings = Json::array({finding("src/app.c", 12, "Twelve"), finding("src/app.c", 13, "Thirteen"),
                                     finding("src/app.c", 14, "Fourteen")});
  const std::string patch = check_diff(hunk, findings);
  EXPECT_EQ(patch, "+++ b/src/app.c\n@@ -0,0 +13,1 @@\n+\n");
  EXPECT_EQ(compact_json(build_review_comments(Json{{"findings", findings}}, patch, Json::array())),
            R"([{"path":"src/app.c","line":13,"side":"RIGHT","body":"**high: Thirteen**\n\nDetails"}])");

  // An added line far over 256 bytes is still one line; so is a last line
  // without a line feed.
  const std::string longer = hunk + "+" + std::string(1000, '+') + "\n+last";
  EXPECT_EQ(check_diff(longer, Json::array({finding("src/app.c", 14), finding("src/app.c", 15)})),
            "+++ b/src/app.c\n@@ -0,0 +14,1 @@\n+\n@@ -0,0 +15,1 @@\n+\n");
}

TEST_F(FindingsCheckOnDiffText, QuotedHeaderNamesTheFile) {
  // git writes the bytes C3 A9 as \303\251 inside quotes, and the finding holds the raw bytes, so
  // the name must be unquoted before the two can match. The TAB after the closing quote is not
  // part of the name, and "+1" without a length means one line.
  const std::string diff =
      "diff --git \"a/d\\303\\251j\\303\\240 vu.c\" \"b/d\\303\\251j\\303\\240 vu.c\"\n"
      "--- \"a/d\\303\\251j\\303\\240 vu.c\"\t\n"
      "+++ \"b/d\\303\\251j\\303\\240 vu.c\"\t\n"
      "@@ -1 +1 @@\n"
      "-old\n"
      "+new\n";
  EXPECT_EQ(check_diff(diff, Json::array({finding("d\xc3\xa9j\xc3\xa0 vu.c", 1)})),
            "+++ b/d\xc3\xa9j\xc3\xa0 vu.c\n@@ -0,0 +1,1 @@\n+\n");
}

TEST_F(FindingsCheckOnDiffText, RefusesFindingsBeforeAnyGitRuns) {
  // A list that is no array is refused as a whole. An entry that is no object, or has no path,
  // fails on its path before its line is looked at. In the last row a valid first finding does not
  // save the list from the bad second one.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(), "Invalid findings"},
      {Json::object(), "Invalid findings"},
      {Json::array({finding("/etc/passwd", 1)}), "Invalid repository path"},
      {Json::array({finding("a/../b", 1)}), "Invalid repository path"},
      {Json::array({Json(5)}), "Invalid repository path"},
      {Json::array({Json{{"line", 1}}}), "Invalid repository path"},
      {Json::array({finding("a", 0)}), "Invalid finding line"},
      {Json::array({finding("a", -2)}), "Invalid finding line"},
      {Json::array({finding("a", 1.5)}), "Invalid finding line"},
      {Json::array({finding("a", "3")}), "Invalid finding line"},
      {Json::array({finding("a", 1), finding("b", 0)}), "Invalid finding line"},
  };
  test::ScopedEnv path("PATH", tools_.path_value());
  test::ScopedEnv home("HOME", tools_.home().string());
  for (const auto& [findings, message] : cases) {
    EXPECT_EQ(check_error(comparison_, findings), message) << findings.dump();
  }
  // Without findings the answer is an empty patch, and the comparison may even lack its fields.
  EXPECT_EQ(check(Json::object(), Json::array()), "");
  // Covers the refusals and the empty list together: none of them started git.
  EXPECT_TRUE(tools_.calls("git").empty());
}

}  // namespace
}  // namespace tarv
