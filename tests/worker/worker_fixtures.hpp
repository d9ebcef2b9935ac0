// Shared material of the worker tests: a configuration pointing at a test
// service, and the answers that service gives.
#pragma once

#include <string>

#include "config/initial_config.hpp"
#include "util/json.hpp"

namespace tarv::test {

inline constexpr const char* kWorkerToken = "wtok-0123456789abcdef";
inline constexpr const char* kInstallationToken = "inst-0123456789abcdef";

inline Json worker_config(const std::string& service_url) {
  Json config = initial_config("/srv/tarv");
  config["serviceUrl"] = service_url;
  config["worker"]["token"] = kWorkerToken;
  config["worker"]["concurrency"] = 2;
  return config;
}

inline Json leased_job(const std::string& id) {
  return Json{{"id", id},        {"key", "o/r#7"},     {"repo", "o/r"},        {"head", std::string(40, 'a')},
              {"target", "main"}, {"worker", "w1"},     {"number", 7},          {"priority", 0},
              {"resumeEpoch", 0},  {"createdAt", 1},     {"updatedAt", 2},       {"retries", 0},
              {"nextAt", 0},       {"manual", false},    {"restart", false},     {"state", "reviewing"},
              {"session", nullptr}, {"lease", "lease-" + id}};
}

inline Json next_answer(const std::string& id) {
  Json pr = {{"number", 7},
             {"state", "open"},
             {"draft", false},
             {"user", {{"login", "alice"}}},
             {"head", {{"sha", std::string(40, 'a')}}},
             {"base", {{"sha", std::string(40, 'b')}, {"ref", "main"}}},
             {"title", "Change"},
             {"body", nullptr}};
  return Json{{"token", kInstallationToken}, {"job", leased_job(id)}, {"pr", pr}, {"repo", {{"name", "o/r"}}}};
}

}  // namespace tarv::test
