// `config`: shows config.json with its credentials hidden, or changes one of
// ten settings after every configuration rule has accepted the change.
#include <array>

#include <fmt/format.h>

#include "cli/argument_checks.hpp"
#include "cli/command_handlers.hpp"
#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "config/validate_config.hpp"
#include "operations/model_check.hpp"
#include "operations/tool_command.hpp"
#include "output/command_text.hpp"
#include "util/error.hpp"

namespace tarv {

namespace {

constexpr std::array<std::string_view, 10> kSettableKeys = {
    "worker.concurrency", "worker.model",    "worker.effort",     "worker.subagents", "worker.retry",
    "worker.timeoutMs",   "catchUp.enabled", "catchUp.threshold", "auditIntervalMs",  "retentionDays",
};

// The effort and the subagents are checked along with the model; the other settings are saved
// without consulting the models.
bool checks_models(std::string_view key) {
  return key == "worker.model" || key == "worker.effort" || key == "worker.subagents";
}

// Replaces the member in place or appends it; objects are replaced whole.
void apply_setting(Json& config, std::string_view key, const Json& value) {
  // "worker.model" becomes member "model" of section "worker"; "retentionDays" has no dot and is
  // set at the top level.
  const std::size_t dot = key.find('.');
  if (dot == std::string_view::npos) {
    json_set(config, key, value);
    return;
  }
  const std::string parent(key.substr(0, dot));
  // Works on a copy of the section, so its other members survive the change. A section that is
  // missing or not an object starts out empty.
  Json section = json_find(config, parent) != nullptr ? config[parent] : Json::object();
  if (!section.is_object()) section = Json::object();
  json_set(section, key.substr(dot + 1), value);
  json_set(config, parent, std::move(section));
}

}  // namespace

boost::asio::awaitable<void> run_config(const Config& args, CommandContext& context) {
  if (!args.key) {
    print_command_result(context.json(), "config", redact_config_secrets(context.config));
    co_return;
  }
  const std::string& key = *args.key;
  if (std::find(kSettableKeys.begin(), kSettableKeys.end(), key) == kSettableKeys.end()) {
    throw Error(fmt::format("Choose a setting from: {}. See tarv config --help for examples.",
                            fmt::join(kSettableKeys, ", ")));
  }
  // The parser already demands a value with every key; this covers arguments built in another way.
  if (!args.value) throw Error("Missing setting value");
  const Json value = check_plain_setting_text(key, *args.value);
  const Json result = Json{{"key", key}, {"value", value}};

  // All checks run on a copy. If one throws, neither the file nor context.config has changed.
  Json changed = context.config;
  apply_setting(changed, key, value);
  validate_config(changed);
  if (checks_models(key)) {
    co_await check_configured_models(changed, context.home, json_member(changed, "worker"));
  }
  save_config(context.home, changed);
  // Follows the save, so the context never holds a setting that failed to reach the file.
  context.config = std::move(changed);
  print_command_result(context.json(), "config-set", result);
  if (co_await user_manager_unreachable(context.home)) write_stderr_line(kForegroundRestartHint);
}

}  // namespace tarv
