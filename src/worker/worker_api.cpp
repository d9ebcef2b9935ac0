/*
 * Sends the worker's requests to the service as authorised POSTs and lets an answer through only
 * after its shape has been checked. A job-scoped request goes from send_job_action to
 * send_worker_action, which calls through the context's runtime and records whether that worked.
 * call_worker_api races the exchange against cancellation, and the exchange hands the parsed body
 * to check_worker_response, which picks the checks by action name. A check throws at the first
 * mismatch, so a caller gets either a whole checked answer or an error.
 */
#include "worker/worker_api.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "config/validate_config.hpp"
#include "http/http_client.hpp"
#include "http/status_text.hpp"
#include "report/final_report.hpp"
#include "util/job_states.hpp"
#include "worker/session_index.hpp"
#include "worker/worker_status.hpp"

namespace tarv {

namespace asio = boost::asio;

namespace {

// Marked noreturn so that a caller may use a value right after testing it, as check_job_settings
// does with its worker pointer.
[[noreturn]] void invalid() { throw invalid_worker_response_error(); }

void expect(bool ok) {
  if (!ok) invalid();
}

// A key that holds null counts as present here.
bool present(const Json& object, std::string_view key) { return json_find(object, key) != nullptr; }

// The type test must come first, because get_ref throws the JSON library's own error on a value
// that is not a string.
void check_job_id(const Json& value) { expect(value.is_string() && is_job_id(value.get_ref<const std::string&>())); }

// Present keys must hold a value of the given kind; null is refused.
template <typename Check>
void check_optional(const Json& object, std::string_view key, Check check) {
  if (const Json* value = json_find(object, key)) check(*value);
}

void check_string(const Json& value) { expect(value.is_string()); }
void check_boolean(const Json& value) { expect(value.is_boolean()); }

// A missing key is refused as well: json_member gives null for it, and null is not a string.
void check_object_strings(const Json& value, std::initializer_list<std::string_view> keys) {
  expect(value.is_object());
  for (std::string_view key : keys) check_string(json_member(value, key));
}

void check_settings_changes(const Json& value) {
  expect(value.is_array());
  for (const Json& change : value) {
    expect(change.is_object());
    for (std::string_view key : {"model", "effort"}) {
      // Looked up with json_find because null is a legal value here but a missing key is not;
      // json_member would make the two look alike.
      const Json* entry = json_find(change, key);
      expect(entry != nullptr && (entry->is_null() || entry->is_string()));
    }
    check_finite_number(json_member(change, "at"));
  }
}

// The job's settings laid over the worker's own configuration must still make
// a valid configuration.
void check_job_settings(const Json& config, const Json& settings) {
  expect(settings.is_object());
  for (std::string_view key : {"model", "effort", "subagents", "retry", "timeoutMs"}) expect(present(settings, key));
  // The overlay is done on a copy, so the worker's configuration stays as it was. With timeoutMs
  // 600 in the configuration and 900 in the settings, validate_config sees 900, while worker
  // fields that the settings leave out keep their configured value.
  Json merged = config;
  // The subscript adds a null entry when the configuration has no worker section, and the object
  // test that follows then refuses it.
  Json* worker = merged.is_object() ? &merged["worker"] : nullptr;
  if (worker == nullptr || !worker->is_object()) invalid();
  for (const auto& [key, value] : settings.items()) (*worker)[key] = value;
  validate_config(normalize_json_numbers(merged));
}

// Takes the job by mutable reference because a report in it is replaced by its validated form; the
// other fields are only checked.
void check_job(const Json& config, Json& job) {
  expect(job.is_object());
  for (std::string_view key : {"id", "key", "repo", "head", "target", "worker"}) check_string(json_member(job, key));
  check_job_id(json_member(job, "id"));
  for (std::string_view key : {"number", "priority", "resumeEpoch", "createdAt", "updatedAt", "retries", "nextAt"}) {
    check_finite_number(json_member(job, key));
  }
  for (std::string_view key : {"manual", "restart"}) check_boolean(json_member(job, key));
  check_job_state(json_member(job, "state"));
  check_session_value(json_member(job, "session"));
  for (std::string_view key : {"patch", "lease", "author", "reviewUrl", "guidanceFingerprint", "guidanceTargetSha",
                               "parentId", "taskId", "trigger"}) {
    check_optional(job, key, check_string);
  }
  for (std::string_view key : {"startedAt", "publishAt"}) check_optional(job, key, check_finite_number);
  // Null and a missing reason both pass, since json_member gives null for either.
  const Json& reason = json_member(job, "reason");
  expect(reason.is_null() || reason.is_string());
  check_optional(job, "autoRecover", check_boolean);
  check_optional(job, "comparison",
                 [](const Json& value) { check_object_strings(value, {"head", "base", "target", "targetSha"}); });
  check_optional(job, "prContext", [](const Json& value) { check_object_strings(value, {"title", "body"}); });
  check_optional(job, "settingsChanges", check_settings_changes);
  check_optional(job, "settings", [&config](const Json& value) { check_job_settings(config, value); });
  // Membership is tested before the subscript, which would otherwise add a null report to the job.
  if (Json* report = job.is_object() && job.contains("report") ? &job["report"] : nullptr; report && !report->is_null()) {
    *report = validate_final_report(*report);
  }
}

void check_pull_request(const Json& pr) {
  expect(pr.is_object());
  check_finite_number(json_member(pr, "number"));
  check_string(json_member(pr, "state"));
  check_boolean(json_member(pr, "draft"));
  check_string(json_member(json_member(pr, "user"), "login"));
  check_string(json_member(json_member(pr, "head"), "sha"));
  check_string(json_member(json_member(pr, "base"), "sha"));
  check_string(json_member(json_member(pr, "base"), "ref"));
  check_optional(pr, "title", check_string);
  check_optional(pr, "updated_at", check_string);
  const Json& body = json_member(pr, "body");
  expect(body.is_null() || body.is_string());
}

// Null is a legal answer: run_worker_loop starts nothing on it and polls again later.
void check_next_answer(const Json& config, Json& answer) {
  if (answer.is_null()) return;
  expect(answer.is_object());
  check_string(json_member(answer, "token"));
  // Proves that the job exists before the mutable subscript below, which would insert a null
  // member if it did not.
  expect(json_member(answer, "job").is_object());
  check_job(config, answer["job"]);
  check_pull_request(json_member(answer, "pr"));
}

void check_maintenance_answer(const Json& answer) {
  expect(answer.is_object());
  check_finite_number(json_member(answer, "retentionDays"));
  const Json& jobs = json_member(answer, "jobs");
  expect(jobs.is_array());
  for (const Json& job : jobs) {
    expect(job.is_object());
    check_job_id(json_member(job, "id"));
    check_job_state(json_member(job, "state"));
    check_finite_number(json_member(job, "updatedAt"));
    check_session_value(json_member(job, "session"));
  }
}

// An empty object passes, as does one with only some of the flags, but {"cancel": null} is
// refused.
void check_job_action_answer(const Json& answer) {
  expect(answer.is_object());
  for (std::string_view key : {"cancel", "skip", "ok"}) check_optional(answer, key, check_boolean);
}

// An action that is neither listed here nor named in check_worker_response ends as an unknown
// action, so a new job action must be added to this list.
bool is_job_action(std::string_view action) {
  for (std::string_view word : {"report", "failed", "session", "progress", "heartbeat", "comparison"}) {
    if (action == word) return true;
  }
  return false;
}

// Strips every trailing slash because call_worker_api adds its own: a base ending in "//" still
// gives a single slash before "worker".
std::string trimmed_service_url(const Json& config) {
  const Json& url = json_member(config, "serviceUrl");
  if (!url.is_string()) invalid();
  std::string base = url.get<std::string>();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The exchange itself, never throwing, so that losing the race to the token
// is the only way it ends early.
asio::awaitable<std::variant<Json, std::exception_ptr>> exchange(const http::Client& client, Json config,
                                                                  std::string url, std::string action, Json body) {
  // A failure is returned as a value because Asio's || operator waits for the first operand that
  // succeeds. An exception thrown from here would not end the race, and the caller would go on
  // waiting for a cancellation that may never come.
  try {
    const Json& token = json_member(json_member(config, "worker"), "token");
    if (!token.is_string()) invalid();
    http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.emplace_back("Authorization", "Bearer " + token.get<std::string>());
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = compact_json(body);
    http::Response response = co_await client.send(std::move(request));
    Json answer = parse_json(response.body);  // before the status: an HTML 502 fails here
    // With status 503 and the body {"error": "busy"} the caller gets the error "busy"; with {} it
    // gets the general text with the status. Either throw is caught below and returned.
    if (response.status < 200 || response.status > 299) {
      const Json* error = json_find(answer, "error");
      if (error != nullptr && error->is_string()) throw Error(error->get<std::string>());
      throw Error(fmt::format("Tarv service returned {}", http::status_text(response.status)));
    }
    co_return check_worker_response(config, action, std::move(answer));
  } catch (...) {
    co_return std::current_exception();
  }
}

}  // namespace

Error invalid_worker_response_error() { return Error("Tarv service returned an invalid worker response"); }

void check_job_state(const Json& value) {
  expect(value.is_string() && is_known_job_state(value.get_ref<const std::string&>()));
}

// Integers pass at once; a float must also be neither infinite nor NaN. A number written as a
// string is refused.
void check_finite_number(const Json& value) {
  expect(value.is_number_integer() || (value.is_number_float() && std::isfinite(value.get<double>())));
}

void check_session_value(const Json& value) {
  expect(value.is_null() || (value.is_string() && is_lower_session_id(value.get_ref<const std::string&>())));
}

Json check_worker_response(const Json& config, std::string_view action, Json answer) {
  if (action == "next") {
    check_next_answer(config, answer);
  } else if (action == "ping") {
    expect(answer.is_object() && json_member(answer, "ok").is_boolean() && json_member(answer, "id").is_string());
  } else if (action == "maintenance") {
    check_maintenance_answer(answer);
  } else if (is_job_action(action)) {
    check_job_action_answer(answer);
  } else {
    throw Error(fmt::format("Unknown worker action: {}", action));
  }
  normalize_json_numbers(answer);
  return answer;
}

asio::awaitable<Json> call_worker_api(const http::Client& client, Json config, std::string action, Json body,
                                      CancellationToken cancel) {
  using namespace asio::experimental::awaitable_operators;
  // Built before the moves below, which may leave config and action empty.
  std::string url = fmt::format("{}/worker/{}", trimmed_service_url(config), action);
  if (cancel.is_cancelled()) throw Error("Worker request cancelled");
  auto cancelled = cancel.cancelled();
  // Nothing is sent yet: an Asio awaitable starts to run only when it is awaited, here by the race
  // that follows.
  auto work = exchange(client, std::move(config), std::move(url), std::move(action), std::move(body));
  auto winner = co_await (std::move(cancelled) || std::move(work));
  // Index 0 means that the token won. Cancellation also takes the place of an exchange error when
  // both happened, but a good answer that won the race is still returned, so a job leased in it is
  // not dropped.
  if (winner.index() == 0 || (cancel.is_cancelled() && std::get<1>(winner).index() == 1)) {
    throw Error("Worker request cancelled");
  }
  auto& outcome = std::get<1>(winner);
  if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<Json> send_worker_action(std::shared_ptr<WorkerContext> context, std::string action, Json body,
                                         CancellationToken cancel) {
  std::exception_ptr failure;
  Json result;
  try {
    result = co_await context->runtime->call_worker_api(context->config, std::move(action), std::move(body),
                                                        std::move(cancel));
  } catch (...) {
    // Kept for later because C++ forbids co_await inside a handler, and the state has to be locked
    // and the status written before the error goes on.
    failure = std::current_exception();
  }
  // Any error counts as unavailable, including an error status or an answer that failed its check,
  // not just a lost connection.
  const char* connection = failure ? "unavailable" : "connected";
  bool changed = false;
  {
    auto guard = co_await context->state_mutex.lock();
    // Requests cancelled by a stop fail too, so the recorded state is left alone once stopping is
    // set.
    if (!context->state.stopping && context->state.connection != connection) {
      context->state.connection = connection;
      changed = true;
    }
  }
  // Done after the guard's scope has ended, so that this coroutine does not hold the mutex during
  // the write.
  if (changed) co_await write_worker_status(context);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

asio::awaitable<Json> send_job_action(std::shared_ptr<WorkerContext> context, Json job, std::string action,
                                      Json body) {
  Json scoped = Json::object();
  scoped["id"] = json_member(job, "id");
  scoped["lease"] = json_member(job, "lease");
  if (body.is_object()) {
    // The body is laid over the job's id and lease, so an entry with either name would replace
    // them. A body that is not an object adds nothing.
    for (auto& [key, value] : body.items()) scoped[key] = std::move(value);
  }
  co_return co_await send_worker_action(std::move(context), std::move(action), std::move(scoped), CancellationToken());
}

}  // namespace tarv
