// Reviews of a pull request: listing them and posting one.
#include <fmt/format.h>

#include "github/github_client.hpp"
#include "github/github_readers.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

// PullReview {id, body, user, html_url}.
Json reduce_pull_review(const Json& item) {
  expect_github_object(item);
  const Json* body = json_find(item, "body");
  // An absent body key is an error here, unlike in a conversation comment, where it reads as
  // empty. A null body is accepted and becomes an empty text below.
  if (body == nullptr) throw Error("Unexpected GitHub string");
  // Checked apart so that a missing key gives this message; a present value is left to
  // read_github_user.
  if (json_find(item, "user") == nullptr) throw Error("Unexpected GitHub object");
  Json review = Json::object();
  review["id"] = expect_github_integer(json_member(item, "id"));
  review["body"] = body->is_null() ? std::string() : expect_github_string(*body);
  review["user"] = read_github_user(json_member(item, "user"));
  review["html_url"] = expect_github_string(json_member(item, "html_url"));
  return review;
}

}  // namespace

GitHubApi::Task<std::vector<Json>> GitHubClient::list_pull_reviews(Json repo, std::uint64_t number,
                                                                   std::string token) {
  co_return co_await fetch_all_reduced(
      std::move(token), fmt::format("{}/pulls/{}/reviews", repo_api_path(repo), number), reduce_pull_review);
}

// Posts the body and the inline comments in one request and returns {id, html_url} of the new
// review.
GitHubApi::Task<Json> GitHubClient::create_review(Json repo, std::uint64_t number, std::string token,
                                                  std::string body, std::string commit_id, Json comments) {
  const std::string path = fmt::format("{}/pulls/{}/reviews", repo_api_path(repo), number);
  Json request = Json::object();
  // Ties the review to one commit, so the inline comments refer to that commit's diff even if the
  // branch has moved on.
  request["commit_id"] = std::move(commit_id);
  request["event"] = "COMMENT";  // advisory: never approves or requests changes
  request["body"] = std::move(body);
  // Null stands for no inline comments and is sent as an empty list.
  request["comments"] = comments.is_null() ? Json::array() : std::move(comments);
  const Json answer = co_await send_github_request(path, std::move(token), "POST", std::move(request));
  Json result = Json::object();
  // These checks run after the POST was answered, so a throw here does not mean that no review was
  // written.
  result["id"] = expect_github_integer(json_member(answer, "id"));
  result["html_url"] = expect_github_string(json_member(answer, "html_url"));
  co_return result;
}

}  // namespace tarv
