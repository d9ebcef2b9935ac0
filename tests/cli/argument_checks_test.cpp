/*
 * Checks two functions that turn command-line text into JSON values: one for lists of GitHub
 * logins, one for configuration settings. Accepted input is compared through its compact JSON,
 * which also shows the type and number format of the result. Refused input must throw an Error
 * with an exact message. The tests are tables of cases and share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/argument_checks.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

TEST(ParseLoginList, NormalisesAndRefuses) {
  // Blanks around entries are trimmed, letters lowered and repeats dropped after lowering, so
  // three entries become two.
  EXPECT_EQ(compact_json(parse_login_list("Dev-One , maint2,\tdev-one")), R"(["dev-one","maint2"])");
  EXPECT_EQ(compact_json(parse_login_list("renovate[bot]")), R"(["renovate[bot]"])");
  EXPECT_EQ(compact_json(parse_login_list("a--b," + std::string(39, 'x'))),
            "[\"a--b\",\"" + std::string(39, 'x') + "\"]");
  // The last valid length is 39, so 40 is refused. The [bot] suffix must already be lower case,
  // although the letters of a login may be upper case.
  for (const std::string& bad : std::vector<std::string>{"a,", "a,,b", "", "   ", "x[BOT]", "-a", "a-", std::string(40, 'x'), "a b", "a\xff"}) {
    try {
      parse_login_list(bad);
      FAIL() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Expected comma-separated GitHub logins without empty entries");
    }
  }
}

TEST(CheckPlainSettingText, ModelTextsAndJsonValues) {
  struct Case {
    const char* key;
    const char* text;
    const char* json;
  };
  // The key decides how text is read. For worker.model and worker.effort it is taken as a plain
  // string, blanks kept (" 42" stays a string), except that null and a quoted JSON string are read
  // as JSON. The other keys take JSON only, where outer blanks are dropped and 2.0 stays 2.0.
  for (auto c : {Case{"worker.model", "gpt 5 large", R"("gpt 5 large")"}, Case{"worker.model", "null", "null"},
                 Case{"worker.effort", "", R"("")"}, Case{"worker.effort", R"("a\"b")", R"("a\"b")"},
                 Case{"worker.model", " 42", R"(" 42")"}, Case{"worker.concurrency", "4", "4"},
                 Case{"worker.concurrency", " 2.0 ", "2.0"}, Case{"catchUp.enabled", "true", "true"},
                 Case{"worker.retry", R"({"count":3})", R"({"count":3})"}}) {
    EXPECT_EQ(compact_json(check_plain_setting_text(c.key, c.text)), c.json) << c.key << " " << c.text;
  }
  struct Refusal {
    const char* key;
    const char* text;
    const char* message;
  };
  // A lone quote opens a JSON string that never closes, so even a plain-text key refuses it.
  for (auto r : {Refusal{"worker.model", "\"", "Use a model or reasoning level as plain text; see tarv models"},
                 Refusal{"worker.concurrency", "four",
                         "Invalid value for worker.concurrency. Use a number, true/false, or a JSON object. See tarv "
                         "config --help"},
                 Refusal{"catchUp.enabled", "yes",
                         "Invalid value for catchUp.enabled. Use a number, true/false, or a JSON object. See tarv "
                         "config --help"}}) {
    try {
      check_plain_setting_text(r.key, r.text);
      FAIL() << r.text;
    } catch (const Error& e) {
      auto chain = error_chain(e);
      // The second link is the underlying cause; it must be there and not empty, but its wording
      // is left open.
      ASSERT_EQ(chain.size(), 2u);
      EXPECT_EQ(chain[0], r.message);
      EXPECT_FALSE(chain[1].empty());
    }
  }
}

}  // namespace
}  // namespace tarv
