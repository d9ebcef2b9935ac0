// Installation access tokens of the App for one repository, with a fixed
// permission set per use.
#include <fmt/format.h>

#include "github/app_jwt.hpp"
#include "github/github_client.hpp"
#include "github/github_readers.hpp"
#include "util/error.hpp"
#include "util/repo_path.hpp"

namespace tarv {
namespace {

// The id goes into a request path, so only digits pass. 42 and "42" both give "42"; -5 fails on
// its sign, 42.0 is not an integer type, and an empty string is refused explicitly because all_of
// accepts an empty range.
std::string installation_id_text(const Json& record) {
  const Json& value = json_member(record, "installation");
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number_integer()) {
    text = value.dump();
  } else {
    throw Error("Invalid GitHub installation identifier");
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw Error("Invalid GitHub installation identifier");
  }
  return text;
}

}  // namespace

// The doubled braces make a JSON object from key and value pairs.
Json publish_token_permissions() {
  return Json{{"contents", "read"}, {"pull_requests", "write"}, {"issues", "write"}, {"metadata", "read"}};
}

// Grants no write access, unlike the publishing set.
Json read_token_permissions() { return Json{{"contents", "read"}, {"metadata", "read"}}; }

// Signs first, so a missing App block or a bad key is reported before any fault in the repository
// record. The App's token only authorises this exchange; the caller receives the installation
// token from the answer.
GitHubApi::Task<std::string> GitHubClient::create_installation_token(Json repo, Json permissions) {
  const std::string jwt = sign_app_jwt(app());
  const std::string& name = expect_github_string(json_member(repo, "name"));
  // The parsed result is dropped, so the request below uses the record's own spelling of the name,
  // not the lower-cased one.
  parse_repo_full_name(name);
  const std::string installation = installation_id_text(repo);
  Json body = Json::object();
  // GitHub expects names without the owner, since the installation already belongs to one:
  // "owner/tools" is sent as ["tools"]. Naming one repository confines the token to it.
  body["repositories"] = Json::array({name.substr(name.find('/') + 1)});
  body["permissions"] = std::move(permissions);
  const Json answer = co_await send_github_request(fmt::format("/app/installations/{}/access_tokens", installation),
                                                   jwt, "POST", std::move(body));
  // An answer that is not an object, or whose token is missing or not a string, fails here instead
  // of yielding an empty token, which would later send requests without credentials.
  co_return expect_github_string(json_member(expect_github_object(answer), "token"));
}

// The record is passed by value and moved on, so the coroutine does not depend on the caller's
// copy while it is suspended.
GitHubApi::Task<std::string> GitHubClient::create_publish_token(Json repo) {
  co_return co_await create_installation_token(std::move(repo), publish_token_permissions());
}

GitHubApi::Task<std::string> GitHubClient::create_read_token(Json repo) {
  co_return co_await create_installation_token(std::move(repo), read_token_permissions());
}

}  // namespace tarv
