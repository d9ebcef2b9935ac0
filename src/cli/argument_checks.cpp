/*
 * Turns setting and login texts from the command line into JSON values, throwing an Error with
 * advice for the user when a text does not fit.
 */
#include "cli/argument_checks.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace tarv {

Json parse_login_list(std::string_view text) {
  // One to 39 letters, digits or hyphens, with no hyphen at either end; the optional [bot] suffix
  // is not counted in the 39.
  static const RE2 kLogin(R"(^[A-Za-z0-9](?:[A-Za-z0-9-]{0,37}[A-Za-z0-9])?(?:\[bot\])?$)");
  constexpr const char* kMessage = "Expected comma-separated GitHub logins without empty entries";
  if (!is_valid_utf8(text)) throw Error(kMessage);
  Json logins = Json::array();
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string login(trim_white_space(piece));
    // Empty pieces fail here too, so "", "a,,b" and "a," are all refused.
    if (!RE2::FullMatch(login, kLogin)) throw Error(kMessage);
    login = ascii_lower(login);
    // Lowercased before the comparison, keeping the first position: "Bob, alice,BOB" gives bob,
    // alice.
    if (std::find(logins.begin(), logins.end(), Json(login)) == logins.end()) logins.push_back(login);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return logins;
}

Json check_plain_setting_text(std::string_view key, std::string_view text) {
  if (key == "worker.model" || key == "worker.effort") {
    if (text == "null") return Json();
    // Unquoted text is kept as a string even if it looks like a number. Quoted text is parsed as
    // JSON, which leaves a way to write the word "null" as a string.
    if (!text.starts_with('"')) return Json(std::string(text));
    return with_context("Use a model or reasoning level as plain text; see tarv models",
                        [&] { return parse_json(text); });
  }
  return with_context(
      fmt::format("Invalid value for {}. Use a number, true/false, or a JSON object. See tarv config --help", key),
      [&] { return parse_json(text); });
}

}  // namespace tarv
