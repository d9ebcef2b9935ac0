// The one validation of config.json that every reader and writer applies.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "util/json.hpp"

namespace tarv {

// Throws Error with the message of the first rule the configuration breaks,
// in the fixed order of the rules. Never changes the value.
void validate_config(const Json& config);

// The GitHub App block (`app`, and `app` inside `pendingApp`); null passes.
void validate_app_credentials(const Json& app);

// An integral JSON number within [min, max] (a missing value passed as null
// fails too); fails with "{name} must be an integer between {min} and {max}".
std::int64_t check_int_range(const Json& value, std::int64_t min, std::int64_t max,
                             std::string_view name);

// A string with at least one character.
bool is_non_empty_string(const Json& value);
// A string with characters left after Unicode white space is trimmed.
bool is_non_blank_string(const Json& value);

// A string equal to one of the words.
bool is_one_of(const Json& value, std::initializer_list<std::string_view> words);

// A member that may be absent; when present it must be a non-empty string,
// else "Invalid {label}".
void check_optional_string(const Json& object, std::string_view key, std::string_view label);

}  // namespace tarv
