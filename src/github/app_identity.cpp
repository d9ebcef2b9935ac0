// The GitHub user behind the App's bot, known by its numeric id.
#include "github/app_jwt.hpp"
#include "github/github_client.hpp"
#include "github/github_readers.hpp"

namespace tarv {

GitHubApi::Task<std::int64_t> GitHubClient::fetch_app_identity() {
  const std::string jwt = sign_app_jwt(app());
  const Json app_object = co_await send_github_request("/app", jwt, "GET", std::nullopt);
  const std::string login = expect_github_string(json_member(app_object, "slug")) + "[bot]";
  const Json user = co_await send_github_request("/users/" + encode_path_segment(login), "", "GET", std::nullopt);
  co_return expect_github_integer(json_member(user, "id"));
}

}  // namespace tarv
