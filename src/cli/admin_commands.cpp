// The commands that become one administrative request to the service:
// enroll, policy, repo-config, catch-up, release, pair, drain, undrain and
// cleanup.
#include <fmt/format.h>

#include "async/blocking_pool.hpp"
#include "async/cancellation_token.hpp"
#include "cli/argument_checks.hpp"
#include "cli/command_handlers.hpp"
#include "config/review_settings.hpp"
#include "config/validate_config.hpp"
#include "operations/admin_client.hpp"
#include "operations/github_cli_token.hpp"
#include "operations/model_check.hpp"
#include "output/command_text.hpp"
#include "retention/retention.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/repo_path.hpp"
#include "worker/worker_runtime.hpp"

namespace tarv {

// Here and in the other handlers the parameters are references (or a view) kept across co_await,
// so the caller must keep what they refer to alive until the awaitable has finished.
boost::asio::awaitable<void> run_enroll(const Enroll& args, const CommandContext& context) {
  if (context.service_only() && !args.worker) {
    // Refused before the token is read or a request is sent. In service-only mode the worker id in
    // the config is not used as the default that other modes fall back on below.
    throw Error("Choose a paired worker with --worker ID. Run tarv pair first.");
  }
  const Json operator_identity = co_await read_github_cli_token(false);
  Json body = Json::object();
  body["repo"] = parse_repo_full_name(args.repo);
  body["githubToken"] = json_member(operator_identity, "token");
  body["worker"] = args.worker ? Json(*args.worker) : json_member(json_member(context.config, "worker"), "id");
  // A new enrollment starts with the configured operator as its single selected author. run_policy
  // sends the same two keys when the choice is changed later.
  body["policy"] = "selected";
  body["authors"] = Json::array({json_member(context.config, "operator")});
  body["includeBacklog"] = args.include_backlog;
  body["reenroll"] = args.reenroll;
  Json answer = co_await call_admin_api(context.config, "enroll", std::move(body));
  // With the backlog included now, the service's list of left-out pull
  // requests is no longer news to the reader of the text.
  if (!context.json() && args.include_backlog && !args.reenroll && answer.is_object()) {
    json_set(answer, "excluded", Json::array());
  }
  print_command_result(context.json(), "enroll", answer);
}

// Puts only the keys that were asked for in the request: with --requesters alone, neither "policy"
// nor "authors" is sent. An empty choice is refused here, before a request that would carry
// nothing but the repository name.
boost::asio::awaitable<void> run_policy(const Policy& args, const CommandContext& context) {
  if (!args.authors && !args.everyone && !args.requesters) {
    throw Error("Specify --authors, --everyone, or --requesters");
  }
  Json body = Json::object();
  body["repo"] = parse_repo_full_name(args.repo);
  if (args.everyone) body["policy"] = "everyone";
  if (args.authors) {
    // A list of authors implies the "selected" policy, so the two keys are set together.
    body["policy"] = "selected";
    body["authors"] = parse_login_list(*args.authors);
  }
  if (args.requesters) body["requesters"] = parse_login_list(*args.requesters);
  // The same action serves run_repo_config, which sends "settings" where this sends the policy
  // keys.
  const Json answer = co_await call_admin_api(context.config, "config-repo", std::move(body));
  print_command_result(context.json(), "policy", answer);
}

boost::asio::awaitable<void> run_repo_config(const RepoConfig& args, const CommandContext& context) {
  // Each call replaces the repository's whole override set.
  Json overrides = Json::object();
  if (args.json) {
    overrides = with_context("Expected a JSON object for --json. See tarv repo-config --help",
                             [&] { return parse_json(*args.json); });
  }
  // The single options come after --json and overwrite its keys: --json '{"model":"a"}' with
  // --model b gives model b, while other keys of the object stay.
  if (args.model) overrides["model"] = *args.model;
  if (args.effort) overrides["effort"] = *args.effort;
  // The option is in seconds and the setting in milliseconds: 90 becomes 90000.
  if (args.timeout_seconds) overrides["timeoutMs"] = *args.timeout_seconds * 1000;
  Json validated = validate_repo_review_settings(overrides);
  // The model check needs the settings a review would run with, so the overrides are first merged
  // with the config. A failed check throws before the request, and the service's settings stay as
  // they were.
  const Json effective = merge_review_settings(context.config, Json{{"settings", validated}});
  co_await check_configured_models(context.config, context.home, effective);
  Json body = Json::object();
  body["repo"] = parse_repo_full_name(args.repo);
  // Only the validated overrides are sent, not the merged settings; otherwise this machine's
  // config values would become overrides of the repository.
  body["settings"] = std::move(validated);
  const Json answer = co_await call_admin_api(context.config, "config-repo", std::move(body));
  print_command_result(context.json(), "repo-config", answer);
}

boost::asio::awaitable<void> run_catch_up(const CatchUp& args, const CommandContext& context) {
  Json body = Json::object();
  body["includeBacklog"] = args.include_backlog;
  // Without a repository the key is left out altogether, not sent as null; run_release does the
  // same.
  if (args.repo) body["repo"] = parse_repo_full_name(*args.repo);
  const Json answer = co_await call_admin_api(context.config, "catch-up", std::move(body));
  print_command_result(context.json(), "catch-up", answer);
}

boost::asio::awaitable<void> run_release(const Release& args, const CommandContext& context) {
  Json body = Json::object();
  if (args.repo) body["repo"] = parse_repo_full_name(*args.repo);
  const Json answer = co_await call_admin_api(context.config, "release", std::move(body));
  print_command_result(context.json(), "release", answer);
}

boost::asio::awaitable<void> run_pair(const CommandContext& context) {
  const std::string id = random_hex_id();
  // Two random ids joined, so the token is twice as long as an id and shares nothing with the id
  // sent beside it.
  const std::string token = random_hex_id() + random_hex_id();
  Json body = Json::object();
  body["id"] = id;
  body["token"] = token;
  // The answer is not used, but the call must succeed first: when it throws, no id or token is
  // printed, so the operator never copies a pair from a failed request.
  co_await call_admin_api(context.config, "pair", body);
  // The token is shown in full only here: the operator copies it to the worker.
  Json shown = Json::object();
  shown["serviceUrl"] = json_member(context.config, "publicUrl");
  shown["id"] = id;
  shown["token"] = token;
  print_command_result(context.json(), "pair", shown);
}

// The name is both the action sent to the service and the label of the printed result, so a new
// switch needs a name that suits both.
boost::asio::awaitable<void> run_queue_switch(std::string_view name, const CommandContext& context) {
  const Json answer = co_await call_admin_api(context.config, name, Json::object());
  print_command_result(context.json(), name, answer);
}

// Runs the service's part, the worker's part or both, depending on the mode; the result has a
// "service" or "worker" key just for the parts that ran.
boost::asio::awaitable<void> run_cleanup(const CommandContext& context) {
  Json result = Json::object();
  // The service goes first: when it fails, no local file has been touched.
  if (!context.worker_only()) {
    result["service"] = co_await call_admin_api(context.config, "cleanup", Json::object());
  }
  if (!context.service_only()) {
    const Json answer = co_await make_worker_runtime()->call_worker_api(context.config, "maintenance",
                                                                         Json::object(), CancellationToken());
    // The service's retention period decides, not this machine's setting.
    Json settings = context.config;
    // Changes a copy, so the config in the context keeps its own retention period.
    json_set(settings, "retentionDays", json_member(answer, "retentionDays"));
    const Json& jobs = json_member(answer, "jobs");
    // Checked before the pruning starts: an answer without a proper job list must end the command
    // and not be taken for an empty list.
    if (!jobs.is_array()) throw Error("Missing maintenance jobs");
    // A named lambda: GCC 12 destroys a temporary one in co_await twice.
    auto prune = [home = context.home, settings = std::move(settings), jobs, unlisted = unlisted_jobs_of(answer)] {
      // The lambda holds its own copies of the home path, settings, jobs and unlisted value, so it
      // reads nothing through references into this coroutine's frame.
      return run_retention(home, settings, jobs, unlisted);
    };
    result["worker"] = co_await run_blocking(std::move(prune));
  }
  print_command_result(context.json(), "cleanup", result);
}

}  // namespace tarv
