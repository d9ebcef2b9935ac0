// The GitHub client as the rest of the program sees it: twelve asynchronous
// operations. GitHubClient is the real one; tests may put a stand-in behind
// the same interface. Every operation fails with tarv::Error; a request
// answered outside 200-299 carries a GitHubError in its chain.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

// The beginning of the body of every pull request's status comment.
inline constexpr std::string_view kStatusCommentMarker = "<!-- tarv-status:v1 -->";

// A repository argument is its full name "owner/repository" as a JSON string,
// or a repository record whose `name` holds it. A token is the bearer
// credential; an empty token sends none.
class GitHubApi {
 public:
  template <class T>
  using Task = boost::asio::awaitable<T>;

  virtual ~GitHubApi() = default;

  // One REST call: path (with an optional query) joined to the API origin.
  // The answer's JSON, null for 204.
  virtual Task<Json> send_github_request(std::string path, std::string token, std::string method,
                                         std::optional<Json> body) = 0;
  // Installation tokens for one repository record: the service's own
  // (contents read, pull requests and issues write) and a worker's read-only one.
  virtual Task<std::string> create_publish_token(Json repo) = 0;
  virtual Task<std::string> create_read_token(Json repo) = 0;
  // A PullRequest (see parse_pull_request).
  virtual Task<Json> get_pull_request(Json repo, std::int64_t number, std::string token) = 0;
  virtual Task<std::vector<Json>> list_open_pull_requests(Json repo, std::string token) = 0;
  // IssueComment {id, body, user} and PullReview {id, body, user, html_url}.
  virtual Task<std::vector<Json>> list_issue_comments(Json repo, std::uint64_t number, std::string token) = 0;
  virtual Task<std::vector<Json>> list_pull_reviews(Json repo, std::uint64_t number, std::string token) = 0;
  // The user id of the App's bot.
  virtual Task<std::int64_t> fetch_app_identity() = 0;
  // {"id": installation id} of the App on the repository.
  virtual Task<Json> get_repo_installation(std::string full_name) = 0;
  // Updates the pull request's status comment, or creates it; {"id": comment id}.
  virtual Task<Json> upsert_status_comment(Json repo, std::uint64_t number, std::string token, std::string body,
                                           std::int64_t bot_id, std::optional<std::uint64_t> comment_id) = 0;
  // Posts a COMMENT review; {"id", "html_url"}.
  virtual Task<Json> create_review(Json repo, std::uint64_t number, std::string token, std::string body,
                                   std::string commit_id, Json comments) = 0;
  // Asks GitHub to send again recent failed webhook deliveries whose event
  // never arrived.
  virtual Task<void> redeliver_failed_deliveries() = 0;
};

// The client of the App block `app` (the configuration's `app` object; none
// while no App is connected) on GitHub's API origin. Fails only with "TLS
// client initialization".
std::shared_ptr<GitHubApi> new_github_client(std::optional<Json> app);

}  // namespace tarv
