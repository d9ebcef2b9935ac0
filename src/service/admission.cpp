/*
 * Decides whether a pull request may become a job, and stores the job when it may.
 * admit_pr_request fetches the pull request from GitHub and passes it to
 * admit_fetched_pull_request, which rereads the repository record and checks requester,
 * eligibility and backlog in that order. A refusal is an answer with a "skipped" text, not an
 * exception, and only failed eligibility also cancels the pull request's unfinished jobs. The
 * login helpers are the shared rule for comparing names, while locked_upsert_pr_job goes straight
 * to the store without these checks.
 */
#include "service/admission.hpp"

#include "github/github_api.hpp"
#include "service/records.hpp"
#include "service/service_state.hpp"
#include "store/job_lease.hpp"
#include "store/job_reads.hpp"
#include "store/job_upsert.hpp"
#include "store/store.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"

namespace tarv {

namespace {

std::string author_login(const Json& pull_request) {
  const Json* user = json_find(pull_request, "user");
  return user ? json_str_field(*user, "login") : std::string();
}

// A missing, malformed or empty author list allows nobody.
bool author_allowed(const Json& repo, const Json& pull_request) {
  const Json* authors = json_find(repo, "authors");
  return authors != nullptr && authors->is_array() && !authors->empty() &&
         list_contains_login(*authors, author_login(pull_request));
}

// Cancels every unfinished job of the pull request with the reason.
void cancel_unfinished_jobs(Store& store, const std::string& name, std::int64_t number,
                            const std::string& reason) {
  Json patch = Json::object();
  patch["state"] = job_state::kCancelled;
  patch["reason"] = reason;
  // The pull request's unfinished jobs only, through their index.
  const std::vector<StoredJob> jobs = store.with_lock([&](Connection& connection) {
    return select_unfinished_jobs_of_key(connection, job_key(name, static_cast<std::uint64_t>(number)));
  });
  // The lock was held only to collect the list; update_job is given the store, not the connection.
  // The loop compares repository, number and state from each job's own record before cancelling
  // it.
  for (const StoredJob& stored : jobs) {
    const Json& job = stored.value;
    const Json* repo = json_find(job, "repo");
    const bool same_repo = repo != nullptr && repo->is_string() ? *repo == name : name.empty();
    if (!same_repo || json_i64_field(job, "number") != number) continue;
    if (!is_unfinished_job_state(json_str_field(job, "state"))) continue;
    update_job(store, json_str_field(job, "id"), patch, std::nullopt);
  }
}

}  // namespace

bool login_equal(std::string_view a, std::string_view b) {
  // ASCII lower-casing keeps the length, so a difference in size settles the answer before either
  // string is copied.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool list_contains_login(const Json& list, std::string_view login) {
  if (!list.is_array()) return false;
  for (const Json& entry : list) {
    if (entry.is_string() && login_equal(entry.get_ref<const std::string&>(), login)) return true;
  }
  return false;
}

Json allowed_requesters(const Json& repo) {
  // A requesters list that is present decides alone, even when empty: requesters [] with authors
  // ["a"] allows nobody. Authors stand in only when there is no such field.
  if (const Json* requesters = json_find(repo, "requesters")) return *requesters;
  if (const Json* authors = json_find(repo, "authors")) return *authors;
  // Null is not an array, so list_contains_login refuses every login.
  return nullptr;
}

bool pull_request_eligible(const Json& repo, const Json& pull_request) {
  const Json* state = json_find(pull_request, "state");
  if (state == nullptr || !state->is_string() || *state != "open") return false;
  if (json_true_field(pull_request, "draft")) return false;
  const Json* policy = json_find(repo, "policy");
  // "everyone" waives only the author check; closed pull requests and drafts were refused above. A
  // missing or different policy falls through to the author list.
  if (policy != nullptr && policy->is_string() && *policy == "everyone") return true;
  return author_allowed(repo, pull_request);
}

// Repeats the tests of pull_request_eligible in the same order, so a change to one belongs in
// both. The first match wins: a draft by an unlisted author gives "PR is a draft". A null pull
// request counts as closed.
std::string ineligibility_reason(const Json& repo, const Json* pull_request) {
  if (pull_request == nullptr) return "PR is closed";
  const Json* state = json_find(*pull_request, "state");
  if (state == nullptr || !state->is_string() || *state != "open") return "PR is closed";
  if (json_true_field(*pull_request, "draft")) return "PR is a draft";
  const Json* policy = json_find(repo, "policy");
  if (policy != nullptr && policy->is_string() && *policy == "everyone") return "PR is not eligible";
  if (!author_allowed(repo, *pull_request)) return "PR author is not authorized";
  return "PR is not eligible";
}

boost::asio::awaitable<std::pair<Json, std::string>> fetch_current_pull_request(GitHubApi& github, Json repo,
                                                                                std::int64_t number) {
  std::string token = co_await github.create_publish_token(repo);
  // repo is moved only here, at its last use, because creating the token needed it first. The
  // token is returned as well, so a caller can go on using it.
  Json pull_request = co_await github.get_pull_request(std::move(repo), number, token);
  co_return std::make_pair(std::move(pull_request), std::move(token));
}

boost::asio::awaitable<Json> admit_pr_request(std::shared_ptr<ServiceState> state, Json repo, Json request,
                                              std::int64_t number) {
  if (number < 1) throw Error("Invalid pull request number");
  Json pull_request = (co_await fetch_current_pull_request(*state->github, repo, number)).first;
  co_return admit_fetched_pull_request(*state, repo, request, number, pull_request);
}

Json admit_fetched_pull_request(ServiceState& state, const Json& repo, const Json& request, std::int64_t number,
                                const Json& pull_request) {
  // Nothing below waits: the fresh record holds until the enqueue.
  Store& store = *state.store;
  // The caller's record may date from before the GitHub request, and the policy or lists may have
  // changed since. All decisions below use this copy; repo supplies just the name.
  Json fresh = get_enrolled_repo(store, json_str_field(repo, "name"));
  const std::string name = json_str_field(fresh, "name");

  const Json* requester = json_find(request, "requester");
  // A request that names no requester skips this check. A refused requester cancels nothing, since
  // the pull request itself may still be eligible.
  if (requester != nullptr && requester->is_string() && !requester->get_ref<const std::string&>().empty() &&
      !list_contains_login(allowed_requesters(fresh), requester->get_ref<const std::string&>())) {
    return Json{{"skipped", "Requester is no longer authorized"}};
  }

  if (!pull_request_eligible(fresh, pull_request)) {
    // The cancelled jobs keep the precise reason, while the answer gives only the general one.
    cancel_unfinished_jobs(store, name, number, ineligibility_reason(fresh, &pull_request));
    return Json{{"skipped", "PR is not eligible"}};
  }

  const Json* excluded = json_find(fresh, "excluded");
  if (json_true_field(request, "event") || json_true_field(request, "manual")) {
    // The pull request leaves the backlog for good.
    Json kept = Json::array();
    if (excluded != nullptr && excluded->is_array()) {
      for (const Json& entry : *excluded) {
        // With excluded [4, 9] and number 9, kept becomes [4]. Entries that are not integers are
        // carried over untouched.
        if (!(entry.is_number_integer() && json_equal(entry, Json(number)))) kept.push_back(entry);
      }
    }
    // Storing the same record again would change nothing but cost a commit.
    const bool unchanged = excluded != nullptr && json_equal(*excluded, kept);
    // A record without the list does not count as unchanged, so it gets an empty one stored.
    if (!unchanged) {
      json_set(fresh, "excluded", std::move(kept));
      store.with_lock([&](Connection& connection) { put_repo_record(connection, fresh); });
    }
  } else if (excluded != nullptr && excluded->is_array()) {
    // A request that is neither an event nor manual respects the backlog and leaves the list as it
    // is.
    for (const Json& entry : *excluded) {
      if (json_equal(entry, Json(number))) return Json{{"skipped", "Initial backlog excluded"}};
    }
  }

  return store.with_lock(
      [&](Connection& connection) { return upsert_pr_job(connection, fresh, pull_request, request); });
}

// Checks neither eligibility nor backlog, so the caller must have settled both. The empty request
// carries no requester, event or manual mark.
Json locked_upsert_pr_job(ServiceState& state, const Json& repo, const Json& pull_request) {
  return state.store->with_lock(
      [&](Connection& connection) { return upsert_pr_job(connection, repo, pull_request, Json::object()); });
}

}  // namespace tarv
