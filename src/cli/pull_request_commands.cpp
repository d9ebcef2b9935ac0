// review, pause, resume and restart: one administrative request each, whose
// action word is the command's own name.
#include "cli/command_handlers.hpp"
#include "operations/admin_client.hpp"
#include "output/command_text.hpp"
#include "util/repo_path.hpp"

namespace tarv {

boost::asio::awaitable<void> send_pull_request_action(std::string_view name, const std::string& repo,
                                                      std::uint64_t number, const std::optional<std::string>& model,
                                                      const std::optional<std::string>& effort,
                                                      const CommandContext& context) {
  Json body = Json::object();
  body["repo"] = parse_repo_full_name(repo);
  body["number"] = number;
  if (model) body["model"] = *model;
  if (effort) body["effort"] = *effort;
  Json answer = co_await call_admin_api(context.config, name, body);
  // The text names the pull request; JSON shows the answer as received.
  if (!context.json() && answer.is_object()) {
    json_set(answer, "repo", body["repo"]);
    json_set(answer, "number", body["number"]);
  }
  print_command_result(context.json(), name, answer);
}

}  // namespace tarv
