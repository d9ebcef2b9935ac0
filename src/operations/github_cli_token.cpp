/*
 * Takes the gh tool through a fixed sequence: it must run at all, be signed in to the host of the
 * GitHub web origin, name its user and hand over a token. The first two steps judge success by
 * whether run_tool_command throws, the last two by what it prints. A failed sign-in check leads to
 * a login or an error, depending on interactive, and the result is built only once both login and
 * token are present.
 */
#include "operations/github_cli_token.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "github/origins.hpp"
#include "http/url.hpp"
#include "operations/tool_command.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {

constexpr const char* kGitHubCliDownloadPage = "https://cli.github.com/";

}  // namespace

boost::asio::awaitable<Json> read_github_cli_token(bool interactive) {
  const std::string host = http::parse_url(github_web_origin()).authority();
  bool installed = true;
  std::exception_ptr missing;
  try {
    const std::vector<std::string> args = {"--version"};
    co_await run_tool_command("gh", args, false);
  } catch (...) {
    installed = false;
    missing = std::current_exception();
  }
  if (!installed) {
    // The original failure is attached as the cause, so the report also shows why gh could not be
    // run, which helps when it is installed but broken.
    throw Error(fmt::format("Install GitHub CLI from {}, then rerun tarv setup.", kGitHubCliDownloadPage), missing);
  }

  bool signed_in = true;
  try {
    const std::vector<std::string> args = {"auth", "status", "--hostname", host};
    co_await run_tool_command("gh", args, false);
  } catch (const Error&) {
    signed_in = false;  // the reason is dropped: the next step is the same
  }
  if (!signed_in) {
    if (!interactive) throw Error(fmt::format("Run gh auth login --hostname {} --web first.", host));
    const std::vector<std::string> args = {"auth", "login", "--hostname", host, "--web", "--git-protocol", "https"};
    co_await run_tool_command("gh", args, true);
  }

  const std::vector<std::string> user_args = {"api", "user"};
  const Json user = parse_json(co_await run_tool_command("gh", user_args, false));
  const Json* login = json_find(user, "login");
  if (login == nullptr || !login->is_string() || login->get<std::string>().empty()) {
    throw Error("Invalid GitHub login");
  }
  const std::vector<std::string> token_args = {"auth", "token", "--hostname", host};
  const std::string output = co_await run_tool_command("gh", token_args, false);
  // Command output usually ends in a newline, which must not become part of the token. Trimming
  // before the test also makes a blank line count as an empty token.
  const std::string token(trim_white_space(output));
  if (token.empty()) throw Error("GitHub CLI returned an empty authentication token");
  Json identity = Json::object();
  identity["login"] = *login;
  identity["token"] = token;
  co_return identity;
}

}  // namespace tarv
