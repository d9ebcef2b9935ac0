/*
 * Builds the health report: a headline, a block for each top-level check, then the result's
 * warnings. A check's detail can itself hold checks, so the block renderer calls itself one level
 * deeper. All levels append to the same string, which places a group's warnings after its
 * children.
 */
#include "output/doctor_text.hpp"

#include <fmt/format.h>

#include "output/text_blocks.hpp"
#include "output/value_display.hpp"

namespace tarv {

namespace {

// A detail given as JSON text is read as the value it holds.
Json parsed_detail(const Json& detail) {
  if (!detail.is_string()) return detail;
  // The string "{\"type\":\"x\"}" becomes an object that the caller can inspect, and "42" becomes
  // the number 42. Text that does not parse, such as a plain error message, is kept as the string
  // it was.
  try {
    return parse_json(detail.get_ref<const std::string&>());
  } catch (const std::exception&) {
    return detail;
  }
}

}  // namespace

// The shape of the detail picks the format and the first match ends the block: nested checks,
// repository counts, an account type, a service reply, then the value tree for the rest. A detail
// that fits two shapes is shown as the earlier one, so the order of these tests matters.
void render_doctor_checks(std::string& out, const Json& check, std::size_t depth) {
  std::string indent(2 * depth, ' ');
  const Json& name = json_member(check, "name");
  out += fmt::format("\n{}[{}] {}\n", indent, is_true(json_member(check, "ok")) ? "OK" : "FAIL",
                     name.is_string() ? single_line_text(name.get_ref<const std::string&>()) : "Check");

  // Held as a local value because parsing may create a new object, which must live as long as the
  // references taken from it below.
  Json detail = parsed_detail(json_member(check, "detail"));
  const Json& checks = json_member(detail, "checks");
  if (checks.is_array()) {
    for (const auto& child : checks) render_doctor_checks(out, child, depth + 1);
    append_warnings(out, detail);
    return;
  }
  if (detail.is_object() && detail.contains("repositories")) {
    out += fmt::format("  {} repositories, {} workers, {} open reviews\n", display_value(json_member(detail, "repositories")),
                       display_value(json_member(detail, "workers")),
                       display_value(json_member(detail, "activeJobs")));
    if (is_true(json_member(detail, "draining"))) out += "  New reviews are on hold. Run tarv undrain to resume.\n";
    return;
  }
  const Json& type = json_member(detail, "type");
  if (type.is_string()) {
    const Json& email = json_member(detail, "email");
    out += fmt::format("  {}{}\n", is_text(type, "chatgpt") ? "ChatGPT subscription" : "Account proxy",
                       email.is_string() ? ", " + single_line_text(email.get_ref<const std::string&>()) : "");
    return;
  }
  if (is_text(json_member(detail, "service"), "tarv")) {
    out += "  Tarv is reachable.\n";
    return;
  }
  render_value_tree(out, detail, depth + 1);
}

std::string render_doctor_text(const Json& result) {
  const Json& checks = json_member(result, "checks");
  std::size_t total = checks.is_array() ? checks.size() : 0;
  std::size_t failed = 0;
  if (checks.is_array()) {
    // Counts the top level only: a group with three failed children adds one when its own ok is
    // not true, and nothing when it is.
    for (const auto& check : checks) failed += is_true(json_member(check, "ok")) ? 0 : 1;
  }
  std::string out;
  // The wording follows the result's own ok, not the count taken above.
  if (is_true(json_member(result, "ok"))) {
    out = fmt::format("Tarv health check: all {} checks passed.\n", total);
  } else {
    out = fmt::format("Tarv health check: {} check{} need attention.\n", failed, failed == 1 ? "" : "s");
  }
  if (checks.is_array()) {
    for (const auto& check : checks) render_doctor_checks(out, check, 0);
  }
  append_warnings(out, result);
  return out;
}

}  // namespace tarv
