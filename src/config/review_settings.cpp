/*
 * Checks a repository's review overrides and lays them over the worker settings of the
 * configuration. merge_review_settings takes the overrides from the repository record, passes them
 * through validate_repo_review_settings, applies them to a copy of the configuration and validates
 * the result as a whole. It returns the worker object alone, from which review_settings_of picks
 * the members that concern a review. Neither input is changed.
 */
#include "config/review_settings.hpp"

#include <fmt/format.h>

#include "config/validate_config.hpp"
#include "util/error.hpp"

namespace tarv {

namespace {

[[noreturn]] void fail_settings(std::string message) { throw Error(std::move(message)); }

// A missing key passes; a key that is present, even with null, must satisfy check_int_range.
void check_optional_range(const Json& object, const char* key, std::int64_t min, std::int64_t max,
                          std::string_view name) {
  if (const Json* value = json_find(object, key)) check_int_range(*value, min, max, name);
}

}  // namespace

Json validate_repo_review_settings(const Json& overrides) {
  if (!overrides.is_object()) fail_settings("Invalid repository review settings");
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    const auto& key = it.key();
    if (key != "model" && key != "effort" && key != "timeoutMs" && key != "subagents" &&
        key != "retry") {
      fail_settings("Unknown repository review setting");
    }
  }
  // Null is accepted and is not the same as a missing key: the merge writes it over the worker's
  // value, while a missing key leaves that value alone.
  for (const char* key : {"model", "effort"}) {
    const Json* value = json_find(overrides, key);
    if (value != nullptr && !value->is_null() && !is_non_blank_string(*value)) {
      fail_settings("Model and reasoning selections must be nonempty strings");
    }
  }
  // The upper limit is seven days in milliseconds; zero is allowed.
  check_optional_range(overrides, "timeoutMs", 0, 604800000, "timeoutMs");
  if (const Json* subagents = json_find(overrides, "subagents")) {
    if (!subagents->is_object()) fail_settings("Invalid subagent overrides");
    const Json* mode = json_find(*subagents, "mode");
    if (mode != nullptr && !is_one_of(*mode, {"inherit", "configured"})) {
      fail_settings("Subagent mode must be inherit or configured");
    }
    check_optional_range(*subagents, "max", 0, 100, "subagents.max");
    check_optional_string(*subagents, "model", "subagents.model");
    check_optional_string(*subagents, "effort", "subagents.effort");
  }
  if (const Json* retry = json_find(overrides, "retry")) {
    if (!retry->is_object()) fail_settings("Invalid retry overrides");
    const Json* mode = json_find(*retry, "mode");
    if (mode != nullptr && !is_one_of(*mode, {"fixed", "progressive"})) fail_settings("Unknown retry mode");
    check_optional_range(*retry, "count", 0, 100, "retry.count");
    // From one millisecond to one day; unlike the count, the delay may not be zero.
    check_optional_range(*retry, "delayMs", 1, 86400000, "retry.delayMs");
  }
  Json copy = overrides;
  return normalize_json_numbers(copy);
}

Json merge_review_settings(const Json& config, const Json& repo_record) {
  Json overrides = Json::object();
  // A missing or null settings member counts as no overrides, so the worker's own settings come
  // out.
  if (const Json* settings = json_find(repo_record, "settings"); settings != nullptr && !settings->is_null()) {
    overrides = *settings;
  }
  overrides = validate_repo_review_settings(overrides);

  // The whole configuration is copied, not just its worker, because validate_config below judges a
  // complete document.
  Json merged = config;
  normalize_json_numbers(merged);
  if (!merged.is_object()) fail_settings("Invalid worker configuration");
  auto worker_it = merged.find("worker");
  if (worker_it == merged.end() || !worker_it->is_object()) fail_settings("Invalid worker configuration");
  Json& worker = *worker_it;

  for (const char* key : {"model", "effort", "timeoutMs"}) {
    if (const Json* value = json_find(overrides, key)) json_set(worker, key, *value);
  }
  for (const char* key : {"subagents", "retry"}) {
    const Json* override_value = json_find(overrides, key);
    if (override_value == nullptr) continue;
    auto target = worker.find(key);
    if (target == worker.end() || !target->is_object()) fail_settings(fmt::format("Invalid {} settings", key));
    if (!override_value->is_object()) fail_settings(fmt::format("Invalid {}", key));
    // Merged member by member, so an override may be partial: a worker retry of mode fixed, count
    // 10, delayMs 5000 with the override count 2 becomes fixed, 2, 5000.
    for (auto it = override_value->begin(); it != override_value->end(); ++it) {
      json_set(*target, it.key(), it.value());
    }
  }
  // The overrides were checked on their own above; this checks them together with the values they
  // were merged into.
  validate_config(merged);
  return worker;
}

Json review_settings_of(const Json& merged_worker) {
  Json settings = Json::object();
  for (const char* key : {"model", "effort", "subagents", "retry", "timeoutMs"}) {
    // A setting the worker lacks stays absent and is not filled with null.
    if (const Json* value = json_find(merged_worker, key)) settings[key] = *value;
  }
  return settings;
}

}  // namespace tarv
