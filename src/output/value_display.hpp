// Display of JSON values in readable output: one-line values, counts,
// warnings and the generic value tree with secrets hidden.
// None of them fails, whatever the value holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tarv {

// null "Not set", booleans "Yes"/"No", numbers their JSON text, strings their
// one-line form, arrays "None" or the elements joined by ", ", objects
// "Configured".
std::string display_value(const Json& value);

// single_line_text cut to max characters with "...".
std::string fit_text(std::string_view text, std::size_t max);

// "1 file", "0 files", "3 files".
std::string count_noun(std::uint64_t count, std::string_view noun);

// "\nWarning: {}\n" for the object's warning and each of its warnings.
void append_warnings(std::string& out, const Json& value);

// Keys whose lower-cased name holds token, secret, password or privatekey, or
// equals pem.
bool is_secret_setting_name(std::string_view key);

// Indented view of a value; object keys as humanized labels, secrets hidden.
void render_value_tree(std::string& out, const Json& value, std::size_t depth);

// Whose pull requests a repository record reviews: "Everyone", or its
// authors.
std::string reviews_for_text(const Json& repo);


// The JSON string equal to word.
bool is_text(const Json& value, std::string_view word);

// The JSON boolean true (not 1, not "true").
bool is_true(const Json& value);

// A JSON number held as a non-negative integer other than 0.
bool is_positive_integer(const Json& value);

}  // namespace tarv
