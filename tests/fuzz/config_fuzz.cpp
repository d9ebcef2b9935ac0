// config.json and a repository's review-setting overrides: validation never
// changes what it checks and answers the same twice, validated overrides
// validate again unchanged, and a valid configuration merged with overrides
// gives a worker object whose review keys are the overrides' where given.
#include <cstdint>

#include "config/review_settings.hpp"
#include "config/validate_config.hpp"
#include "fuzz_support.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

using namespace tarv;

namespace {

// The message of the error, empty when fn passes.
template <class Fn>
std::string refusal(Fn&& fn) {
  try {
    fn();
    return {};
  } catch (const Error& e) {
    FUZZ_CHECK(!e.message().empty(), "an empty refusal");
    return e.message();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  // The configuration, a NUL byte, then the overrides.
  Json config, overrides;
  try {
    config = parse_json(input.until('\0'));
  } catch (const Error&) {
    return 0;
  }
  try {
    overrides = parse_json(input.rest());
  } catch (const Error&) {
    overrides = Json::object();
  }

  const std::string config_text = compact_json(config);
  const std::string config_refusal = refusal([&] { validate_config(config); });
  FUZZ_CHECK(compact_json(config) == config_text, config_text);
  FUZZ_CHECK(refusal([&] { validate_config(config); }) == config_refusal, config_text);

  const std::string overrides_text = compact_json(overrides);
  Json normalised;
  const std::string overrides_refusal = refusal([&] { normalised = validate_repo_review_settings(overrides); });
  FUZZ_CHECK(compact_json(overrides) == overrides_text, overrides_text);
  if (overrides_refusal.empty()) {
    FUZZ_CHECK(compact_json(validate_repo_review_settings(normalised)) == compact_json(normalised),
               compact_json(normalised));
  }

  if (!config_refusal.empty()) return 0;
  // With no record the worker object itself comes back, its integral
  // numbers as integers (a valid 50.0 is the integer 50).
  Json plain;
  FUZZ_CHECK(refusal([&] { plain = merge_review_settings(config); }).empty(), config_text);
  Json worker = config["worker"];
  FUZZ_CHECK(json_equal(plain, normalize_json_numbers(worker)), compact_json(plain));

  if (!overrides_refusal.empty()) return 0;
  const Json record = {{"name", "o/r"}, {"settings", normalised}};
  Json merged;
  if (!refusal([&] { merged = merge_review_settings(config, record); }).empty()) return 0;
  FUZZ_CHECK(merged.is_object(), compact_json(merged));
  FUZZ_CHECK(compact_json(config) == config_text, config_text);
  for (const char* key : {"model", "effort", "timeoutMs"}) {
    const Json* given = json_find(normalised, key);
    if (given != nullptr && !given->is_null()) FUZZ_CHECK(json_equal(merged[key], *given), compact_json(merged));
  }
  const Json settings = review_settings_of(merged);
  for (const auto& [key, value] : settings.items()) {
    FUZZ_CHECK(json_equal(value, merged[key]), key);
  }
  return 0;
}
