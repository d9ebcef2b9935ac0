#include "util/json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/error.hpp"

namespace tarv {

namespace {

// Where a parse stopped, as "line {}, column {}" of the text (byte is the
// reader's 1-based offset of the byte that ended the parse).
std::string parse_location(std::string_view text, std::size_t byte) {
  std::size_t end = std::min<std::size_t>(byte == 0 ? 0 : byte - 1, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {}, column {}", line, end - line_start + 1);
}

enum class ParseReport { location, location_or_end };

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The most arrays and objects open at once in the text, counted up to just
// past `limit`; a bracket inside a string does not count. Never less than the
// depth the reader's callback sees before it stops at the text's first fault.
std::size_t open_nesting(std::string_view text, std::size_t limit) {
  std::size_t open = 0;
  std::size_t most = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      most = std::max(most, ++open);
      if (most > limit) break;
    } else if ((c == ']' || c == '}') && open > 0) {
      --open;
    }
  }
  return most;
}

// Neither message quotes the text: it may hold a token or a key.
Json parse_limited(std::string_view text, std::size_t max_depth, ParseReport report) {
  // The reader skips a byte-order mark and stops at a NUL byte as if the text
  // ended there; JSON text holds neither, so both are refused where they are.
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) throw Error(fmt::format("Invalid JSON at {}", parse_location(text, nul + 1)));
  // State files may have been saved by an editor that writes the mark.
  if (report == ParseReport::location && text.starts_with(kByteOrderMark)) {
    throw Error(fmt::format("Invalid JSON at {}", parse_location(text, 1)));
  }
  // The reader itself is not recursive, but destroying or walking a deeply
  // nested value is; refuse such input while parsing.
  Json::parser_callback_t limit = [max_depth](int depth, Json::parse_event_t, Json&) {
    if (static_cast<std::size_t>(depth) > max_depth) {
      throw Error(fmt::format("JSON nested deeper than {} levels", max_depth));
    }
    return true;
  };
  try {
    // The reader with a callback walks a container's whole value at the end
    // of each member, so a long array of objects costs its square: it reads
    // only what may nest too deeply, and gives the same answer.
    if (open_nesting(text, max_depth) <= max_depth) return Json::parse(text.begin(), text.end());
    return Json::parse(text.begin(), text.end(), limit);
  } catch (const Json::parse_error& e) {
    if (report == ParseReport::location_or_end && e.byte > text.size()) {
      throw Error("Invalid JSON: unexpected end of input");
    }
    throw Error(fmt::format("Invalid JSON at {}", parse_location(text, e.byte)));
  } catch (const Json::exception&) {
    throw Error("Invalid JSON: a number is out of range");
  }
}

}  // namespace

Json parse_json(std::string_view text, std::size_t max_depth) {
  return parse_limited(text, max_depth, ParseReport::location);
}

Json parse_state_json(std::string_view text) {
  return parse_limited(text, kJsonMaxDepth, ParseReport::location_or_end);
}

std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

const Json* json_find(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const Json& json_member(const Json& value, std::string_view key) {
  static const Json null_value;
  const Json* found = json_find(value, key);
  return found != nullptr ? *found : null_value;
}

std::string json_str_field(const Json& value, std::string_view key) {
  const Json* field = json_find(value, key);
  if (field == nullptr || !field->is_string()) return {};
  return field->get<std::string>();
}

bool json_true_field(const Json& value, std::string_view key) {
  const Json* field = json_find(value, key);
  return field != nullptr && field->is_boolean() && field->get<bool>();
}

std::string required_str_field(const Json& value, std::string_view key) {
  const Json* field = json_find(value, key);
  if (field == nullptr || !field->is_string()) {
    throw Error(fmt::format("Missing or invalid {}", key));
  }
  return field->get<std::string>();
}

bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    default:
      return true;
  }
}

Json& normalize_json_numbers(Json& value) {
  if (value.is_array() || value.is_object()) {
    for (auto& item : value) normalize_json_numbers(item);
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d) {
      constexpr double two63 = 9223372036854775808.0;
      constexpr double two64 = 18446744073709551616.0;
      if (d >= -two63 && d < two63) {
        auto i = static_cast<std::int64_t>(d);
        if (i >= 0) {
          value = static_cast<std::uint64_t>(i);
        } else {
          value = i;
        }
      } else if (d >= two63 && d < two64) {
        value = static_cast<std::uint64_t>(d);
      }
    }
  }
  return value;
}

bool json_equal(const Json& a, const Json& b) {
  const bool a_int = a.is_number_integer();
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    const bool a_neg = a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0;
    const bool b_neg = b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool json_remove_member(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end()) return false;
  // ordered_json erases by shifting; rebuild so that the last member takes
  // the removed member's place.
  auto position = static_cast<std::size_t>(std::distance(object.begin(), it));
  Json rebuilt = Json::object();
  std::size_t last = object.size() - 1;
  std::size_t index = 0;
  for (auto member = object.begin(); member != object.end(); ++member, ++index) {
    if (index == last) break;
    if (index == position) {
      auto tail = std::prev(object.end());
      rebuilt[tail.key()] = std::move(tail.value());
    } else {
      rebuilt[member.key()] = std::move(member.value());
    }
  }
  object = std::move(rebuilt);
  return true;
}

void json_set(Json& object, std::string_view key, Json value) {
  if (!object.is_object()) object = Json::object();
  object[std::string(key)] = std::move(value);
}

bool json_is_non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

std::optional<std::uint64_t> json_uint_in_range(const Json& value, std::uint64_t min, std::uint64_t max) {
  if (!json_is_non_negative_integer(value)) return std::nullopt;
  auto number = value.get<std::uint64_t>();
  if (number < min || number > max) return std::nullopt;
  return number;
}

std::int64_t json_i64_field(const Json& value, std::string_view key) {
  return json_fitting_i64(json_find(value, key)).value_or(0);
}

std::optional<std::int64_t> json_fitting_i64(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value->get<std::int64_t>();
}

}  // namespace tarv
