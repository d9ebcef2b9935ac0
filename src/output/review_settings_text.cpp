/*
 * Turns a settings object into label rows, with a sentence-like value for the nested helper and
 * retry settings. Absent parts of those objects are described as inherited, so a partial override
 * does not look like a complete one. The rows have the order of the code, whatever the order of
 * the keys.
 */
#include "output/review_settings_text.hpp"

#include <fmt/format.h>

#include "output/text_blocks.hpp"
#include "output/time_display.hpp"
#include "output/value_display.hpp"

namespace tarv {

namespace {

// A key can be present and hold null, which means that no choice has been made yet.
std::string model_or_effort_text(const Json& value) {
  return value.is_null() ? "Not configured; choose with tarv models" : display_value(value);
}

std::string subagents_text(const Json& subagents) {
  const Json* max = json_find(subagents, "max");
  // The sign is checked before the unsigned read, so a negative number is never converted. A
  // maximum of 0 turns helpers off, and mode, model and effort are then not mentioned.
  if (max != nullptr && max->is_number_integer() && json_is_non_negative_integer(*max) &&
      max->get<std::uint64_t>() == 0) {
    return "Disabled";
  }
  std::string limit = max != nullptr ? fmt::format("Up to {}", display_value(*max)) : "Inherited helper limit";
  const Json* model = json_find(subagents, "model");
  const Json* effort = json_find(subagents, "effort");
  const Json& mode = json_member(subagents, "mode");
  std::string mode_text;
  // In this mode a model or effort stored beside it is not printed.
  if (is_text(mode, "inherit")) {
    mode_text = "same model and effort as the review";
  } else if (is_text(mode, "configured")) {
    // With a maximum of 2, model m and no effort, the whole text is "Up to 2; m, inherited
    // effort".
    mode_text = fmt::format("{}, {}", model != nullptr ? display_value(*model) : "inherited model",
                            effort != nullptr ? fmt::format("{} effort", display_value(*effort)) : "inherited effort");
  } else {
    // For a missing or unknown mode, only the values that are present are added; the others get no
    // "inherited" wording of their own.
    mode_text = "inherited helper mode";
    if (model != nullptr) mode_text += fmt::format("; model {}", display_value(*model));
    if (effort != nullptr) mode_text += fmt::format("; {} effort", display_value(*effort));
  }
  return fmt::format("{}; {}", limit, mode_text);
}

std::string retry_text(const Json& retry) {
  const Json* count = json_find(retry, "count");
  std::string count_text =
      count != nullptr ? fmt::format("Up to {} retries", display_value(*count)) : "Inherited retry limit";
  const Json* mode = json_find(retry, "mode");
  const Json* delay = json_find(retry, "delayMs");
  std::string schedule;
  // The range is fixed text and not read from the settings; a stored delayMs is ignored in this
  // mode.
  if (mode != nullptr && is_text(*mode, "progressive")) {
    // Without a mode it is not known here whether the delay will apply, so the text makes it
    // conditional on a fixed schedule.
    schedule = "delays increase from 5 seconds to 5 minutes";
  } else if (mode == nullptr || mode->is_null()) {
    schedule = delay != nullptr
                   ? fmt::format("{} between attempts if using a fixed schedule", format_duration(*delay))
                   : "inherited retry schedule";
  } else {
    // Every other mode value is described as a fixed schedule.
    schedule = fmt::format("{} between attempts", format_duration(json_member(retry, "delayMs")));
  }
  return fmt::format("{}; {}", count_text, schedule);
}

}  // namespace

void render_review_settings(std::string& out, const Json& settings) {
  if (!settings.is_object()) return;
  if (const Json* v = json_find(settings, "model")) write_setting_row(out, "Model", model_or_effort_text(*v));
  if (const Json* v = json_find(settings, "effort")) {
    write_setting_row(out, "Reasoning effort", model_or_effort_text(*v));
  }
  if (const Json* v = json_find(settings, "concurrency")) {
    write_setting_row(out, "Concurrent reviews", display_value(*v));
  }
  if (const Json* v = json_find(settings, "subagents")) write_setting_row(out, "Review helpers", subagents_text(*v));
  if (const Json* v = json_find(settings, "retry")) write_setting_row(out, "Retries", retry_text(*v));
  if (const Json* v = json_find(settings, "timeoutMs")) {
    write_setting_row(out, "Review time limit", format_duration(*v));
  }
}

}  // namespace tarv
