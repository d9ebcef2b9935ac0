/*
 * Creates a GitHub App in two halves, one in the terminal and one in the browser. The operator's
 * answers are validated and saved, then put with the manifest and two random tokens into a state
 * object that the setup web server's handler uses by reference. The coroutine then waits for the
 * first of four events: the callback's outcome, the time limit, the end of the server or an
 * interrupt. The server is stopped before that event is acted on, and the caller's configuration
 * receives the new App only on success.
 */
#include "setup/app_registration.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/sleep.hpp"
#include "async/task.hpp"
#include "config/config_file.hpp"
#include "github/origins.hpp"
#include "setup/setup_pages.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/unicode.hpp"

namespace tarv {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Exactly 64 lowercase hex digits, the form expected of two joined `random_hex_id` values. Such a
// token can go into a URL without escaping.
bool valid_state_token(const std::string& token) {
  if (token.size() != 64) return false;
  for (const char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Accepts 1 to 39 ASCII letters, digits and hyphens, with no hyphen at either end: `my-org`
// passes, `-org` does not. The login becomes part of a URL path unescaped, so a slash or a space
// must not get through.
bool valid_organization(const Json& login) {
  if (!login.is_string()) return false;
  const std::string& text = login.get_ref<const std::string&>();
  if (text.empty() || text.size() > 39 || text.front() == '-' || text.back() == '-') return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string default_app_name(const Json& config) {
  const std::string id = json_str_field(json_member(config, "worker"), "id");
  std::size_t end = 0;
  // Counts up to six Unicode characters, not bytes, so the cut cannot split a multi-byte
  // character. A shorter id is used whole.
  for (int taken = 0; taken < 6 && end < id.size(); ++taken) next_scalar(id, end);
  return "Tarv " + json_str_field(config, "operator") + " " + id.substr(0, end);
}

// Waits that race one another: each returns instead of throwing, so the race
// always ends with the first event.
asio::awaitable<void> reported(SetupServerState& state) {
  // With the `||` operator an operand that throws does not win the race, so the exception is
  // dropped here and the outcome is read from the state afterwards.
  try {
    co_await state.reported.wait();
  } catch (const std::exception&) {
  }
}

// The task's error is not lost by the catch: it stays readable through `task.error()`, from which
// `task_end_text` takes its message.
asio::awaitable<void> ended(const Task& task) {
  try {
    co_await task.join();
  } catch (const std::exception&) {
  }
}

std::string task_end_text(const Task& task) {
  if (!task.error()) return "the server ended";
  try {
    std::rethrow_exception(task.error());
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

// Both the webhook and the redirect address are built from `publicUrl`. Any visibility other than
// `private`, including a missing one, makes the App public.
Json build_app_manifest(const Json& config, const std::string& app_name) {
  const std::string public_url = json_str_field(config, "publicUrl");
  const Json& registration = json_member(config, "appRegistration");
  return Json{{"name", app_name},
              {"url", public_url},
              {"hook_attributes", {{"url", public_url + "/webhooks/github"}, {"active", true}}},
              {"redirect_url", public_url + "/setup/callback"},
              {"public", json_str_field(registration, "visibility") != "private"},
              {"default_permissions",
               {{"contents", "read"}, {"metadata", "read"}, {"pull_requests", "write"}, {"issues", "write"}}},
              {"default_events", {"pull_request", "push", "issue_comment"}}};
}

std::string app_registration_url(const Json& registration, const std::string& state_token) {
  // Both values are checked before they are joined into the URL. A personal registration ignores
  // `organization`; an owner type that is neither of the two known ones ends in the organization
  // error.
  if (!valid_state_token(state_token)) throw Error("Invalid registration state");
  const Json& owner = json_member(registration, "ownerType");
  if (owner == "personal") return github_web_origin() + "/settings/apps/new?state=" + state_token;
  const Json& organization = json_member(registration, "organization");
  if (owner != "organization" || !valid_organization(organization)) throw Error("Invalid GitHub organization name");
  return github_web_origin() + "/organizations/" + organization.get<std::string>() +
         "/settings/apps/new?state=" + state_token;
}

asio::awaitable<void> register_app_via_manifest(const std::filesystem::path& home, Json& config,
                                                AppRegistrationOptions options) {
  const PromptStreams& io = options.streams;
  // Two independent tokens: one travels to GitHub in the registration link, the other forms the
  // path of the setup page, so neither reveals the other.
  const std::string state_token = random_hex_id() + random_hex_id();
  const std::string page_token = random_hex_id() + random_hex_id();

  // Answers saved by an earlier run become the defaults of the prompts; without them the defaults
  // are a personal, public App.
  Json current = json_member(config, "appRegistration");
  if (!current.is_object()) current = Json{{"ownerType", "personal"}, {"visibility", "public"}};
  // Named before the co_await: g++ 12 destroys a temporary built inside one twice.
  std::vector<PromptChoice> owners = {{"personal", "Your GitHub account"},
                                      {"organization", "A GitHub organization you administer"}};
  std::vector<PromptChoice> visibilities = {{"public", "Personal and organization accounts"},
                                            {"private", "Only the app owner's account"}};
  const std::string owner = co_await prompt_choice("Who should own the GitHub App?",
                                                   json_str_field(current, "ownerType"), std::move(owners), io);
  std::string organization;
  if (owner == "organization") {
    organization = co_await read_prompt_line("GitHub organization login", json_str_field(current, "organization"), io);
  }
  print_to_terminal(io,
                    "\nThis does not change repository visibility or create a Marketplace listing.\n"
                    "Tarv reviews only repositories you enroll.\n");
  const std::string visibility = co_await prompt_choice(
      "Where can this app be installed?", json_str_field(current, "visibility"), std::move(visibilities), io);
  Json registration = {{"ownerType", owner}, {"visibility", visibility}};
  if (owner == "organization") registration["organization"] = organization;
  // Built before the configuration is touched, so an invalid organization name throws with nothing
  // saved.
  const std::string registration_url = app_registration_url(registration, state_token);
  config["appRegistration"] = std::move(registration);
  // Saved before the name is asked and the browser step starts, so a run that fails later still
  // leaves these choices as the next run's defaults.
  save_config(home, config);

  const std::string name = co_await read_prompt_line("GitHub App name", default_app_name(config), io);
  // Declared before the server and its task, and so destroyed after them, because the page handler
  // holds a reference to this object.
  auto state = std::make_unique<SetupServerState>();
  state->home = home;
  state->state_token = state_token;
  state->page_path = "/setup/" + page_token;
  state->registration_url = registration_url;
  state->manifest = build_app_manifest(config, name);
  state->config = config;
  http::ClientOptions client_options;
  client_options.timeout = std::chrono::seconds(30);
  state->client = std::make_shared<http::Client>(std::move(client_options));
  state->conversion_base = github_api_origin() + "/app-manifests/";
  state->web_origin = github_web_origin();

  const Json& port = json_member(config, "port");
  // The range is checked before the value is narrowed to 16 bits, where 65536 would turn into 0.
  // Port 0 itself is accepted.
  if (!port.is_number_integer() || port.get<std::int64_t>() < 0 || port.get<std::int64_t>() > 65535 ||
      (port.is_number_unsigned() && port.get<std::uint64_t>() > 65535)) {
    throw Error("Invalid setup port");
  }
  const auto executor = co_await asio::this_coro::executor;
  auto server = HttpServer::listen(executor, json_str_field(config, "bind"), port.get<std::uint16_t>());
  SetupServerState& shared = *state;
  Task serving(executor, server->serve([&shared](const HttpRequestHead& head, HttpBodyReader&) {
    return handle_setup_page(shared, head);
  }));
  // The link is printed after the listener is open, so the operator can follow it at once.
  print_to_terminal(io, "\nOpen this link in your browser to connect GitHub:\n  " +
                            json_str_field(config, "publicUrl") + state->page_path +
                            "\n\nWaiting for GitHub. Keep this terminal open.\n");

  // The first operand to finish cancels the others, and the index is its position: 0 for the
  // callback, 1 for the time limit, 2 for the server's end, 3 for an interrupt.
  auto event = co_await (reported(shared) || quiet_sleep_for(options.outcome_limit) || ended(serving) ||
                         interrupt_arrives());
  // An orderly shutdown is tried first, for at most `stop_limit`; then the task is aborted and
  // awaited once more. Returning with the task still running would leave its handler with a
  // dangling reference to the state.
  if (event.index() != 2 && !serving.finished()) {
    server->shutdown();
    auto stop = co_await (ended(serving) || quiet_sleep_for(options.stop_limit));
    if (stop.index() == 1 && !serving.finished()) {
      serving.abort();
      co_await ended(serving);
    }
  }
  switch (event.index()) {
    case 0:
      // A non-null exception pointer in the outcome means that the callback failed; a null one
      // means success, and the server's copy of the configuration replaces the caller's.
      if (*shared.outcome) std::rethrow_exception(*shared.outcome);
      config = shared.config;
      co_return;
    case 1:
      throw Error("GitHub setup timed out. Run tarv setup to continue.");
    case 2:
      throw Error("GitHub setup server stopped unexpectedly: " + task_end_text(serving));
    default:
      // The interrupt's result is itself an exception, which is passed on to the caller.
      std::rethrow_exception(std::get<3>(event));
  }
}

}  // namespace tarv
