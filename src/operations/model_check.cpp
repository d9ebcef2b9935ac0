/*
 * Looks up a chosen model and effort in the provider's catalogue and throws a message naming the
 * one that does not fit. check_configured_models loads the catalogue once and puts the main
 * settings, then any configured subagent settings, through the same check, with the label telling
 * them apart.
 */
#include "operations/model_check.hpp"

#include <fmt/format.h>

#include "output/command_text.hpp"
#include "provider/model_catalog.hpp"
#include "util/error.hpp"

namespace tarv {

namespace {

bool offers_effort(const Json& entry, const std::string& effort) {
  const Json levels = json_member(entry, "supportedReasoningEfforts");
  if (!levels.is_array()) return false;
  for (const Json& level : levels) {
    const Json word = json_member(level, "reasoningEffort");
    if (word.is_string() && word.get<std::string>() == effort) return true;
  }
  return false;
}

}  // namespace

void check_model_availability(const Json& models, const Json& settings, std::string_view label) {
  const std::string model = json_str_field(settings, "model");
  if (!model.empty()) {
    for (const Json& entry : models) {
      const Json name = json_member(entry, "model");
      if (!name.is_string() || name.get<std::string>() != model) continue;
      const std::string effort = json_str_field(settings, "effort");
      // An empty effort does not pass, so settings that name a model must name a level too. The
      // search ends at this entry either way, by returning or by throwing.
      if (!effort.empty() && offers_effort(entry, effort)) return;
      throw Error(fmt::format("{} reasoning level {} is unsupported for {}", label, effort, model));
    }
  }
  // An empty model skips the search and also ends here, with nothing after the colon.
  throw Error(fmt::format("{} model is not available from the provider: {}", label, model));
}

boost::asio::awaitable<void> check_configured_models(const Json& config, const std::filesystem::path& home,
                                                     const Json& settings) {
  const Json role = json_member(config, "role");
  if (role.is_string() && role.get<std::string>() == "service") co_return;
  const Json catalog = co_await load_model_catalog(json_member(config, "worker"), home);
  const Json warning = json_member(catalog, "warning");
  // A warning does not end the check: the catalogue is still used if it holds a list of models.
  if (warning.is_string()) write_stderr_line(warning.get<std::string>());
  const Json models = json_member(catalog, "models");
  if (!models.is_array()) throw Error("The provider returned no model catalog");
  check_model_availability(models, settings, "Review");
  const Json subagents = json_member(settings, "subagents");
  const Json mode = json_member(subagents, "mode");
  // In another mode the subagent settings are not looked at, so a leftover model there cannot fail
  // the check.
  if (mode.is_string() && mode.get<std::string>() == "configured") {
    check_model_availability(models, subagents, "Subagent");
  }
}

}  // namespace tarv
