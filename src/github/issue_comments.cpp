// The pull request's conversation: listing its comments and keeping the one
// status comment current.
#include <fmt/format.h>

#include "github/github_client.hpp"
#include "github/github_error.hpp"
#include "github/github_readers.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

// IssueComment {id, body, user}.
Json reduce_issue_comment(const Json& item) {
  expect_github_object(item);
  // A missing user key fails here; a key that is present goes to read_github_user, whatever its
  // value.
  if (json_find(item, "user") == nullptr) throw Error("Unexpected GitHub object");
  Json comment = Json::object();
  comment["id"] = expect_github_integer(json_member(item, "id"));
  const Json* body = json_find(item, "body");
  // An absent body becomes an empty text, while a present one must pass expect_github_string.
  // is_status_comment_of reads the body as a text without checking.
  comment["body"] = body == nullptr ? std::string() : expect_github_string(*body);
  comment["user"] = read_github_user(json_member(item, "user"));
  return comment;
}

// Expects a comment made by reduce_issue_comment. Author and marker must both match, and the
// marker must open the body, so a person's comment that quotes it is not overwritten.
bool is_status_comment_of(const Json& comment, std::int64_t bot_id) {
  const Json& user = comment["user"];
  if (!user.is_object() || user["id"].get<std::int64_t>() != bot_id) return false;
  return comment["body"].get_ref<const std::string&>().starts_with(kStatusCommentMarker);
}

}  // namespace

GitHubApi::Task<std::vector<Json>> GitHubClient::list_issue_comments(Json repo, std::uint64_t number,
                                                                     std::string token) {
  co_return co_await fetch_all_reduced(
      std::move(token), fmt::format("{}/issues/{}/comments", repo_api_path(repo), number), reduce_issue_comment);
}

// Edits the status comment when its id is given or found, otherwise posts a new one. Either way
// the result is {id}, which can be passed back as comment_id next time.
GitHubApi::Task<Json> GitHubClient::upsert_status_comment(Json repo, std::uint64_t number, std::string token,
                                                          std::string body, std::int64_t bot_id,
                                                          std::optional<std::uint64_t> comment_id) {
  const std::string repo_path = repo_api_path(repo);
  std::optional<std::uint64_t> target;
  // An id of 0 counts as no id and leads to the search.
  if (comment_id && *comment_id != 0) {
    target = comment_id;  // trusted without a search
  } else {
    for (const auto& comment : co_await list_issue_comments(repo, number, token)) {
      if (!is_status_comment_of(comment, bot_id)) continue;
      const std::int64_t id = comment["id"].get<std::int64_t>();
      // The first match ends the search. If its id were negative, target would stay empty and a
      // new comment would be posted.
      if (id >= 0) target = static_cast<std::uint64_t>(id);
      break;
    }
  }
  Json request = Json::object();
  request["body"] = body;
  if (target) {
    try {
      const Json answer = co_await send_github_request(fmt::format("{}/issues/comments/{}", repo_path, *target),
                                                       token, "PATCH", request);
      co_return Json{{"id", expect_github_integer(json_member(answer, "id"))}};
    } catch (const GitHubError& e) {
      // 404: the comment was deleted on GitHub; a new one is written below.
      if (e.status() != 404) throw;
    }
  }
  // Reached when there is no target or after a 404. The call stands after the try block because
  // C++ does not allow co_await inside a catch handler.
  const Json answer =
      co_await send_github_request(fmt::format("{}/issues/{}/comments", repo_path, number), token, "POST", request);
  co_return Json{{"id", expect_github_integer(json_member(answer, "id"))}};
}

}  // namespace tarv
