// Commits, a Codex session id and a reader that several service tests share.
#pragma once

#include <string>
#include <vector>

#include "util/json.hpp"

namespace tarv::test {

inline const std::string kHead1 = "1111111111111111111111111111111111111111";
inline const std::string kHead2 = "3333333333333333333333333333333333333333";
inline const std::string kBase = "4444444444444444444444444444444444444444";
inline const std::string kTargetSha = "2222222222222222222222222222222222222222";
inline const std::string kSession = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d";

// An object's member names in their stored order.
inline std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

// A job as the store's reader takes it: pull request `number` of acme/widget,
// with the members laid over it.
inline Json stored_job(const std::string& id, int number, const Json& members = Json::object()) {
  Json job = {{"id", id},
              {"key", "acme/widget#" + std::to_string(number)},
              {"repo", "acme/widget"},
              {"number", number}};
  for (auto it = members.begin(); it != members.end(); ++it) job[it.key()] = it.value();
  return job;
}

}  // namespace tarv::test
