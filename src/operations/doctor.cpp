/*
 * Runs a host's checks one after another and gathers their outcomes into one report. Each check is
 * a coroutine that returns its detail or throws, and run_doctor hands it to a local recorder that
 * turns either result into an entry and clears the shared ok flag on a failure. The configured
 * role picks the checks: a worker-only host asks the service it is paired with, other hosts ask
 * their local service, the public address and GitHub, and the worker's own checks are left out on
 * a service-only host. The startup check comes last for every role.
 */
#include "operations/doctor.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "github/app_checks.hpp"
#include "github/app_jwt.hpp"
#include "github/github_api.hpp"
#include "http/http_client.hpp"
#include "http/status_text.hpp"
#include "http/url.hpp"
#include "operations/admin_client.hpp"
#include "operations/systemd_unit.hpp"
#include "operations/tool_command.hpp"
#include "provider/capabilities.hpp"
#include "provider/subscription.hpp"
#include "util/error.hpp"
#include "util/job_states.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kCheckRequestTimeout{30};

// A value of another type gives an empty string instead of the exception that get would throw.
std::string text_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// size() also answers for other JSON types, with an object's member count or 1 for a string, so
// only an array is counted.
std::size_t array_size(const Json& value) { return value.is_array() ? value.size() : 0; }


// One request of a check: 30 s in all, no redirects, a 4xx or 5xx status is a
// failure, the body must be JSON.
asio::awaitable<Json> request_json(http::Request request) {
  http::ClientOptions options;
  options.timeout = kCheckRequestTimeout;
  const http::Client client(std::move(options));
  const http::Response response = co_await client.send(std::move(request));
  // A 3xx reply is not followed and passes this test, so its body decides: a redirect page in HTML
  // fails in parse_json.
  if (response.status >= 400 && response.status <= 599) {
    throw Error(fmt::format("HTTP status {}", http::status_text(response.status)));
  }
  co_return parse_json(response.body);
}

asio::awaitable<Json> check_github_app(const Json& config) {
  const Json& app = json_member(config, "app");
  if (!app.is_object()) throw Error("GitHub App registration incomplete");
  // One signed token serves both requests. The app's description is checked before the webhook
  // settings are fetched, so a failure there ends the check without the second request.
  const std::string jwt = sign_app_jwt(app);
  const auto github = new_github_client(app);
  const Json described = co_await github->send_github_request("/app", jwt, "GET", std::nullopt);
  check_app_permissions_and_events(described);
  const Json hook = co_await github->send_github_request("/app/hook/config", jwt, "GET", std::nullopt);
  check_app_webhook_config(hook, text_or_empty(json_member(config, "publicUrl")) + "/webhooks/github");
  co_return json_member(described, "slug");
}

asio::awaitable<Json> check_worker_pairing(const Json& config) {
  const Json& service_url = json_member(config, "serviceUrl");
  if (!service_url.is_string()) throw Error("Missing service URL");
  const http::Url url = http::resolve_url(http::parse_url(service_url.get<std::string>()), "/worker/ping");
  const Json& worker = json_member(config, "worker");
  const Json& token = json_member(worker, "token");
  if (!token.is_string()) throw Error("Missing worker token");
  http::Request request;
  request.method = "POST";
  request.url = url.text;
  request.headers.emplace_back("Authorization", "Bearer " + token.get<std::string>());
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = "{}";
  const Json answer = co_await request_json(std::move(request));
  const Json& id = json_member(answer, "id");
  // A token the service accepts may still belong to a different worker, so a successful reply is
  // not enough: the returned id must equal the configured one.
  if (id != json_member(worker, "id")) throw Error("Pairing belongs to another worker");
  co_return id;
}

asio::awaitable<Json> check_subscription(const Json& config, const std::filesystem::path& home) {
  const Json status = co_await read_subscription_status(json_member(config, "worker"), home);
  // Only a JSON true counts as signed in; the text "true" does not. The failure prefers the
  // warning that came with the status over the general advice.
  if (json_member(status, "authenticated") == Json(true)) co_return json_member(status, "account");
  const Json& warning = json_member(status, "warning");
  throw Error(warning.is_string() ? warning.get<std::string>() : std::string("Run tarv login"));
}

asio::awaitable<Json> check_review_runtime(const Json& config, const std::filesystem::path& home) {
  Json report = co_await check_codex_capabilities(json_member(config, "worker"), home, true);
  // The whole report goes into the message, because a failed check is recorded by its error alone
  // and the findings would otherwise be lost.
  if (json_member(report, "ok") != Json(true)) throw Error(compact_json(report));
  co_return report;
}

asio::awaitable<Json> check_systemd_startup(const std::filesystem::path& home) {
  const std::string unit = service_unit_name(home);
  const std::vector<std::string> enabled_args{"--user", "is-enabled", unit};
  const std::string enabled_output = co_await run_tool_command("systemctl", enabled_args, false);
  const std::string enabled(trim_white_space(enabled_output));
  const std::vector<std::string> active_args{"--user", "is-active", unit};
  const std::string active_output = co_await run_tool_command("systemctl", active_args, false);
  const std::string active(trim_white_space(active_output));
  // This test looks at the active state only; the is-enabled word goes into the detail, as in
  // "enabled, active".
  if (active != "active") throw Error("Tarv service is not active");
  co_return Json(enabled + ", " + active);
}

// Without a user manager setup cannot mend this: the advice is the route that
// keeps `tarv run` going instead.
asio::awaitable<Json> check_persistent_startup(const std::filesystem::path& home) {
  // The failure is kept in a variable because the user manager can only be awaited outside the
  // handler. When the manager does answer, the original error is rethrown unchanged.
  std::exception_ptr failure;
  try {
    co_return co_await check_systemd_startup(home);
  } catch (...) {
    failure = std::current_exception();
  }
  if (co_await user_manager_unreachable(home)) throw Error(kNoSystemdStartupHint);
  std::rethrow_exception(failure);
}

}  // namespace

Json summarize_service_status(const Json& status) {
  // The open reviews are the jobs in the six states the service writes short
  // of a final one; another text is not counted.
  std::size_t active = 0;
  const Json& jobs = json_member(status, "jobs");
  if (jobs.is_array()) {
    for (const Json& job : jobs) {
      const Json& state = json_member(job, "state");
      // The get_ref below needs a string, so a job whose state is not text is passed over; it
      // still counts in the array size used for "jobs".
      if (!state.is_string()) continue;
      for (std::string_view word : kKnownUnfinishedJobStates) {
        if (state.get_ref<const std::string&>() == word) ++active;
      }
    }
  }
  Json summary = Json::object();
  summary["repositories"] = array_size(json_member(status, "repos"));
  summary["workers"] = array_size(json_member(status, "workers"));
  // The document lists the newest finished jobs only; the service says how
  // many it stores (a service of an earlier build does not).
  const Json& stored = json_member(status, "storedJobs");
  // With a storedJobs of 120 and 50 jobs listed the summary says 120; without a usable storedJobs
  // it says 50. activeJobs is counted from the list in both cases.
  summary["jobs"] = json_is_non_negative_integer(stored) ? stored : Json(array_size(jobs));
  summary["activeJobs"] = active;
  summary["draining"] = json_member(status, "draining") == Json(true);
  return summary;
}

asio::awaitable<Json> check_public_health(std::string base) {
  const http::Url url = http::resolve_url(http::parse_url(base), "/health");
  http::Request request;
  request.url = url.text;
  Json answer = co_await request_json(std::move(request));
  // Some other web server could answer on this path with JSON too, so the reply has to name the
  // service and say that it is configured.
  if (json_member(answer, "service") != Json("tarv") || json_member(answer, "configured") != Json(true)) {
    throw Error("HTTPS does not reach this configured Tarv service");
  }
  co_return answer;
}

asio::awaitable<Json> run_doctor(const std::filesystem::path& home, const Json& config, bool runtime) {
  // A role that is neither word leaves both flags false, and such a host gets the service checks
  // as well as the worker checks.
  const Json& role = json_member(config, "role");
  const bool worker_only = role == Json("worker");
  const bool service_only = role == Json("service");

  Json checks = Json::array();
  bool ok = true;
  // The recorder writes to checks and ok in this frame, so each call is awaited before the next
  // one starts, which also keeps the entries in call order. It takes a function rather than a
  // started check, so an exception thrown by the call itself is recorded as well.
  const auto record = [&](std::string_view name, std::function<asio::awaitable<Json>()> check) -> asio::awaitable<void> {
    Json detail;
    std::exception_ptr failure;
    try {
      detail = co_await check();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      detail = error_with_causes(failure);
      ok = false;
    }
    Json entry = Json::object();
    entry["name"] = name;
    entry["ok"] = !failure;
    entry["detail"] = std::move(detail);
    checks.push_back(std::move(entry));
  };

  if (worker_only) {
    co_await record("connection service reachable",
                    [&] { return check_public_health(text_or_empty(json_member(config, "serviceUrl"))); });
  } else {
    co_await record("local connection service", [&]() -> asio::awaitable<Json> {
      // The hint has to be awaited after the handler, so the failure is carried out of it; the
      // rethrow then gives the recorder the error with or without the extra line.
      std::exception_ptr failure;
      try {
        co_return summarize_service_status(co_await call_admin_api(config, "status", nullptr));
      } catch (...) {
        failure = std::current_exception();
      }
      std::rethrow_exception(co_await with_foreground_hint(failure, home));
    });
    co_await record("public HTTPS", [&] { return check_public_health(text_or_empty(json_member(config, "publicUrl"))); });
    co_await record("GitHub App", [&] { return check_github_app(config); });
  }
  if (!service_only) {
    co_await record("worker pairing", [&] { return check_worker_pairing(config); });
    co_await record("subscription authentication", [&] { return check_subscription(config, home); });
    if (runtime) co_await record("review runtime", [&] { return check_review_runtime(config, home); });
  }
  co_await record("persistent startup", [&] { return check_persistent_startup(home); });
  co_return Json{{"ok", ok}, {"checks", std::move(checks)}};
}

}  // namespace tarv
