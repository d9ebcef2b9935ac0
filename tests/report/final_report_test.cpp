/*
 * Exercises validate_final_report and its neighbours finding_id, trim_blank, final_report_schema
 * and render_findings_markdown through exact expected values. The small builders make an
 * acceptable report and let a case spoil a single member of it, so a refusal points at that
 * member. Two kinds of failure are kept apart: plain Error for a malformed report and OutputError
 * for a well-formed one too large to publish. Lengths are counted in UTF-16 units or in bytes of
 * compact JSON depending on the limit, and ids and member order are compared as exact text.
 */
#include <gtest/gtest.h>

#include "report/final_report.hpp"
#include "report/output_error.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

// n counts repetitions of the unit, not bytes: repeat(kAstral, 8000) is 32,000 bytes and 16,000
// UTF-16 units.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// One code point, two units and four bytes, so a limit counted in the wrong measure gives a
// different verdict at the boundary.
const std::string kAstral = "\xF0\x9F\x98\x80";  // U+1F600: 2 UTF-16 units
const std::string kCjk = "\xE4\xB8\xAD";        // U+4E2D: 3 bytes, 1 unit

// The baseline that passes validation. It carries no id, because validation computes one.
Json finding() {
  return Json{{"title", "Null deref"}, {"body", "p may be null"}, {"path", "src/a.cc"},
              {"line", 12}, {"severity", "high"}};
}

Json report_with(Json findings, std::string summary = "Looks fine") {
  return Json{{"summary", std::move(summary)}, {"findings", std::move(findings)}};
}

// Changes or removes one member of an otherwise valid finding. A discarded value is the signal to
// erase, which leaves null and every ordinary JSON value free to be used as test input.
Json report_with_finding(const std::string& key, Json value) {
  Json f = finding();
  if (value.is_discarded()) {
    f.erase(key);
  } else {
    f[key] = std::move(value);
  }
  return report_with(Json::array({f}));
}

const Json kRemove = Json(Json::value_t::discarded);

TEST(FinalReportValidation, RefusalsAndLimits) {
  // Faults of the report itself and faults inside one finding have different messages, so the
  // expected text also tells which level refused.
  const std::string bad_report = "Invalid final review report";
  const std::string bad_finding = "Invalid finding in final review report";
  struct Case {
    std::string name;
    Json report;
    std::string error;  // empty: accepted
  };
  Json no_summary = report_with(Json::array());
  no_summary.erase("summary");
  Json no_findings = report_with(Json::array());
  no_findings.erase("findings");
  Json findings_100 = Json::array(), findings_101 = Json::array();
  for (int i = 0; i < 100; ++i) findings_100.push_back(finding());
  findings_101 = findings_100;
  // The extra entry is not an object, yet the expected message is the report-level one. The count
  // therefore has to be checked before any single finding is looked at.
  findings_101.push_back("not even a finding");

  // Limits are tested in pairs, the last accepted value beside the first refused one. "summary
  // blanks count" has 1 + 15999 + 1 = 16001 units and is refused, so length is measured before
  // trimming. U+0085 alone is accepted as a title because it does not count as blank, while U+3000
  // and U+FEFF do.
  const std::vector<Case> cases = {
      {"array report", Json::array(), bad_report},
      {"missing summary", no_summary, bad_report},
      {"numeric summary", Json{{"summary", 3}, {"findings", Json::array()}}, bad_report},
      {"blank summary", report_with(Json::array(), " \t\n\xE3\x80\x80"), bad_report},
      {"summary 16000 units", report_with(Json::array(), repeat("s", 16000)), ""},
      {"summary 16001 units", report_with(Json::array(), repeat("s", 16001)), bad_report},
      {"summary 8000 astral", report_with(Json::array(), repeat(kAstral, 8000)), ""},
      {"summary blanks count", report_with(Json::array(), " " + repeat("s", 15999) + " "), bad_report},
      {"missing findings", no_findings, bad_report},
      {"findings object", report_with(Json::object()), bad_report},
      {"100 findings", report_with(findings_100), ""},
      {"101 findings", report_with(findings_101), bad_report},
      {"finding not object", report_with(Json::array({"x"})), bad_finding},
      {"severity capital", report_with_finding("severity", "High"), bad_finding},
      {"severity other", report_with_finding("severity", "urgent"), bad_finding},
      {"severity missing", report_with_finding("severity", kRemove), bad_finding},
      {"title blank", report_with_finding("title", " \t\xE3\x80\x80\xEF\xBB\xBF"), bad_finding},
      {"title only U+0085", report_with_finding("title", "\xC2\x85"), ""},
      {"title 300 units", report_with_finding("title", repeat("t", 300)), ""},
      {"title 150 astral", report_with_finding("title", repeat(kAstral, 150)), ""},
      {"title 301 units", report_with_finding("title", repeat("t", 301)), bad_finding},
      {"title number", report_with_finding("title", 1), bad_finding},
      {"body blank", report_with_finding("body", "\n\n"), bad_finding},
      {"body 4000 units", report_with_finding("body", repeat("b", 4000)), ""},
      {"body 4001 units", report_with_finding("body", repeat("b", 4001)), bad_finding},
      {"line 7.0", report_with_finding("line", 7.0), ""},
      {"line 12.5", report_with_finding("line", 12.5), bad_finding},
      {"line 0", report_with_finding("line", 0), bad_finding},
      {"line -3", report_with_finding("line", -3), bad_finding},
      {"line string", report_with_finding("line", "12"), bad_finding},
      {"line true", report_with_finding("line", true), bad_finding},
      {"line missing", report_with_finding("line", kRemove), bad_finding},
      // The JSON reader gives integers beyond 64 bits as floating-point numbers.
      {"line 2^64-1", report_with_finding("line", parse_json("18446744073709551615")), ""},
      {"line largest double below 2^64", report_with_finding("line", 18446744073709549568.0), ""},
      {"line 2^64", report_with_finding("line", parse_json("18446744073709551616")), bad_finding},
      {"line 2e19", report_with_finding("line", parse_json("20000000000000000012")), bad_finding},
      {"line 1e300", report_with_finding("line", 1e300), bad_finding},
      {"path absolute", report_with_finding("path", "/src/a.cc"), bad_finding},
      {"path backslash", report_with_finding("path", "src\\a.cc"), bad_finding},
      {"path trailing solidus", report_with_finding("path", "src/"), bad_finding},
      {"path dot dot", report_with_finding("path", "src/../a.cc"), bad_finding},
      {"path missing", report_with_finding("path", kRemove), bad_finding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three outcomes are told apart: acceptance must match an empty expected error, an OutputError
    // fails the case even if a refusal was expected, and another Error must carry the exact
    // message. Keep the OutputError handler first, so that size errors are not compared as
    // ordinary refusals.
    try {
      validate_final_report(c.report);
      EXPECT_EQ(c.error, "") << "accepted";
    } catch (const OutputError& e) {
      ADD_FAILURE() << "size error: " << e.what();
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST(FinalReportValidation, PublicationLimitsAreOutputErrors) {
  // {"summary":"…","findings":[]} has 28 bytes around the summary.
  const std::string at_limit = repeat(kCjk, 14990) + "ss";  // 44,972 bytes, 14,992 units
  // Checks the fixture itself: 14990 x 3 + 2 = 44,972 bytes plus 28 gives exactly 45,000. At
  // 14,992 units the summary stays below its own limit of 16,000, so only the byte limit is in
  // play.
  ASSERT_EQ(compact_json(report_with(Json::array(), at_limit)).size(), 45000u);
  EXPECT_NO_THROW(validate_final_report(report_with(Json::array(), at_limit)));

  // One byte over 45,000 bytes; a body of line feeds is far larger in the
  // published text (three units each) than in JSON (two bytes each).
  Json many_lines = finding();
  // Exactly 4000 units, the longest body allowed, and the leading "x" keeps it from being blank.
  // Published, each line feed gains two spaces of indent, so one body takes 1 + 3999 x 3 = 11,998
  // units. Three bodies and the summary make 51,994 units before any headings, against about
  // 40,000 bytes of JSON.
  many_lines["body"] = "x" + repeat("\n", 3999);
  const std::vector<Json> too_large = {
      report_with(Json::array(), at_limit + "s"),
      report_with(Json::array({many_lines, many_lines, many_lines}), repeat("s", 16000)),
  };
  // Both reports pass the per-member limits, so a plain Error here would escape the handler and
  // fail the test.
  for (const Json& report : too_large) {
    try {
      validate_final_report(report);
      ADD_FAILURE() << "accepted";
    } catch (const OutputError& e) {
      EXPECT_STREQ(e.kind(), "output");
      EXPECT_STREQ(e.what(),
                   "Invalid final review report: shorten the completed report to fit GitHub publication limits");
    }
  }
  // The second fits in bytes (ids add 3 x 35): it fails on published units alone.
  EXPECT_LT(compact_json(too_large[1]).size() + 3 * 35, 45000u);
}

// Covers what validation rewrites. The report's members come out in a fixed order whatever the
// input order, the unknown top-level "note" is dropped, and an unknown member inside a finding is
// kept after the known ones.
TEST(FinalReportValidation, NormalisesFindingsAndDropsExtraMembers) {
  Json given_id = finding();
  // A supplied id is never trusted: the result holds the computed one. Both findings end up with
  // the same id, since they share path and title and differ only in line and severity.
  given_id["id"] = "agent-chosen";
  given_id["line"] = 7.0;
  given_id["extra"] = Json{{"kept", true}};
  given_id["severity"] = "low";
  const Json input = Json{{"findings", Json::array({given_id, finding()})}, {"summary", "S"}, {"note", 1}};

  const Json out = validate_final_report(input);
  EXPECT_EQ(compact_json(out),
            R"({"summary":"S","findings":[)"
            R"({"title":"Null deref","body":"p may be null","path":"src/a.cc","line":7,"severity":"low",)"
            R"("id":"cbf1094f2c95edadcf30","extra":{"kept":true}},)"
            R"({"title":"Null deref","body":"p may be null","path":"src/a.cc","line":12,"severity":"high",)"
            R"("id":"cbf1094f2c95edadcf30"}]})");
  // Printed text cannot tell a signed 7 from an unsigned 7, so the stored number type is checked
  // as well.
  EXPECT_TRUE(out["findings"][0]["line"].is_number_unsigned());
  // Validating a validated report changes nothing, so running the check twice does no harm.
  EXPECT_EQ(compact_json(validate_final_report(out)), compact_json(out));
  // The largest line a double holds below 2^64 becomes the same unsigned integer.
  const Json big = validate_final_report(report_with_finding("line", 18446744073709549568.0));
  EXPECT_EQ(compact_json(big["findings"][0]["line"]), "18446744073709549568");
  EXPECT_EQ(input["findings"][0]["id"], "agent-chosen");  // the caller's value is untouched

  EXPECT_EQ(compact_json(validate_final_report(report_with(Json::array()))),
            R"({"summary":"Looks fine","findings":[]})");
}

// Earlier findings are recognised by id, so these pinned values guard against any change to
// lowering, trimming or JSON escaping that would make a known finding look new.
TEST(FindingId, DependsOnPathAndTitleUpToCaseAndBlanks) {
  // The hashed text is ["path","lowered title"] in compact JSON.
  EXPECT_EQ(finding_id("src/a.cc", "Null deref"), "cbf1094f2c95edadcf30");
  // The title mixes a solidus, a control character, a non-ASCII capital, a quote, a backslash and
  // DEL. Escaping any of them differently in the JSON text would change the hash.
  EXPECT_EQ(finding_id("src/a.cc", "A/B\x01\xC3\x89\"\\\x7F"), "da9537dbbebf406b693f");

  struct Same { std::string a, b; };
  // The pairs need more than ASCII rules: trimming U+3000 and U+FEFF, lowering letters outside the
  // basic plane, and turning a capital sigma at the end of a word into its final form.
  for (const auto& c : {
           Same{"Null deref", " \tNULL DEREF\xE3\x80\x80\xEF\xBB\xBF"},
           Same{"\xF0\x90\x90\x80 bug", "\xF0\x90\x90\xA8 BUG"},             // Deseret U+10400 / U+10428
           Same{"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ / οδος
       }) {
    EXPECT_EQ(finding_id("p", c.a), finding_id("p", c.b)) << c.a;
  }
  // The capital word lowers to an ending of CF 82. Text already written with CF 83 keeps it, so
  // the two hash differently.
  EXPECT_NE(finding_id("p", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
            finding_id("p", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"));  // final sigma, not medial
  EXPECT_NE(finding_id("p", "\xC2\x85x"), finding_id("p", "x"));  // U+0085 is not trimmed
  EXPECT_NE(finding_id("a.cc", "Bug"), finding_id("b.cc", "Bug"));
}

TEST(TrimBlank, OwnSetOfCharacters) {
  struct Case { std::string in, out; };
  // The first row covers the ASCII blanks and shows that an inner space stays. The next two put
  // Unicode spaces, line separators and U+FEFF at the start and at the end. The last row is blank
  // throughout and must shrink to an empty string.
  for (const auto& c : {
           Case{" \t\n\v\f\rx y\r\n", "x y"},
           Case{"\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9x", "x"},
           Case{"x\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80\xEF\xBB\xBF", "x"},
           Case{"\xC2\x85x\xC2\x85", "\xC2\x85x\xC2\x85"},  // U+0085 stays
           Case{"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // U+200B stays
           Case{"\xEF\xBB\xBF", ""},
       }) {
    EXPECT_EQ(trim_blank(c.in), c.out);
  }
}

TEST(FinalReportSchema, MemberOrder) {
  // The comparison is on text, so member order counts. The schema states types and the severity
  // names but no length, count or line range; those are enforced by validate_final_report.
  const Json schema = final_report_schema();
  EXPECT_EQ(compact_json(schema),
            R"({"type":"object","additionalProperties":false,"properties":{"summary":{"type":"string"},)"
            R"("findings":{"type":"array","items":{"type":"object","additionalProperties":false,)"
            R"("properties":{"title":{"type":"string"},"body":{"type":"string"},"path":{"type":"string"},)"
            R"("line":{"type":"integer"},"severity":{"enum":["critical","high","medium","low"]}},)"
            R"("required":["title","body","path","line","severity"]}}},"required":["summary","findings"]})");
  EXPECT_EQ(compact_json(final_report_schema()), compact_json(schema));
}

TEST(FindingsMarkdown, IndentsBodyLines) {
  Json f = finding();
  f["body"] = "one\ntwo";
  Json other = finding();
  // Rendering tolerates an unvalidated finding: a missing line prints as null and a severity that
  // is not a string prints as nothing.
  other.erase("line");
  other["severity"] = 5;
  // Body lines are indented by two spaces, which keeps them inside their Markdown list item.
  EXPECT_EQ(render_findings_markdown(report_with(Json::array({f, other}))),
            "\n\nFindings:\n\n- **high: Null deref** (src/a.cc:12)\n\n  one\n  two\n"
            "\n- **: Null deref** (src/a.cc:null)\n\n  p may be null");
  // Without findings the result is empty, heading included, and a null report is treated alike.
  EXPECT_EQ(render_findings_markdown(report_with(Json::array())), "");
  EXPECT_EQ(render_findings_markdown(Json()), "");
}

}  // namespace
}  // namespace tarv
