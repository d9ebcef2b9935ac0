// JSON values with ordered objects, and the field helpers every area uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarv {

using Json = nlohmann::ordered_json;

// Default nesting limit for JSON that comes from outside.
inline constexpr std::size_t kJsonMaxDepth = 128;

// Parses outside text: exactly one JSON value with nothing but JSON white
// space around it (no byte-order mark, no NUL byte). Throws tarv::Error when
// the text is not that or nests deeper than max_depth; a syntax error names
// only where it is ("Invalid JSON at line {}, column {}"), never the bytes
// read, since outside text may hold secrets.
Json parse_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// The reader of state files, which may hold tokens and keys: like
// parse_json, but a leading byte-order mark is skipped, and text that ends
// too early fails with "Invalid JSON: unexpected end of input".
Json parse_state_json(std::string_view text);

// Compact text: no whitespace, keys in stored order, invalid UTF-8 replaced
// with U+FFFD. Never throws on outside strings.
std::string compact_json(const Json& value);

// Pretty text with two-space indentation and no final line feed.
std::string pretty_json(const Json& value);

// The field's text when value is an object whose key holds a string, else "".
std::string json_str_field(const Json& value, std::string_view key);

// True when value is an object whose key holds the JSON boolean true.
bool json_true_field(const Json& value, std::string_view key);

// Like json_str_field but fails with "Missing or invalid {key}".
std::string required_str_field(const Json& value, std::string_view key);

// null false, bool itself, number != 0, string non-empty, arrays and objects true.
bool json_truthy(const Json& value);

// Integral floating-point numbers become integers, recursively.
Json& normalize_json_numbers(Json& value);

// Equality of JSON values: object members compared regardless of order,
// integers only with integers and floats only with floats.
bool json_equal(const Json& a, const Json& b);

// The member under key, or nullptr when value is not an object or lacks it.
const Json* json_find(const Json& value, std::string_view key);

// The member under key, or a null value when value is not an object or lacks it.
const Json& json_member(const Json& value, std::string_view key);

// Removes a member: the object's last member moves into its position, the
// others keep their order. Returns whether the key was there.
bool json_remove_member(Json& object, std::string_view key);

// Sets a member: replaces in place when present, appends otherwise.
void json_set(Json& object, std::string_view key, Json value);

// Non-negative integer in either integer form (a parsed 5 is unsigned while
// Json x = 5 is signed).
bool json_is_non_negative_integer(const Json& value);

// The value when it is an integer (either integer form, never a float) within
// [min, max]; nullopt otherwise.
std::optional<std::uint64_t> json_uint_in_range(const Json& value, std::uint64_t min, std::uint64_t max);

// A member read as a signed 64-bit integer: 0 when the value is not an object,
// the member is missing or not an integer, or it lies above 2^63 - 1.
std::int64_t json_i64_field(const Json& value, std::string_view key);

// A value that is an integer fitting a signed 64-bit number; none otherwise
// (null pointer, fractions, larger values, other types).
std::optional<std::int64_t> json_fitting_i64(const Json* value);

}  // namespace tarv
