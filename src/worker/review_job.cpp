/*
 * Runs one review job from the service's answer to the final report. run_review_job builds the
 * job, keeps a heartbeat task going beside the review and, on failure, logs it, tells the operator
 * and sends a "failed" action with the kind that failure_report picks. The heartbeat and the
 * session and progress reporters all pass a "cancel" in the service's reply on to the job token.
 * The latest session travels from the session reporter to the failure report through the
 * SessionCell, which its mutex guards.
 */
#include "worker/review_job.hpp"


#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/sleep.hpp"
#include "async/task.hpp"
#include "inspection/comparison.hpp"
#include "output/command_text.hpp"
#include "provider/provider_error.hpp"
#include "report/output_error.hpp"
#include "util/bounded_read.hpp"
#include "util/error.hpp"
#include "util/failure_kinds.hpp"
#include "util/unicode.hpp"
#include "worker/session_index.hpp"
#include "worker/worker_api.hpp"
#include "worker/worker_log.hpp"
#include "worker/worker_status.hpp"

namespace tarv {

namespace asio = boost::asio;

namespace {

// The first `limit` characters (scalar values) of a string field, or "".
std::string first_field_scalars(const Json& value, std::size_t limit) {
  if (!value.is_string()) return {};
  const std::string& text = value.get_ref<const std::string&>();
  std::size_t pos = 0;
  // Steps by whole characters, so the cut never splits a multi-byte sequence; pos ends as the byte
  // length of the part to keep.
  for (std::size_t count = 0; count < limit && pos < text.size(); ++count) next_scalar(text, pos);
  return text.substr(0, pos);
}

bool holds_session_id(const Json& value) {
  return value.is_string() && is_session_id(value.get_ref<const std::string&>());
}

// Cancels the token when the owner goes, however it goes.
struct CancelOnDrop {
  CancellationToken token;
  ~CancelOnDrop() { token.cancel(); }
};

// Cancels the job after the service withdrew it, then shows that in the
// status file.
asio::awaitable<void> cancel_job(const std::shared_ptr<WorkerContext>& context, const CancellationToken& job_token) {
  // Cancelled before the status is written, so the review is told to stop without waiting for the
  // file.
  job_token.cancel();
  co_await write_worker_status(context);
}

}  // namespace

Json working_job(const Json& config, const Json& answer) {
  Json job = json_member(answer, "job");
  // Without a job object there is nothing to merge into; the value goes back as it came.
  if (!job.is_object()) return job;
  Json settings = json_member(config, "worker");
  if (!settings.is_object()) settings = Json::object();
  // The worker's own id and token are taken out of the copy, so they do not travel with the job's
  // settings.
  json_remove_member(settings, "id");
  json_remove_member(settings, "token");
  // own refers into the job, so the merge must be done before job["settings"] is overwritten
  // below. The job's values win: {a:1, b:2} from the worker and {b:3} from the job give {a:1,
  // b:3}.
  const Json& own = json_member(job, "settings");
  if (own.is_object()) {
    for (const auto& [key, value] : own.items()) settings[key] = value;
  }
  job["settings"] = std::move(settings);
  const Json& pr = json_member(answer, "pr");
  job["prContext"] = Json{{"title", first_field_scalars(json_member(pr, "title"), 1000)},
                          {"body", first_field_scalars(json_member(pr, "body"), 16000)}};
  return job;
}

FailureReport failure_report(const std::exception_ptr& failure, bool job_cancelled) {
  FailureReport report;
  const auto* provider = find_cause<ProviderError>(failure);
  // Taken before a kind is chosen, so a provider's retry time is reported even when another cause
  // decides the kind.
  if (provider != nullptr) report.retry_after = provider->retry_after();
  // A failure can carry several causes and the first match wins, so the order of this chain is
  // part of the result. Cancellation leads because a review that was told to stop may fail with
  // any error at all.
  if (job_cancelled) {
    report.kind = failure_kind::kInterrupted;
  } else if (find_cause<Restart>(failure) != nullptr) {
    report.kind = failure_kind::kRestart;
  } else if (const auto* inspection = find_cause<InspectionError>(failure)) {
    report.kind = inspection->kind();
  } else if (find_cause<OutputError>(failure) != nullptr) {
    report.kind = failure_kind::kOutput;
  } else if (find_cause<CodexNotFound>(failure) != nullptr) {
    // A kind of its own, so that the pause names Codex; a service that does
    // not know the word pauses the review for a restart.
    report.kind = failure_kind::kCodexNotFound;
  } else if (find_cause<LinkedReviewDirectory>(failure) != nullptr) {
    report.kind = failure_kind::kLinkedReviewDirectory;
  } else if (find_cause<NotRegularFile>(failure) != nullptr) {
    report.kind = failure_kind::kInterrupted;  // paused: a retry meets the same file
  } else if (provider != nullptr) {
    report.kind = provider_error_kind_word(provider->kind());
  } else {
    // A failure that none of the tests recognises counts as transient.
    report.kind = failure_kind::kTransient;
  }
  return report;
}

asio::awaitable<void> run_review_job(std::shared_ptr<WorkerContext> context, Json answer, CancellationToken job_token) {
  Json job = working_job(context->config, answer);
  auto cell = std::make_shared<SessionCell>();
  // Starts with the session the service sent, so a failure before a new one is reported still
  // hands that one back.
  cell->value = json_member(job, "session");
  // Separate from job_token: a cancelled job must not end the heartbeat task, which runs until the
  // review is over.
  CancellationToken review_stop;
  // Covers an exception that leaves this coroutine before the explicit cancel at the end; without
  // it the heartbeat loop would not be told to stop.
  CancelOnDrop stop_on_drop{review_stop};
  const auto executor = co_await asio::this_coro::executor;
  Task heartbeat(executor, watch_review_heartbeat(job, review_stop, context, job_token));

  std::exception_ptr failure;
  try {
    co_await run_review(job_token, context, job, answer, cell);
  } catch (...) {
    // Kept for later because C++ allows no co_await inside a catch block, and the report below
    // needs several.
    failure = std::current_exception();
  }
  if (failure) {
    const std::string installation_token = json_str_field(answer, "token");
    try {
      append_worker_log(*context, job, error_with_causes(failure), installation_token);
    } catch (const NotRegularFile& e) {
      write_stderr_line(e.message());
    } catch (const std::exception&) {
      // The notice below still points the operator at the logs.
    }
    // Nothing but the operator can mend this one: the terminal says what.
    if (const auto* missing = find_cause<CodexNotFound>(failure)) write_stderr_line(missing->message());
    if (const auto* linked = find_cause<LinkedReviewDirectory>(failure)) write_stderr_line(linked->message());
    if (const auto* not_regular = find_cause<NotRegularFile>(failure)) write_stderr_line(not_regular->message());
    write_stderr_line(fmt::format("Review {}#{} interrupted; see local logs.", json_str_field(job, "repo"),
                           json_member(job, "number").dump()));
    // The token is read after the review has ended, so a cancellation that came through the
    // heartbeat or a reporter turns the kind into an interruption.
    const FailureReport report = failure_report(failure, job_token.is_cancelled());
    Json body = Json{{"kind", report.kind}, {"retryAfter", report.retry_after}};
    {
      // The lock covers only the copy and is released before the request goes out. A value that is
      // not a session id is left out of the report.
      auto guard = co_await cell->mutex.lock();
      if (holds_session_id(cell->value)) body["session"] = cell->value;
    }
    try {
      co_await send_job_action(context, job, "failed", std::move(body));
    } catch (const std::exception&) {
      // The service recovers the silent job itself.
    }
  }
  // The cancel must come before the join, since the heartbeat loop ends only on this token. It
  // comes after the failure report, so the lease is still being renewed while that is sent.
  review_stop.cancel();
  co_await heartbeat.join();
}

asio::awaitable<void> watch_review_heartbeat(Json job, CancellationToken review_stop,
                                             std::shared_ptr<WorkerContext> context, CancellationToken job_token) {
  for (;;) {
    const bool slept = co_await sleep_unless_cancelled(context->timing.heartbeat_interval, review_stop);
    // The token is asked again because the stop may arrive just as the sleep runs out.
    if (!slept || review_stop.is_cancelled()) co_return;
    // Once the job is cancelled no more heartbeats are sent, but the loop keeps waiting for
    // review_stop.
    if (job_token.is_cancelled()) continue;
    bool stop = false;
    try {
      stop = json_true_field(co_await send_job_action(context, job, "heartbeat", Json::object()), "cancel");
    } catch (const std::exception&) {
      stop = true;  // a lease that cannot be shown alive is given up
    }
    // Done outside the handler, where co_await is allowed; the flag joins the service's request to
    // cancel and a failed heartbeat into one path.
    if (stop) co_await cancel_job(context, job_token);
  }
}

SessionSink make_session_reporter(Json job, std::shared_ptr<WorkerContext> context, CancellationToken job_token,
                                  std::shared_ptr<SessionCell> cell) {
  return [job = std::move(job), context = std::move(context), job_token = std::move(job_token),
          cell = std::move(cell)](Json session) -> asio::awaitable<void> {
    // The frame owns its copies: the provider may drop the callback first.
    Json own_job = job;
    auto own_context = context;
    CancellationToken own_token = job_token;
    auto own_cell = cell;
    if (!session.is_string()) throw invalid_worker_response_error();
    {
      // Stored before the service is told, so if that request fails, the failure report can still
      // name this session.
      auto guard = co_await own_cell->mutex.lock();
      own_cell->value = session;
    }
    if (holds_session_id(session)) {
      // The worker's state is shared between jobs, so the entry, keyed by job id, is made under
      // its mutex. The guard ends with this block and is not held during the request below.
      auto guard = co_await own_context->state_mutex.lock();
      const Json& id = json_member(own_job, "id");
      if (!id.is_string()) throw invalid_worker_response_error();
      own_context->state.sessions[id.get<std::string>()] = session.get<std::string>();
    }
    Json body = Json{{"session", session}};  // named: g++ 12 and temporaries in co_await
    Json answer = co_await send_job_action(own_context, own_job, "session", std::move(body));
    if (json_true_field(answer, "cancel")) co_await cancel_job(own_context, own_token);
  };
}

ProgressSink make_progress_reporter(std::string installation_token, Json job, std::shared_ptr<WorkerContext> context,
                                    CancellationToken job_token) {
  return [installation_token = std::move(installation_token), job = std::move(job), context = std::move(context),
          job_token = std::move(job_token)](Json event) -> asio::awaitable<void> {
    std::string own_secret = installation_token;
    Json own_job = job;
    auto own_context = context;
    CancellationToken own_token = job_token;
    // A warning stays on this machine: a fixed line goes to the terminal and the provider's own
    // message to the worker log. It returns early, so the service gets no progress action for it.
    if (json_str_field(event, "type") == "warning") {
      write_stderr_line(
          "The provider model list could not be refreshed; Tarv is using its cached catalog. Run tarv models for "
          "details.");
      const Json& message = json_member(event, "message");
      append_worker_log(*own_context, own_job, message.is_string() ? message.get<std::string>() : "Provider warning",
                        own_secret);
      co_return;
    }
    // The event's content is not sent; the empty action only shows that the review moves on and
    // gives the service a chance to answer with "cancel".
    Json answer = co_await send_job_action(own_context, own_job, "progress", Json::object());
    if (json_true_field(answer, "cancel")) co_await cancel_job(own_context, own_token);
  };
}

}  // namespace tarv
