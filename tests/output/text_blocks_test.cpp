// The building blocks of readable output: one-line texts, rows, tables,
// labels, value display, durations, times and the review order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "output/review_order.hpp"
#include "output/text_blocks.hpp"
#include "output/time_display.hpp"
#include "output/value_display.hpp"

namespace tarv {
namespace {

// Checks the small formatting functions one at a time with tables of inputs and expected strings,
// so that a failure points at one rule and not at a whole rendered page. Most cases sit on a
// boundary: a text exactly at its limit and one past it, a value of the wrong JSON type, or a
// number too large for a signed 64-bit integer. The last test sorts lists of jobs with the two
// comparison functions and checks the resulting order by key.
TEST(SingleLineText, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Runs of spaces, control characters and Unicode separators become one space, and both ends are
  // trimmed. The byte FF can't occur in UTF-8 and turns into the replacement character. Some
  // literals are split before "b" because a hex escape takes in as many hex digits as follow, and
  // b is one.
  for (const auto& c : std::vector<Case>{{"a\tb\r\n\nc", "a b c"},
                                         {"  word  ", "word"},
                                         {"\n\r\n", ""},
                                         {"a\xC2\xA0" "b", "a b"},
                                         {"x\x01y\x7Fz\xC2\x85w", "x y z w"},
                                         {"a\xE3\x80\x80\xE2\x80\xA8" "b", "a b"},
                                         {"bad\xFFtext", "bad\xEF\xBF\xBDtext"}}) {
    EXPECT_EQ(single_line_text(c.in), c.out) << c.in;
  }
}

TEST(SettingRow, PadsLabelTo19) {
  std::string out;
  write_setting_row(out, "Model", "gpt\nfive");
  // This label fills the 19 characters exactly, so just the separating space remains. The longer
  // label after it isn't cut; it pushes its value to the right.
  write_setting_row(out, "Exactly nineteen ch", "v");
  write_setting_row(out, "A label longer than nineteen", "v");
  EXPECT_EQ(out,
            "  Model               gpt five\n"
            "  Exactly nineteen ch v\n"
            "  A label longer than nineteen v\n");
}

// Width limits bind the cells and not the headers, and a column is as wide as its widest cell
// after cutting. The last column isn't padded, so rows carry no trailing spaces.
TEST(RenderTable, CutsCellsAndAlignsByCharacters) {
  std::string accented;
  // 46 two-byte letters make 92 bytes but 46 characters. Counting bytes would cut this cell,
  // although it fits the limit exactly.
  for (int i = 0; i < 46; ++i) accented += "\xC3\xA9";  // é
  std::string out;
  render_table(out, {"Repository", "Reviews for"},
               {{std::string(46, 'a'), "x"}, {std::string(47, 'b'), "a\tvery long"}, {accented, "y"}}, {46, 6});
  EXPECT_EQ(out, "  Repository                                      Reviews for\n"
                 "  " + std::string(46, 'a') + "  x\n"
                 "  " + std::string(43, 'b') + "...  a v...\n"
                 "  " + accented + "  y\n");
  std::string narrow;
  render_table(narrow, {"Long header", "B"}, {{"x", "y"}}, {kNoWidthLimit, 2});
  EXPECT_EQ(narrow, "  Long header  B\n  x            y\n");
  std::string tiny;
  // The three dots are longer than the limit of 2, so the column grows to 3 and the header is
  // padded to match.
  render_table(tiny, {"A", "B"}, {{"abcd", "z"}}, {2, 2});
  EXPECT_EQ(tiny, "  A    B\n  ...  z\n");
}

TEST(FullValueNotes, OnlyForCutValues) {
  // 46 characters fit and need no note, while 47 do not. The numeric name and the entry that isn't
  // an object must be passed over without an error.
  Json repos = Json::array({Json{{"name", std::string(46, 'n')}}, Json{{"name", std::string(47, 'm')}},
                            Json{{"name", 5}}, Json("x")});
  std::string out;
  write_full_value_notes(out, repos, "name", 46, "Full repository name");
  EXPECT_EQ(out, "\n  Full repository name: " + std::string(47, 'm') + "\n");
}

TEST(PullRequestLabels, LabelAndCell) {
  EXPECT_EQ(pull_request_label(Json::parse(R"({"repo":"o/r","number":12,"key":"k"})")), "o/r #12");
  // A negative, fractional or missing number can't form a label, so the job's key stands in for
  // it.
  for (const char* job : {R"({"repo":"o/r","number":-1,"key":"k1"})", R"({"repo":"o/r","number":1.5,"key":"k1"})",
                          R"({"repo":"o/r","key":"k1"})"}) {
    EXPECT_EQ(pull_request_label(Json::parse(job)), "k1") << job;
  }
  EXPECT_EQ(pull_request_label(Json::parse(R"({"number":3})")), "Not set");

  Json long_repo{{"repo", std::string(60, 'r')}, {"number", 12345}};
  // The number is kept whole and the repository gives way: " #12345" takes 7 of the 40 characters,
  // leaving 33, which are 30 letters and three dots.
  std::string cell = pull_request_cell(long_repo, 40);
  EXPECT_EQ(cell, std::string(30, 'r') + "... #12345");
  EXPECT_EQ(cell.size(), 40u);
  EXPECT_EQ(pull_request_cell(Json::parse(R"({"repo":"o/r","number":1})"), 40), "o/r #1");
  // Less than three characters of room: the repository shrinks to "...".
  EXPECT_EQ(pull_request_cell(long_repo, 8), "... #12345");
  // A label made from the key has no number to protect, so it is cut as plain text: 7 characters
  // and the dots.
  EXPECT_EQ(pull_request_cell(Json::parse(R"({"key":"a-very-long-job-key"})"), 10), "a-very-...");
}

TEST(HumanizeKey, Table) {
  struct Case {
    const char* key;
    const char* label;
  };
  // A capital starts a new word, also a non-ASCII one, but letter case is changed for ASCII alone:
  // the first é stays small and É stays capital.
  for (auto c : {Case{"activeJobs", "Active jobs"}, Case{"changed_only", "Changed only"}, Case{"catch-up", "Catch up"},
                 Case{"publicUrl", "Public url"}, Case{"Version", "Version"}, Case{"\xC3\xA9tatCourant", "\xC3\xA9tat courant"},
                 Case{"a\xC3\x89t", "A \xC3\x89t"}, Case{"", ""}}) {
    EXPECT_EQ(humanize_key(c.key), c.label) << c.key;
  }
}

// A word outside the known states is shown as it stands, folded to one line, and values that
// aren't strings get the general value display.
TEST(JobStateLabel, Table) {
  EXPECT_EQ(job_state_label("superseded"), "Replaced by newer code");
  EXPECT_EQ(job_state_label("held"), "Held for approval");
  EXPECT_EQ(job_state_label("draining"), "Finishing active reviews");
  EXPECT_EQ(job_state_label("Queued"), "Queued");
  EXPECT_EQ(job_state_label("new\tword"), "new word");
  EXPECT_EQ(job_state_label(Json()), "Not set");
  EXPECT_EQ(job_state_label(3), "3");
}

TEST(DisplayValue, Table) {
  struct Case {
    const char* json;
    const char* text;
  };
  // Nested arrays flatten into the same comma list. An object reads Configured, even an empty one,
  // so its contents don't show, whereas an empty array reads None.
  for (auto c : {Case{R"([1,"a",null])", "1, a, Not set"}, Case{"[]", "None"}, Case{R"({"a":1})", "Configured"},
                 Case{"{}", "Configured"}, Case{"true", "Yes"}, Case{"false", "No"}, Case{"null", "Not set"},
                 Case{"-7", "-7"}, Case{"2.0", "2.0"}, Case{R"(" a  b ")", "a b"}, Case{R"([[1,2],{}])", "1, 2, Configured"}}) {
    EXPECT_EQ(display_value(Json::parse(c.json)), c.text) << c.json;
  }
}

TEST(FitTextAndCountNoun, Table) {
  EXPECT_EQ(fit_text("abcdefghij", 8), "abcde...");
  EXPECT_EQ(fit_text("abcdefghij", 10), "abcdefghij");
  EXPECT_EQ(fit_text("abcdefghij", 2), "...");
  EXPECT_EQ(count_noun(0, "file"), "0 files");
  EXPECT_EQ(count_noun(1, "file"), "1 file");
  EXPECT_EQ(count_noun(3, "review"), "3 reviews");
}

TEST(FormatDuration, Table) {
  struct Case {
    const char* json;
    const char* text;
  };
  // The largest unit that divides the value exactly is used, so 90000 is 90 seconds and not a
  // minute and a half. Only null is inherited; zero, negative, fractional and string values read
  // No limit. The last value is the unsigned 64-bit maximum, which would become -1, and so No
  // limit, if read as signed.
  for (auto c : {Case{"null", "Inherited"}, Case{"0", "No limit"}, Case{"-5", "No limit"}, Case{"1.5", "No limit"},
                 Case{R"("60000")", "No limit"}, Case{"3600000", "1 hour"}, Case{"7200000", "2 hours"},
                 Case{"60000", "1 minute"}, Case{"1000", "1 second"}, Case{"61000", "61 seconds"},
                 Case{"90000", "90 seconds"}, Case{"1500", "1500 ms"}, Case{"1", "1 ms"},
                 Case{"18446744073709551615", "18446744073709551615 ms"}}) {
    EXPECT_EQ(format_duration(Json::parse(c.json)), c.text) << c.json;
  }
}

TEST(FormatUtcTime, Table) {
  struct Case {
    const char* json;
    const char* text;
  };
  // A number beyond the signed 64-bit range counts as no time, while the largest signed value is a
  // time too far off to display. Offsets are subtracted and may cross a date: 00:30 at +01:00 is
  // 23:30 the day before. Second 60 rolls into the next minute, here into March. Strings with an
  // impossible date or no offset are returned as text.
  for (auto c : {Case{"0", "Never"}, Case{"-3", "Never"}, Case{"1", "1970-01-01 00:00 UTC"},
                 Case{"1772600767089", "2026-03-04 05:06 UTC"}, Case{"9223372036854775808", "Never"},
                 Case{"9223372036854775807", "Unknown"}, Case{"253402300799999", "9999-12-31 23:59 UTC"},
                 Case{R"("2026-03-04T10:30:59+02:00")", "2026-03-04 08:30 UTC"},
                 Case{R"("2026-03-04T00:10:00.5-01:30")", "2026-03-04 01:40 UTC"},
                 Case{R"("2024-02-29t23:59:60Z")", "2024-03-01 00:00 UTC"},
                 Case{R"("2026-01-01T00:30:00+01:00")", "2025-12-31 23:30 UTC"},
                 Case{R"("2023-02-29T00:00:00Z")", "2023-02-29T00:00:00Z"},
                 Case{R"("yesterday\nnoon")", "yesterday noon"}, Case{R"("2026-03-04T10:30:59")", "2026-03-04T10:30:59"},
                 Case{"true", "Never"}, Case{"1.5", "Never"}, Case{"null", "Never"}, Case{"{}", "Never"}}) {
    EXPECT_EQ(format_utc_time(Json::parse(c.json)), c.text) << c.json;
  }
}

TEST(RenderValueTree, IndentsHidesSecretsAndCapsDepth) {
  std::string out;
  // Hiding goes by the key and covers a whole object, as for githubToken. "pem" is hidden but
  // "pemFile" is not, so the match on that word is exact.
  render_value_tree(out, Json::parse(R"({"publicUrl":null,"githubToken":{"a":1},"ADMINPrivateKey":"x","pemFile":"p","pem":"k",
                              "nested":{"inner":{"webhookSecret":"s","list":[]}},"empty":{}})"),
                    0);
  EXPECT_EQ(out,
            "Public url: Not set\n"
            "Github token: [hidden]\n"
            "A d m i n private key: [hidden]\n"
            "Pem file: p\n"
            "Pem: [hidden]\n"
            "Nested\n"
            "  Inner\n"
            "    Webhook secret: [hidden]\n"
            "    List: None\n"
            "Empty\n");
  std::string deep;
  // Depth 7 would need 14 spaces; indentation stops at 10, the width of five levels.
  render_value_tree(deep, Json("x"), 7);
  EXPECT_EQ(deep, std::string(10, ' ') + "x\n");
  std::string empty;
  render_value_tree(empty, Json::object(), 0);
  EXPECT_EQ(empty, "");
}

TEST(ReviewOrder, OpenAndRecentLists) {
  // State and time are left out when null, so the comparison functions also meet jobs that lack
  // these fields.
  auto job = [](const char* state, Json updated, const char* key) {
    Json out{{"key", key}};
    if (state != nullptr) out["state"] = state;
    if (!updated.is_null()) out["updatedAt"] = updated;
    return out;
  };
  std::vector<Json> open = {job("queued", 500, "q-new"),     job("reviewing", 400, "reviewing"),
                            job("paused", 1, "paused-old"),  job("queued", 300, "q-a"),
                            job("queued", 300, "q-b"),       job("Paused", 900, "capital"),
                            job("retrying", "9", "string-time"), job(nullptr, 2.5, "no-state"),
                            job("held", 50, "held"),         job("publishing", 450, "publishing"),
                            job("waiting", 600, "unknown-word")};
  // The sort has to be stable because q-a and q-b tie at 300 and must keep their input order. Held
  // and paused come first, then publishing and reviewing, then the rest, newest first within a
  // group. "Paused" with a capital isn't recognised and lands in the rest. The string "9" and 2.5
  // both count as time 0, so they end the list.
  std::stable_sort(open.begin(), open.end(), compare_open_reviews);
  std::vector<std::string> keys;
  for (const auto& j : open) keys.push_back(j["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"held", "paused-old", "publishing", "reviewing", "capital", "unknown-word",
                                            "q-new", "q-a", "q-b", "string-time", "no-state"}));

  std::vector<Json> recent = {job("completed", 1, "c1"), job("superseded", 3, "s3"), job("cancelled", 2, "x2"),
                              job("completed", 3, "c3")};
  // State plays no part here: s3 and c3 tie at 3 and keep their input order ahead of the older
  // two.
  std::stable_sort(recent.begin(), recent.end(), compare_recent_reviews);
  keys.clear();
  for (const auto& j : recent) keys.push_back(j["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"s3", "c3", "x2", "c1"}));
  // A time above the signed range becomes 0 and doesn't wrap to -1, while failed keeps its place
  // in the first group.
  EXPECT_EQ(job_sort_key(job("failed", Json::parse("18446744073709551615"), "big")), std::make_pair(0, std::int64_t{0}));
}

}  // namespace
}  // namespace tarv
