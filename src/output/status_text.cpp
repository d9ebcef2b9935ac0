/*
 * Renders two kinds of status, chosen by the keys of the result. The service view counts and lists
 * repositories and workers, splits the jobs into open and finished, sorts each list before the
 * shared job table cuts it, and ends with commands that fit the states found. The worker view
 * prints either a single message or the last report with its active reviews. Tables may shorten
 * values, so notes with the full text follow them.
 */
#include "output/status_text.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "output/job_table.hpp"
#include "output/review_order.hpp"
#include "output/text_blocks.hpp"
#include "output/time_display.hpp"
#include "output/value_display.hpp"
#include "util/job_states.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {

constexpr std::size_t kActiveReviewWidth = 60;

// Lets callers loop and count without checking the type. The fallback is static because a
// reference is returned, and a local array would be gone by then.
const Json& member_array_or_empty(const Json& value, std::string_view key) {
  static const Json empty = Json::array();
  const Json& field = json_member(value, key);
  return field.is_array() ? field : empty;
}

bool has_state(const std::vector<Json>& jobs, std::string_view word) {
  return std::any_of(jobs.begin(), jobs.end(), [&](const Json& job) { return is_text(json_member(job, "state"), word); });
}

// The search goes on after the inserted text, so a replacement that contains the searched words is
// not matched again. The searched text must not be empty: it would match at each position and the
// loop would not end.
std::string with_all_replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string render_service_status(const Json& result) {
  const Json& repos = member_array_or_empty(result, "repos");
  const Json& workers = member_array_or_empty(result, "workers");
  const Json& jobs = member_array_or_empty(result, "jobs");
  bool draining = is_true(json_member(result, "draining"));
  // The document lists the newest finished jobs only; the service says how
  // many it stores.
  const Json& stored_member = json_member(result, "storedJobs");
  // Zero stands for no usable count; the size of the list is then used instead.
  const std::size_t stored = json_is_non_negative_integer(stored_member) ? stored_member.get<std::size_t>() : 0;

  std::string out = "Tarv status\n";
  write_setting_row(out, "Service", draining ? "Draining. New reviews are on hold." : "Accepting reviews");
  std::string repo_count = count_noun(repos.size(), "repository");
  // count_noun's plural does not suit this noun, so the result is replaced when it ends that way;
  // "1 repository" passes unchanged.
  if (repo_count.ends_with("repositorys")) repo_count = fmt::format("{} repositories", repos.size());
  write_setting_row(out, "Overview",
                    fmt::format("{} / {} / {}", repo_count, count_noun(workers.size(), "worker"),
                                count_noun(std::max(stored, jobs.size()), "review")));

  out += "\nRepositories\n";
  if (repos.empty()) {
    out += "  No repositories enrolled. Run tarv enroll OWNER/REPO to add one.\n";
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const auto& repo : repos) {
      rows.push_back({display_value(json_member(repo, "name")), reviews_for_text(repo)});
    }
    // The first limit must equal the one given to write_full_value_notes, or a shortened name
    // could lack its note. The same holds for the worker table below.
    render_table(out, {"Repository", "Reviews for"}, std::move(rows), {46, 42});
    write_full_value_notes(out, repos, "name", 46, "Full repository name");
  }

  out += "\nWorkers\n";
  if (workers.empty()) {
    out += "  No workers paired. Run tarv pair to connect a worker.\n";
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const auto& worker : workers) {
      const Json& last_seen = json_member(worker, "lastSeen");
      // A time of 0, or one that is not an integer, means the worker has not connected yet; its
      // model cell then says so instead of showing a default.
      bool connected = last_seen.is_number_integer() && last_seen != 0;
      std::string model = connected ? with_all_replaced(
                                          display_value(json_member(json_member(worker, "defaults"), "model")),
                                          "Not set", "Not configured")
                                    : "Awaiting connection";
      rows.push_back({display_value(json_member(worker, "id")), format_utc_time(last_seen), model});
    }
    render_table(out, {"Worker", "Last connected", "Model"}, std::move(rows), {36, 20, 30});
    write_full_value_notes(out, workers, "id", 36, "Full worker ID");
  }

  std::vector<Json> open;
  std::vector<Json> finished;
  // Jobs are copied into the two lists, so sorting leaves the result as it was. An unknown state
  // goes to the open list.
  for (const auto& job : jobs) (is_finished_job(job) ? finished : open).push_back(job);
  // Stable sorting keeps jobs with equal keys in the document's order.
  std::stable_sort(open.begin(), open.end(), compare_open_reviews);
  std::stable_sort(finished.begin(), finished.end(), compare_recent_reviews);

  out += fmt::format("\nOpen reviews ({})\n", open.size());
  if (open.empty()) {
    out += "  No reviews waiting or running.\n";
  } else {
    render_job_table(out, open, kCommandListLimit);
  }
  if (!finished.empty()) {
    out += "\nRecent reviews\n";
    // The stored count includes open jobs, so they are deducted: 120 stored and 20 open give 100
    // finished. The comparison keeps the unsigned subtraction from wrapping, and 0 tells the table
    // that no larger count is known.
    render_job_table(out, finished, kRecentReviewLimit, stored > open.size() ? stored - open.size() : 0);
  }

  // These hints look at the whole open list, not only at the rows that fit in the table.
  if (has_state(open, job_state::kHeld)) out += "\nRun tarv release to queue held reviews.\n";
  if (has_state(open, job_state::kPaused)) {
    out += "\nResume a saved review: tarv resume OWNER/REPO NUMBER\nStart it over: tarv restart OWNER/REPO NUMBER\n";
  }
  if (draining) out += "\nRun tarv undrain to accept new reviews again.\n";
  return out;
}

std::string render_worker_status(const Json& result) {
  std::string out = "Tarv worker\n";
  const Json& message = json_member(result, "message");
  // A text message replaces the report: no state, review list or closing hint is printed after it.
  if (message.is_string()) {
    out += fmt::format("\n{}\n", single_line_text(message.get_ref<const std::string&>()));
    return out;
  }
  write_setting_row(out, "Status", job_state_label(json_member(result, "state")));
  write_setting_row(out, "Service connection", job_state_label(json_member(result, "connection")));
  write_setting_row(out, "Last reported", format_utc_time(json_member(result, "updatedAt")));

  const Json& active = member_array_or_empty(result, "active");
  out += fmt::format("\nActive reviews ({})\n", active.size());
  if (active.empty()) {
    out += "  No reviews running.\n";
  } else {
    std::size_t shown = std::min(active.size(), kCommandListLimit);
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 0; i < shown; ++i) {
      rows.push_back({pull_request_cell(active[i], kActiveReviewWidth), job_state_label(json_member(active[i], "state"))});
    }
    render_table(out, {"Pull request", "Status"}, std::move(rows), {kActiveReviewWidth, 24});
    for (std::size_t i = 0; i < shown; ++i) {
      std::string label = pull_request_label(active[i]);
      // Uses the same width as the cell above, so a label that fits the column is not repeated.
      if (scalar_count(label) > kActiveReviewWidth) out += fmt::format("\n  Pull request: {}\n", label);
    }
    // With 13 active reviews and a limit of 10, this reports 3 more.
    if (active.size() > kCommandListLimit) {
      out += fmt::format("  {} more. Use tarv status --format json for the full list.\n",
                         active.size() - kCommandListLimit);
    }
  }
  out += "\nThis is the worker's last report. Run tarv doctor to check its health.\n";
  return out;
}

}  // namespace

std::string render_status_text(const Json& result) {
  // One of the two keys is enough, even with an empty list. Everything else, values that are not
  // objects included, is read as a worker's report.
  bool service = result.is_object() && (result.contains("jobs") || result.contains("repos"));
  return service ? render_service_status(result) : render_worker_status(result);
}

}  // namespace tarv
