// Typed readers for members of GitHub answers. A missing member reads as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tarv {

// "Unexpected GitHub object" unless an object.
const Json& expect_github_object(const Json& value);
// "Unexpected GitHub string" unless a string.
const std::string& expect_github_string(const Json& value);
// The boolean member `key` of `object`; false when the member is missing;
// "Unexpected GitHub boolean" for any other value, null included.
bool expect_github_boolean(const Json& object, std::string_view key);
// An integral number of magnitude at most 2^53 - 1 (42.0 counts as 42);
// "Unexpected GitHub integer" otherwise.
std::int64_t expect_github_integer(const Json& value);
// null stays null; an object becomes {"id": its integer id}; else
// "Unexpected GitHub object".
Json read_github_user(const Json& value);

}  // namespace tarv
