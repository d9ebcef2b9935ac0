// Reads of pull requests and of the App's installation on a repository.
#include "github/pull_requests.hpp"

#include <fmt/format.h>

#include "github/app_jwt.hpp"
#include "github/github_client.hpp"
#include "github/github_readers.hpp"

namespace tarv {

// Reads and checks the required members first and builds the result afterwards. get_pull_request
// and list_open_pull_requests both use it, so a single read and a listing give the same shape.
Json parse_pull_request(const Json& github) {
  expect_github_object(github);
  const Json& user = expect_github_object(json_member(github, "user"));
  const Json& head = expect_github_object(json_member(github, "head"));
  const Json& base = expect_github_object(json_member(github, "base"));
  const std::int64_t number = expect_github_integer(json_member(github, "number"));
  const std::string& state = expect_github_string(json_member(github, "state"));
  const bool draft = expect_github_boolean(github, "draft");
  const std::string& login = expect_github_string(json_member(user, "login"));
  const std::string& head_sha = expect_github_string(json_member(head, "sha"));
  const std::string& base_sha = expect_github_string(json_member(base, "sha"));
  const std::string& base_ref = expect_github_string(json_member(base, "ref"));

  Json pull = Json::object();
  pull["number"] = number;
  pull["state"] = state;
  pull["draft"] = draft;
  pull["user"] = Json{{"login", login}};
  pull["head"] = Json{{"sha", head_sha}};
  pull["base"] = Json{{"sha", base_sha}, {"ref", base_ref}};
  // These three are optional in type: a value that is not a text, such as null, is left out of the
  // result instead of failing the whole pull request.
  for (const char* key : {"title", "created_at", "updated_at"}) {
    const Json& value = json_member(github, key);
    if (value.is_string()) pull[key] = value;
  }
  // A null body is kept as null, so a reader can tell it from a body key that is absent or was
  // dropped for having another type.
  if (const Json* body = json_find(github, "body"); body != nullptr && (body->is_string() || body->is_null())) {
    pull["body"] = *body;
  }
  return pull;
}

GitHubApi::Task<Json> GitHubClient::get_pull_request(Json repo, std::int64_t number, std::string token) {
  const std::string path = fmt::format("{}/pulls/{}", repo_api_path(repo), number);
  co_return parse_pull_request(co_await send_github_request(path, std::move(token), "GET", std::nullopt));
}

// The query limits the listing to open pull requests; the state is still copied into each result.
GitHubApi::Task<std::vector<Json>> GitHubClient::list_open_pull_requests(Json repo, std::string token) {
  co_return co_await fetch_all_reduced(std::move(token), repo_api_path(repo) + "/pulls?state=open",
                                       parse_pull_request);
}

// Signs in as the App itself with a fresh JWT, not with an installation token: the id returned
// here is what such a token is requested with. The name is wrapped in Json because repo_api_path
// takes the repository in that form.
GitHubApi::Task<Json> GitHubClient::get_repo_installation(std::string full_name) {
  const std::string jwt = sign_app_jwt(app());
  const std::string path = repo_api_path(Json(full_name)) + "/installation";
  const Json answer = co_await send_github_request(path, jwt, "GET", std::nullopt);
  // The rest of GitHub's answer is dropped; callers get {id}.
  Json result = Json::object();
  result["id"] = expect_github_integer(json_member(answer, "id"));
  co_return result;
}

}  // namespace tarv
