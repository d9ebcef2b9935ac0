// The real GitHub client and the request helpers beneath its operations.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "github/github_api.hpp"
#include "http/http_client.hpp"

namespace tarv {

inline constexpr std::chrono::seconds kGitHubRequestTimeout{30};
inline constexpr std::size_t kGitHubMaxRedirectChain = 10;
inline constexpr int kGitHubPageSize = 100;
inline constexpr int kGitHubMaxPages = 1000;

struct GitHubResponse {
  Json body;  // null for 204
  http::Headers headers;
};

class GitHubClient final : public GitHubApi {
 public:
  explicit GitHubClient(std::optional<Json> app);

  Task<Json> send_github_request(std::string path, std::string token, std::string method,
                                 std::optional<Json> body) override;
  Task<std::string> create_publish_token(Json repo) override;
  Task<std::string> create_read_token(Json repo) override;
  Task<Json> get_pull_request(Json repo, std::int64_t number, std::string token) override;
  Task<std::vector<Json>> list_open_pull_requests(Json repo, std::string token) override;
  Task<std::vector<Json>> list_issue_comments(Json repo, std::uint64_t number, std::string token) override;
  Task<std::vector<Json>> list_pull_reviews(Json repo, std::uint64_t number, std::string token) override;
  Task<std::int64_t> fetch_app_identity() override;
  Task<Json> get_repo_installation(std::string full_name) override;
  Task<Json> upsert_status_comment(Json repo, std::uint64_t number, std::string token, std::string body,
                                   std::int64_t bot_id, std::optional<std::uint64_t> comment_id) override;
  Task<Json> create_review(Json repo, std::uint64_t number, std::string token, std::string body,
                           std::string commit_id, Json comments) override;
  Task<void> redeliver_failed_deliveries() override;

  // The request sender that also hands back the answer's headers.
  Task<GitHubResponse> send_github_request_with_headers(std::string path, std::string token, std::string method,
                                                        std::optional<Json> body);
  // Every item of a paged GET ("per_page=100&page=n" appended), in order.
  Task<std::vector<Json>> fetch_all_pages(std::string token, std::string path);
  // The same with each item reduced; the first item that fails fails all.
  Task<std::vector<Json>> fetch_all_reduced(std::string token, std::string path, Json (*reduce)(const Json&));
  // An installation token for the record with the given permission set.
  Task<std::string> create_installation_token(Json repo, Json permissions);

  // The API origin without trailing "/" (fails when its override was refused).
  const std::string& base() const;
  // The App block; fails with "Complete GitHub App setup first" when none.
  const Json& app() const;

 private:
  std::string base_;
  std::exception_ptr base_error_;
  std::optional<Json> app_;
  std::shared_ptr<const http::Client> http_;
};

// Same origin as the chain's first address, no user information, at most
// kGitHubMaxRedirectChain addresses requested so far.
bool github_redirect_policy(const http::Url& target, const std::vector<http::Url>& chain);

// The permission sets of the two installation tokens.
Json publish_token_permissions();
Json read_token_permissions();

// "/repos/" and the lower-cased full name of a repository argument.
std::string repo_api_path(const Json& repo);

// Percent-encodes all but ASCII letters, digits and -_.!~*'() (uppercase hex).
std::string encode_path_segment(std::string_view text);

}  // namespace tarv
