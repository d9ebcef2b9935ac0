/*
 * Lays out jobs as a three-column table, then prints below it what the columns cannot hold: long
 * labels, reasons and the number of jobs left out. Both loops cover the same leading jobs, so the
 * notes follow the order of the rows.
 */
#include "output/job_table.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "output/text_blocks.hpp"
#include "output/time_display.hpp"
#include "output/value_display.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {
// Serves as the column's limit and as the length above which the full label is repeated below the
// table; the two uses must agree, or a cut label could go without its note.
constexpr std::size_t kPullRequestWidth = 40;
constexpr std::size_t kReasonWidth = 160;
}  // namespace

void render_job_table(std::string& out, const std::vector<Json>& jobs, std::size_t limit, std::size_t stored) {
  std::size_t shown = std::min(jobs.size(), limit);
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < shown; ++i) {
    const Json& job = jobs[i];
    rows.push_back({pull_request_cell(job, kPullRequestWidth), job_state_label(json_member(job, "state")),
                    format_utc_time(json_member(job, "updatedAt"))});
  }
  render_table(out, {"Pull request", "Status", "Last updated"}, std::move(rows), {kPullRequestWidth, 24, 20});
  for (std::size_t i = 0; i < shown; ++i) {
    const Json& job = jobs[i];
    std::string label = pull_request_label(job);
    std::string reason = json_str_field(job, "reason");
    // A long label gets its own line with the reason beneath. A shorter one is printed again only
    // to introduce a reason.
    if (scalar_count(label) > kPullRequestWidth) {
      out += fmt::format("\n  Pull request: {}\n", label);
      if (!reason.empty()) out += fmt::format("  {}\n", fit_text(reason, kReasonWidth));
    } else if (!reason.empty()) {
      out += fmt::format("\n  {}: {}\n", label, fit_text(reason, kReasonWidth));
    }
  }
  // With 100 stored, 50 listed and a limit of 5, this prints "95 more" and "newest 50". The
  // subtraction cannot wrap, because shown is at most the list's size, which is below stored here.
  if (stored > jobs.size()) {
    out += fmt::format("\n  {} more. Use tarv status --format json for the newest {}.\n", stored - shown, jobs.size());
  } else if (jobs.size() > limit) {
    out += fmt::format("\n  {} more. Use tarv status --format json for the full list.\n", jobs.size() - limit);
  }
}

}  // namespace tarv
