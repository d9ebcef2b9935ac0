/*
 * Runs the administrative actions that arrive as an action word and a JSON body.
 * handle_admin_action passes the body through parse_admin_request first, then pairs a worker,
 * changes a repository record, enrolls a repository or hands the action to the queue code. The
 * record-changing paths build on each other in the store: a first enrollment or a configuration
 * change is accepted only for a worker already paired, and a configuration change goes on to
 * cancel jobs the policy no longer covers. GitHub failures of enroll and the queue actions are
 * caught once, so that a 404 can gain a line with the operator's next step.
 */
#include "service/admin_api.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/review_settings.hpp"
#include "github/github_api.hpp"
#include "github/github_error.hpp"
#include "github/origins.hpp"
#include "service/admission.hpp"
#include "service/catch_up.hpp"
#include "service/queue_control.hpp"
#include "service/records.hpp"
#include "service/service_state.hpp"
#include "store/job_lease.hpp"
#include "store/store.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/repo_path.hpp"

namespace tarv {

namespace {

// The request's `repo`, lower-cased; "Invalid repository" when it has none.
std::string requested_repo_name(const Json& body) {
  const Json* repo = json_find(body, "repo");
  if (repo == nullptr || !repo->is_string()) throw Error("Invalid repository");
  return parse_repo_full_name(repo->get_ref<const std::string&>());
}

// Takes the raw JSON value, so a worker that is not a string counts as unpaired without asking the
// store.
bool worker_is_paired(Store& store, const Json& worker) {
  return worker.is_string() && get_record(store, kWorkersKind, worker.get_ref<const std::string&>()).has_value();
}

// Accepts 1 to 100 ASCII letters, digits, "-" and "_": "build-01" passes, "build.01" and the empty
// string do not.
bool valid_worker_id(const std::string& id) {
  if (id.empty() || id.size() > 100) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Json pair_worker(ServiceState& state, const Json& body) {
  const Json* id_field = json_find(body, "id");
  const Json* token_field = json_find(body, "token");
  // get<std::string>() would throw a JSON type error on a non-string; parse_admin_request has
  // already refused those, so it must run before this.
  const std::string id = id_field ? id_field->get<std::string>() : random_hex_id();
  const std::string token = token_field ? token_field->get<std::string>() : random_hex_id() + random_hex_id();
  if (!valid_worker_id(id) || token.size() < 32) throw Error("Invalid worker ID or pairing token");
  // Only the token's digest is stored; the answer is the one place it is shown.
  Json record = Json::object();
  record["id"] = id;
  record[std::string(kWorkerTokenDigestMember)] = worker_token_digest(token);
  state.store->with_lock([&](Connection& connection) {
    // The look and the insert share one transaction, so two requests for the same ID cannot both
    // find it free. The throw leaves before put_record, and the digest of the worker already
    // paired stays as it was.
    run_transaction(connection, [&](Connection& c) {
      if (record_stored(c, kWorkersKind, id)) throw Error("Worker ID is already paired");
      put_record(c, kWorkersKind, id, record);
    });
  });
  Json answer = Json::object();
  answer["id"] = id;
  answer["token"] = token;
  return answer;
}

boost::asio::awaitable<Json> enroll(std::shared_ptr<ServiceState> state, Json body) {
  Store& store = *state->store;
  const std::string name = requested_repo_name(body);
  const std::optional<Json> existing = get_record(store, kReposKind, name);
  // get_record gave nothing although a row is stored, so the record is unreadable. Going on would
  // treat the repository as new and overwrite that row.
  if (!existing && store.with_lock([&](Connection& c) { return record_stored(c, kReposKind, name); })) {
    throw Error("The stored record of " + name + " cannot be read; it is kept in the store for the operator");
  }
  if (existing && !json_true_field(body, "reenroll")) {
    throw Error(
        "Repository is already enrolled. Use tarv repo-config to change it, or --reenroll after changing the "
        "GitHub App installation.");
  }
  const std::string operator_login = json_str_field(state->config, "operator");
  if (operator_login.empty()) throw Error("Complete operator setup first");

  // The caller proves to be the operator and to administer the repository.
  const std::string github_token = json_str_field(body, "githubToken");
  // The login comes from GitHub's answer to the token, not from the body, so a caller cannot
  // simply state that they are the operator.
  Json user = co_await state->github->send_github_request("/user", github_token, "GET", std::nullopt);
  const Json* login = json_find(user, "login");
  if (login == nullptr || !login->is_string()) throw Error("Invalid GitHub login");
  if (!login_equal(login->get_ref<const std::string&>(), operator_login)) {
    throw Error("GitHub login does not match the Tarv operator");
  }
  Json repository = co_await state->github->send_github_request("/repos/" + name, github_token, "GET", std::nullopt);
  const Json& permissions = json_member(repository, "permissions");
  if (!json_true_field(permissions, "admin") && !json_true_field(permissions, "maintain")) {
    throw Error("Repository enrollment requires admin or maintain authority");
  }
  Json installation = co_await state->github->get_repo_installation(name);

  if (existing) {
    // A re-enrollment changes the installation only.
    co_return store.with_lock([&](Connection& connection) {
      // Read again under the lock, because the requests awaited above leave time for config-repo
      // to change the record. Writing back the copy from the start would undo that change; it
      // serves only when this read yields nothing. Worker, policy, authors and settings in the
      // body are ignored on this path.
      Json record = select_record(connection, kReposKind, name).value_or(*existing);
      json_set(record, "installation", json_member(installation, "id"));
      put_repo_record(connection, record);
      return record;
    });
  }

  const Json& worker_config = json_member(state->config, "worker");
  Json record = Json::object();
  record["name"] = name;
  record["installation"] = json_member(installation, "id");
  const Json* worker = json_find(body, "worker");
  // Fields the body leaves out get narrow defaults: the configured worker, the "selected" policy
  // and the operator as the one author. Requesters start as the operator whatever the body says;
  // config-repo can change them later.
  record["worker"] = worker ? *worker : Json(json_str_field(worker_config, "id"));
  const Json* policy = json_find(body, "policy");
  record["policy"] = policy ? *policy : Json("selected");
  const Json* authors = json_find(body, "authors");
  record["authors"] = authors ? *authors : Json::array({operator_login});
  record["requesters"] = Json::array({operator_login});
  const Json* settings = json_find(body, "settings");
  record["settings"] = settings ? *settings : Json::object();
  record["enrolledAt"] = state->clock();
  record["excluded"] = Json::array();

  if (!worker_is_paired(store, record["worker"])) throw Error("Pair the worker before enrolling repositories");
  // validate_login_lists passes an empty array, so emptiness is tested separately. The test also
  // covers the default list, whose operator login comes from the configuration and not from the
  // checked body.
  if (!validate_login_lists(record["authors"]) || record["authors"].empty()) throw Error("Invalid author policy");
  merge_review_settings(state->config, record);
  // The App must be able to act on the repository before it is enrolled.
  std::string token = co_await state->github->create_publish_token(record);
  std::vector<Json> open = co_await state->github->list_open_pull_requests(record, token);
  // Pull requests open at this moment form the backlog: with 4 and 9 open, excluded becomes [4,
  // 9], and admission skips both until an event or a manual request takes them off. The list is
  // filled before the record is stored, so no admission can read the record without it.
  for (const Json& pull_request : open) record["excluded"].push_back(json_member(pull_request, "number"));
  store.with_lock([&](Connection& connection) { put_repo_record(connection, record); });
  // Runs after the record is stored, since admission reads the repository from the store. The
  // answer below is the record as built here, without changes the catch-up may make to the stored
  // one.
  if (json_true_field(body, "includeBacklog")) co_await catch_up_repository(state, name, true);
  co_return record;
}

// Cancels the dispatched, unfinished jobs of the repository whose author the
// record's policy no longer allows.
boost::asio::awaitable<void> cancel_unauthorized_jobs(Store& store, Json record) {
  const std::string name = json_str_field(record, "name");
  // Under "everyone" no author can lose authorization, so there is nothing to cancel.
  if (json_str_field(record, "policy") == "everyone") co_return;
  const Json& authors = json_member(record, "authors");
  Json patch = Json::object();
  patch["state"] = job_state::kCancelled;
  patch["autoRecover"] = false;
  patch["reason"] = "PR author is no longer authorized";
  co_await for_each_unfinished_job(store, name, [&](const Json& job) {
    if (!job_in_repo(job, name)) return;
    const std::string author = json_str_field(job, "author");
    // A job that names no author cannot be judged against the list and is left alone.
    if (author.empty() || list_contains_login(authors, author)) return;
    if (!is_unfinished_job_state(json_str_field(job, "state"))) return;
    // The condition goes along with the patch because the job was read earlier and may have
    // finished since; a finished job must not turn into a cancelled one.
    patch_job_if(store, json_str_field(job, "id"), patch, job_is_unfinished);
  });
}

boost::asio::awaitable<Json> configure_repo(std::shared_ptr<ServiceState> state, Json body) {
  Store& store = *state->store;
  if (const Json* repo = json_find(body, "repo"); repo == nullptr || !repo->is_string()) {
    throw Error("Invalid repository");
  }
  Json record = get_enrolled_repo(store, json_str_field(body, "repo"));
  // Only these five fields can be changed here. Each value replaces the stored one whole: authors
  // ["a", "b"] with ["c"] in the body becomes ["c"]. Other body fields, such as installation or
  // excluded, have no effect.
  for (const char* field : {"policy", "authors", "requesters", "worker", "settings"}) {
    if (const Json* value = json_find(body, field)) json_set(record, field, *value);
  }
  // The merged record is checked, not just the body, so a request that changes only the authors
  // still fails when the stored worker is no longer paired. Empty lists pass here, unlike at
  // enrollment; with the "selected" policy an empty author list admits nobody.
  const std::string policy = json_str_field(record, "policy");
  const bool valid = (policy == "selected" || policy == "everyone") &&
                     validate_login_lists(json_member(record, "authors")) &&
                     validate_login_lists(json_member(record, "requesters")) &&
                     worker_is_paired(store, json_member(record, "worker"));
  if (!valid) throw Error("Invalid repository policy or worker");
  merge_review_settings(state->config, record);
  // Stored before the cancelling pass, so an admission that runs while the pass waits already
  // reads the new policy. In the other order it could queue a job under the old policy after the
  // pass had gone by.
  store.with_lock([&](Connection& connection) { put_repo_record(connection, record); });
  co_await cancel_unauthorized_jobs(store, record);
  co_return record;
}

// Like the two checks below, passes an absent field: whether a field is required is for the action
// to decide.
void require_string(const Json& body, std::string_view key) {
  const Json* value = json_find(body, key);
  if (value != nullptr && !value->is_string()) throw Error("Invalid " + std::string(key));
}

void require_logins(const Json& body, std::string_view key) {
  const Json* value = json_find(body, key);
  if (value != nullptr && !validate_login_lists(*value)) throw Error("Invalid " + std::string(key));
}

void require_boolean(const Json& body, std::string_view key) {
  const Json* value = json_find(body, key);
  if (value != nullptr && !value->is_boolean()) throw Error("Invalid " + std::string(key));
}

}  // namespace

bool validate_login_lists(const Json& value) {
  // Up to 39 letters, digits and hyphens, not starting with a hyphen, then an optional literal
  // "[bot]": "ci-helper[bot]" passes, "-ci" and "ci_helper" do not. The pattern is static, so it
  // is compiled once.
  static const RE2 kLogin(R"(^[A-Za-z0-9][A-Za-z0-9-]{0,38}(?:\[bot\])?$)");
  if (!value.is_array()) return false;
  for (const Json& entry : value) {
    if (!entry.is_string() || !RE2::FullMatch(entry.get_ref<const std::string&>(), kLogin)) return false;
  }
  return true;
}

void parse_admin_request(const Json& body) {
  // Comes first because the checks below look up members. Keys not named here, `number` among
  // them, are not examined.
  if (!body.is_object()) throw Error("Expected an object");
  for (const char* key : {"id", "token", "repo", "githubToken", "worker", "model", "effort"}) {
    require_string(body, key);
  }
  if (const Json* policy = json_find(body, "policy");
      policy != nullptr && !(policy->is_string() && (*policy == "selected" || *policy == "everyone"))) {
    throw Error("Invalid author policy");
  }
  require_logins(body, "authors");
  require_logins(body, "requesters");
  require_boolean(body, "includeBacklog");
  require_boolean(body, "reenroll");
  if (const Json* settings = json_find(body, "settings")) validate_repo_review_settings(*settings);
}

namespace {

// Expects both arguments in lower case. The second form, which creates an installation's token,
// carries no repository name, so it matches for any installation.
bool is_installation_path(const std::string& path, const std::string& repo_path) {
  return path == repo_path + "/installation" ||
         (path.starts_with("/app/installations/") && path.ends_with("/access_tokens"));
}

// GitHub answers 404 for what it will not show as well as for what is not
// there: the line below its words names the missing resource only when the
// 404 was about it, and the operator's step when the App's installation is.
std::string not_found_line(const ServiceState& state, std::string_view action, const Json& body,
                           const std::string& path) {
  const std::string repo = ascii_lower(json_str_field(body, "repo"));
  if (repo.empty()) return {};
  const std::string repo_path = "/repos/" + repo;
  // Both sides are lower-cased so that "Octo/Demo" in the body still matches a path with
  // "octo/demo".
  const std::string requested = ascii_lower(path);
  if (is_installation_path(requested, repo_path)) {
    const std::string slug = json_str_field(json_member(state.config, "app"), "slug");
    const std::string install =
        slug.empty() ? std::string("Install the App on it")
                     : fmt::format("Install the App at {}/apps/{}/installations/new", github_web_origin(), slug);
    // A failed enroll can simply be repeated. The other actions concern a repository that is
    // enrolled already, where a plain enroll is refused, hence --reenroll.
    const std::string again = action == "enroll" ? std::string("tarv enroll again")
                                                 : fmt::format("tarv enroll {} --reenroll", repo);
    return fmt::format("The GitHub App is not installed on {}. {} and run {}.", repo, install, again);
  }
  // Compared whole, not as a prefix: a 404 for something below the repository does not show that
  // the repository itself is missing.
  if (requested == repo_path) {
    return fmt::format("Repository {} does not exist or is not visible to your GitHub account.", repo);
  }
  if (json_find(body, "number") != nullptr) {
    const std::int64_t number = parse_pull_request_number(body);
    if (requested == fmt::format("{}/pulls/{}", repo_path, number)) {
      return fmt::format("Pull request {}#{} does not exist.", repo, number);
    }
  }
  return {};
}

}  // namespace

boost::asio::awaitable<Json> handle_admin_action(std::shared_ptr<ServiceState> state, std::string action,
                                                 Json body) {
  parse_admin_request(body);
  if (action == "pair") co_return pair_worker(*state, body);
  if (action == "config-repo") co_return co_await configure_repo(state, std::move(body));
  if (action != "enroll" && !is_queue_action(action)) throw Error("Unknown administrative action");
  // The action takes the body by move, so the handler below needs its own copy to name the
  // repository and number.
  const Json request = body;
  try {
    if (action == "enroll") co_return co_await enroll(state, std::move(body));
    co_return co_await handle_queue_action(state, action, std::move(body));
  } catch (const GitHubError& failure) {
    const std::string line =
        failure.status() == 404 ? not_found_line(*state, action, request, failure.path()) : std::string();
    // Without a line to add, the original exception goes on unchanged.
    if (line.empty()) throw;
    // Status, retry time and path are carried over, so code that decides by them sees the same
    // failure with a longer message.
    throw GitHubError(failure.message() + "\n" + line, failure.status(), failure.retry_after(), failure.path());
  }
}

}  // namespace tarv
