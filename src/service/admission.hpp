// Repository policy and the admission of a pull request: whose pull requests
// are reviewed, who may ask for a review, the backlog left out at enrollment,
// and the enqueue that follows when everything allows it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

class GitHubApi;
struct ServiceState;

// Logins compare ASCII case-insensitively: same length, equal once A-Z are
// folded to a-z.
bool login_equal(std::string_view a, std::string_view b);

// True when `list` is an array holding a string equal to the login.
bool list_contains_login(const Json& list, std::string_view login);

// The record's `requesters` when it has that member (whatever its value), else
// its `authors`, else null.
Json allowed_requesters(const Json& repo);

// Open, not a draft, and written by an allowed author (any policy other than
// "everyone" selects by `authors`).
bool pull_request_eligible(const Json& repo, const Json& pull_request);

// Why the pull request is refused: "PR is closed", "PR is a draft", "PR author
// is not authorized" or "PR is not eligible". `pull_request` may be null.
std::string ineligibility_reason(const Json& repo, const Json* pull_request);

// The pull request as GitHub has it now, with the publish token made to read it.
boost::asio::awaitable<std::pair<Json, std::string>> fetch_current_pull_request(GitHubApi& github, Json repo,
                                                                                std::int64_t number);

// Reads the pull request, applies the repository's policy and enqueues it.
// Gives the pull request's job, or {"skipped": reason} for a refusal.
boost::asio::awaitable<Json> admit_pr_request(std::shared_ptr<ServiceState> state, Json repo, Json request,
                                              std::int64_t number);

// admit_pr_request once the pull request has been read from GitHub.
Json admit_fetched_pull_request(ServiceState& state, const Json& repo, const Json& request, std::int64_t number,
                                const Json& pull_request);

// The enqueue without a request, under the store's lock.
Json locked_upsert_pr_job(ServiceState& state, const Json& repo, const Json& pull_request);

}  // namespace tarv
