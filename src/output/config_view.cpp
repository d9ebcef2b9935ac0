/*
 * Builds the configuration view as one string, from top to bottom, with labelled rows under
 * section headings. The role decides which sections appear, and the rows for nested objects are
 * read one lookup at a time, so a missing object does not end the view. The worker's review
 * settings are delegated to render_review_settings, which appends to the same string.
 */
#include "output/config_view.hpp"

#include <fmt/format.h>

#include "output/review_settings_text.hpp"
#include "output/text_blocks.hpp"
#include "output/time_display.hpp"
#include "output/value_display.hpp"

namespace tarv {

std::string render_config_view(const Json& config) {
  const Json& role = json_member(config, "role");
  std::string role_text = "Not set";
  if (is_text(role, "service")) role_text = "Connection service";
  if (is_text(role, "worker")) role_text = "Review worker";
  if (is_text(role, "both")) role_text = "Service and review worker";
  // Both flags are negations, so a role that is missing or unknown shows the service and the
  // worker sections together; only an exact "service" or "worker" hides one.
  bool runs_service = !is_text(role, "worker");
  bool runs_worker = !is_text(role, "service");

  std::string out = "Tarv configuration\n";
  write_setting_row(out, "Role", role_text);
  write_setting_row(out, "GitHub operator", display_value(json_member(config, "operator")));
  if (runs_service) {
    out += "\nConnection service\n";
    write_setting_row(out, "Public URL", display_value(json_member(config, "publicUrl")));
    write_setting_row(out, "Local address", fmt::format("{}:{}", display_value(json_member(config, "bind")),
                                                        display_value(json_member(config, "port"))));
    const Json& app = json_member(config, "app");
    const Json& slug = json_member(app, "slug");
    // A text slug wins, then the bare object: {"slug":"x"} prints x, an object without a text slug
    // prints "Registered", and any other value keeps "Not registered".
    std::string app_text = "Not registered";
    if (slug.is_string()) {
      app_text = slug.get<std::string>();
    } else if (app.is_object()) {
      app_text = "Registered";
    }
    write_setting_row(out, "GitHub App", app_text);
    write_setting_row(out, "Public access", display_value(json_member(json_member(config, "ingress"), "type")));
  }
  if (runs_worker) {
    const Json& worker = json_member(config, "worker");
    out += "\nReview worker\n";
    write_setting_row(out, "Worker ID", display_value(json_member(worker, "id")));
    write_setting_row(out, "Service URL", display_value(json_member(config, "serviceUrl")));
    // Adds no rows when worker is not an object; the section then ends after the service URL.
    render_review_settings(out, worker);
  }
  if (runs_service) {
    const Json& catch_up = json_member(config, "catchUp");
    out += "\nScheduling and history\n";
    write_setting_row(out, "Catch-up scans", is_true(json_member(catch_up, "enabled")) ? "Enabled" : "Disabled");
    write_setting_row(out, "Approval threshold",
                      fmt::format("{} reviews in a catch-up batch", display_value(json_member(catch_up, "threshold"))));
    write_setting_row(out, "GitHub audit", fmt::format("Every {}", format_duration(json_member(config, "auditIntervalMs"))));
  }
  // Stands outside the role conditions, so a worker-only view prints it directly after the review
  // settings, without a heading of its own.
  write_setting_row(out, "History retention", fmt::format("{} days", display_value(json_member(config, "retentionDays"))));
  out +=
      "\nCredentials are hidden.\nChange a setting: tarv config KEY VALUE\nExample: tarv config worker.concurrency 3\n"
      "Use tarv config --help to see editable settings.\n";
  return out;
}

}  // namespace tarv
