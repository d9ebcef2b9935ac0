/*
 * Checks the JSON type of values from GitHub answers and hands them on as C++ values or reduced
 * JSON, throwing a fixed message that does not quote the value. The object and string readers
 * return references into their argument, which must stay alive while the result is used.
 */
#include "github/github_readers.hpp"

#include <cmath>

#include "util/error.hpp"

namespace tarv {

const Json& expect_github_object(const Json& value) {
  if (!value.is_object()) throw Error("Unexpected GitHub object");
  return value;
}

const std::string& expect_github_string(const Json& value) {
  if (!value.is_string()) throw Error("Unexpected GitHub string");
  return value.get_ref<const std::string&>();
}

bool expect_github_boolean(const Json& object, std::string_view key) {
  const Json* member = json_find(object, key);
  if (member == nullptr) return false;
  if (!member->is_boolean()) throw Error("Unexpected GitHub boolean");
  return member->get<bool>();
}

std::int64_t expect_github_integer(const Json& value) {
  constexpr double kMaxSafe = 9007199254740991.0;
  if (!value.is_number()) throw Error("Unexpected GitHub integer");
  double number = 0;
  // Tested first because the JSON library also counts unsigned values as integers; read as signed,
  // 2^64 - 1 would turn into -1 and pass.
  if (value.is_number_unsigned()) {
    number = static_cast<double>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    number = static_cast<double>(value.get<std::int64_t>());
  } else {
    number = value.get<double>();
  }
  // Rounding to double cannot let a large id through: 2^53 + 1 becomes 2^53, still above the
  // limit. 1.5 fails the trunc comparison.
  if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > kMaxSafe) {
    throw Error("Unexpected GitHub integer");
  }
  return static_cast<std::int64_t>(number);
}

// Only the id is carried over, so the other members of the user are dropped here.
Json read_github_user(const Json& value) {
  if (value.is_null()) return nullptr;
  if (!value.is_object()) throw Error("Unexpected GitHub object");
  Json user = Json::object();
  user["id"] = expect_github_integer(json_member(value, "id"));
  return user;
}

}  // namespace tarv
