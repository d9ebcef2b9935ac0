/*
 * Renders the model catalogue as optional information rows, a table and hints for choosing a
 * model, or a login hint when there is nothing to list. Warnings come last in both cases.
 */
#include "output/models_text.hpp"

#include <vector>

#include "output/text_blocks.hpp"
#include "output/time_display.hpp"
#include "output/value_display.hpp"

namespace tarv {

std::string render_models_table(const Json& result) {
  std::string out = "Available review models\n";
  if (is_true(json_member(result, "cached"))) {
    write_setting_row(out, "Catalog", "Saved copy. The provider could not be reached.");
  }
  const Json& retrieved = json_member(result, "retrievedAt");
  // A missing time leaves the row out instead of printing a placeholder.
  if (!retrieved.is_null()) write_setting_row(out, "Retrieved", format_utc_time(retrieved));
  out += "\n";

  const Json& models = json_member(result, "models");
  if (models.is_array() && !models.empty()) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& entry : models) {
      // The key "model" is preferred to "id", and the choice depends on which key is present, not
      // on its value.
      std::string name = "Not set";
      if (const Json* model = json_find(entry, "model")) {
        name = display_value(*model);
      } else if (const Json* id = json_find(entry, "id")) {
        name = display_value(*id);
      }
      // Two entries with the efforts low and high give the cell "low, high"; a value that is not
      // an array leaves the cell empty.
      std::string efforts;
      const Json& supported = json_member(entry, "supportedReasoningEfforts");
      if (supported.is_array()) {
        for (const auto& effort : supported) {
          if (!efforts.empty()) efforts += ", ";
          efforts += display_value(json_member(effort, "reasoningEffort"));
        }
      }
      rows.push_back({name, efforts, display_value(json_member(entry, "defaultReasoningEffort"))});
    }
    // No column is cut, since the reader has to type these names in full into the commands printed
    // below.
    render_table(out, {"Model", "Reasoning effort", "Default effort"}, std::move(rows),
                 {kNoWidthLimit, kNoWidthLimit, kNoWidthLimit});
    out += "\nChoose a model: tarv config worker.model MODEL\nChoose effort:  tarv config worker.effort LEVEL\n";
  } else {
    // Reached when the list is missing, is not an array or is empty.
    out += "No models available. Run tarv login, then tarv models again.\n";
  }
  append_warnings(out, result);
  return out;
}

}  // namespace tarv
