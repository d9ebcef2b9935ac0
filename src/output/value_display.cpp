/*
 * Builds the readable form of JSON values out of one recursive function for single values. The
 * tree view walks nested objects itself and hands every other field to that function, except those
 * with secret names, which it hides. Strings pass through the one-line form, so line breaks inside
 * a value cannot split an output row. The small predicates test the JSON type before reading,
 * which keeps a mismatched value from throwing.
 */
#include "output/value_display.hpp"

#include <fmt/format.h>

#include "output/text_blocks.hpp"
#include "util/ascii.hpp"

namespace tarv {

std::string display_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "Not set";
    case Json::value_t::boolean:
      return value.get<bool>() ? "Yes" : "No";
    case Json::value_t::string:
      return single_line_text(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      if (value.empty()) return "None";
      std::string out;
      for (const auto& element : value) {
        if (!out.empty()) out += ", ";
        // Nested arrays flatten into the same list: [[1, 2], 3] reads "1, 2, 3". An empty inner
        // array adds "None".
        out += display_value(element);
      }
      return out;
    }
    case Json::value_t::object:
      return "Configured";
    default:
      return compact_json(value);
  }
}

// Blanks are collapsed before the cut, so they use up no width: "a   bcd" with max 5 stays whole
// as "a bcd".
std::string fit_text(std::string_view text, std::size_t max) { return cut_to_width(single_line_text(text), max); }

// The plural is formed by adding "s", so pass only nouns for which that works.
std::string count_noun(std::uint64_t count, std::string_view noun) {
  return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

// Both keys may be present; the single warning is written first. It must be a string, while the
// list's elements may have any type.
void append_warnings(std::string& out, const Json& value) {
  if (!value.is_object()) return;
  const Json* warning = json_find(value, "warning");
  if (warning != nullptr && warning->is_string()) {
    out += fmt::format("\nWarning: {}\n", single_line_text(warning->get_ref<const std::string&>()));
  }
  const Json* warnings = json_find(value, "warnings");
  if (warnings != nullptr && warnings->is_array()) {
    for (const auto& element : *warnings) out += fmt::format("\nWarning: {}\n", display_value(element));
  }
}

// Substring matching also hides harmless names such as "tokenCount". "pem" must be the whole name,
// since "groupEmail" contains it too.
bool is_secret_setting_name(std::string_view key) {
  const std::string lower = ascii_lower(key);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  return has("token") || has("secret") || has("password") || lower == "pem" || has("privatekey");
}

void render_value_tree(std::string& out, const Json& value, std::size_t depth) {
  // Two blanks per level, no more than ten: depth 7 is indented like depth 5.
  std::string indent(2 * std::min<std::size_t>(depth, 5), ' ');
  if (!value.is_object()) {
    out += indent + display_value(value) + "\n";
    return;
  }
  for (const auto& [key, field] : value.items()) {
    std::string label = humanize_key(key);
    // Checked before the object case, so an object under a secret name is hidden whole instead of
    // being walked.
    if (is_secret_setting_name(key)) {
      out += fmt::format("{}{}: [hidden]\n", indent, label);
    } else if (field.is_object()) {
      out += fmt::format("{}{}\n", indent, label);
      render_value_tree(out, field, depth + 1);
    } else {
      out += fmt::format("{}{}: {}\n", indent, label, display_value(field));
    }
  }
}

std::string reviews_for_text(const Json& repo) {
  if (is_text(json_member(repo, "policy"), "everyone")) return "Everyone";
  return display_value(json_member(repo, "authors"));
}

bool is_text(const Json& value, std::string_view word) {
  return value.is_string() && value.get_ref<const std::string&>() == word;
}

bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

bool is_positive_integer(const Json& value) {
  return json_is_non_negative_integer(value) && value.get<std::uint64_t>() != 0;
}

}  // namespace tarv
