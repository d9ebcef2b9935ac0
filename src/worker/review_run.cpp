/*
 * Carries a leased job from fetching its source to sending the report, as one line of awaited
 * steps that share the caller's `job` and two files named by the job id: the guidance under
 * `reviews` and the finished report under `reports`. A later run of the same job can take both
 * from disk instead of producing them anew. Failure and cancellation leave as exceptions, while a
 * normal return means that the report was sent or that the answer to `comparison` was `cancel` or
 * `skip`.
 */
#include <boost/asio/this_coro.hpp>

#include "provider/provider_error.hpp"
#include "provider/review_workspace.hpp"
#include "report/final_report.hpp"
#include "util/ids.hpp"
#include "util/json_file.hpp"
#include "worker/review_job.hpp"
#include "worker/session_index.hpp"
#include "worker/worker_api.hpp"

namespace tarv {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Cancellation shows up here only when asked for, so run_review calls this between its steps; the
// exception then unwinds the whole review before the next write or request.
void check_interrupted(const CancellationToken& job_token) {
  if (job_token.is_cancelled()) throw Error("Review interrupted");
}

// The job's id, which names its files: only a job id is taken.
std::string job_id_of(const Json& job) {
  // The id becomes a directory name and a file name, so anything is_job_id does not accept is
  // refused before a path is built from it.
  const Json& id = json_member(job, "id");
  if (!id.is_string() || !is_job_id(id.get_ref<const std::string&>())) throw invalid_worker_response_error();
  return id.get<std::string>();
}

// A file that cannot be read counts as absent.
std::optional<Json> read_if_readable(const fs::path& path) {
  // A damaged file thus costs only repeated work: guidance is read again from the repository, and
  // a report is made again.
  try {
    return read_json_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The guidance of the attempt this job resumes, checked against its
// fingerprint.
asio::awaitable<Json> resumed_guidance(WorkerRuntime& runtime, const Json& job, const Json& comparison,
                                       const fs::path& saved, const std::string& fingerprint) {
  Json guidance;
  if (std::optional<Json> file = read_if_readable(saved)) {
    guidance = std::move(*file);
  } else {
    // The job still holds the earlier attempt's fields here, because run_review overwrites
    // `comparison` and `guidanceTargetSha` only after this returns.
    Json revision = json_member(job, "guidanceTargetSha");
    if (!revision.is_string()) revision = json_member(json_member(job, "comparison"), "targetSha");
    if (!revision.is_string()) throw Restart("Original review guidance revision is unavailable. Restart required.");
    // Only the target revision is swapped, so the guidance is read as it stood for the original
    // attempt even if the target branch has moved since.
    Json at_revision = comparison;
    at_revision["targetSha"] = revision;
    bool read = true;
    try {
      guidance = co_await runtime.read_repository_guidance(std::move(at_revision));
    } catch (const std::exception&) {
      read = false;
    }
    if (!read) throw Restart("Original review guidance cannot be reconstructed. Restart required.");
    guidance["targetSha"] = revision;
  }
  // Both tests are needed: the recorded fingerprint ties the guidance to this job, and the hash
  // over `files` catches content that changed while the recorded value stayed the same.
  const Json& recorded = json_member(guidance, "fingerprint");
  if (!guidance.is_object() || !recorded.is_string() || recorded.get<std::string>() != fingerprint ||
      sha256_hex_of_json(json_member(guidance, "files")) != fingerprint) {
    throw Restart("Saved review guidance does not match the original review. Restart required.");
  }
  co_return guidance;
}

bool same_comparison_keys(const Json& saved, const Json& comparison) {
  for (const char* key : {"head", "base", "target"}) {
    if (!json_equal(json_member(saved, key), json_member(comparison, key))) return false;
  }
  return true;
}

}  // namespace

asio::awaitable<void> run_review(CancellationToken job_token, std::shared_ptr<WorkerContext> context, Json& job,
                                 const Json& answer, std::shared_ptr<SessionCell> cell) {
  WorkerRuntime& runtime = *context->runtime;
  check_interrupted(job_token);
  // Refused before the review's first write, so that nothing of it lands
  // where a link inside the home leads.
  const fs::path review_dir = context->home / "reviews" / job_id_of(job);
  refuse_linked_review_directory(context->home, review_dir);
  Json comparison = co_await runtime.fetch_pull_request_source(context->home, job, json_member(answer, "pr"),
                                                               json_str_field(answer, "token"), job_token);
  check_interrupted(job_token);
  const fs::path guidance_file = review_dir / "guidance.json";

  Json guidance;
  const Json& fingerprint = json_member(job, "guidanceFingerprint");
  // A missing or empty fingerprint means there is no earlier guidance to match, so it is read at
  // the current target.
  if (fingerprint.is_string() && !fingerprint.get_ref<const std::string&>().empty()) {
    guidance = co_await resumed_guidance(runtime, job, comparison, guidance_file, fingerprint.get<std::string>());
  } else {
    guidance = co_await runtime.read_repository_guidance(comparison);
    guidance["targetSha"] = json_member(comparison, "targetSha");
  }
  write_json_file(guidance_file, guidance);
  check_interrupted(job_token);

  // `job` is the caller's object, so these fields also reach the requests, the provider turn and
  // the callbacks below.
  job["comparison"] = comparison;
  job["guidanceFingerprint"] = json_member(guidance, "fingerprint");
  job["guidanceTargetSha"] = json_member(guidance, "targetSha");
  // Bodies are named first: g++ 12 mishandles temporaries inside co_await.
  Json comparison_body = Json{{"comparison", comparison},
                              {"guidanceFingerprint", job["guidanceFingerprint"]},
                              {"guidanceTargetSha", job["guidanceTargetSha"]}};
  Json verdict = co_await send_job_action(context, job, "comparison", std::move(comparison_body));
  if (json_true_field(verdict, "cancel") || json_true_field(verdict, "skip")) co_return;

  check_interrupted(job_token);
  const fs::path saved_file = context->home / "reports" / (job_id_of(job) + ".json");
  std::optional<Json> saved = read_if_readable(saved_file);
  Json report = json_member(job, "report");
  // A report carried by the job wins over the saved one, which counts only for the same three
  // commits. If it was saved for head A, base B and target C and the target is now D, `report`
  // stays null and the provider runs.
  if (report.is_null() && saved && same_comparison_keys(*saved, comparison)) report = json_member(*saved, "report");
  if (report.is_null()) {
    report = co_await runtime.run_provider_turn(
        context->home, job, comparison, guidance, make_session_reporter(job, context, job_token, cell),
        make_progress_reporter(json_str_field(answer, "token"), job, context, job_token), job_token);
  }
  report = validate_final_report(report);
  // Saved before the findings check and the sending, so that if either fails, a later run on the
  // same commits skips the provider turn.
  write_json_file(saved_file, Json{{"head", json_member(comparison, "head")},
                                   {"base", json_member(comparison, "base")},
                                   {"target", json_member(comparison, "target")},
                                   {"report", report}});
  check_interrupted(job_token);
  std::string patch = co_await runtime.check_findings_against_diff(comparison, json_member(report, "findings"),
                                                                    job_token);
  check_interrupted(job_token);
  Json report_body = Json{{"report", report}, {"patch", std::move(patch)}};
  co_await send_job_action(context, job, "report", std::move(report_body));
}

}  // namespace tarv
