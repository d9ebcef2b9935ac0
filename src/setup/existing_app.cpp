/*
 * Connects a GitHub App that already exists and points its webhook at this service. The
 * credentials come from the operator or from a saved `pendingApp`, are proved by asking GitHub
 * which App they belong to, and nothing is changed until the operator agrees. The pending record
 * is saved before GitHub is modified, so a rerun resumes with the same key and webhook secret.
 * Once GitHub's settings have been read back and checked, the record becomes `app` and the pending
 * entry is removed.
 */
#include "setup/existing_app.hpp"

#include <fcntl.h>

#include <cstdlib>
#include <limits>

#include "config/config_file.hpp"
#include "github/app_checks.hpp"
#include "github/app_jwt.hpp"
#include "github/github_api.hpp"
#include "util/bounded_read.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace tarv {
namespace {

constexpr const char* kAddressChanged =
    "The public HTTPS address changed during App connection. Restore the saved address before rerunning setup.";

// Accepts decimal digits with an optional leading plus, so `+42` gives 42. The specific parse
// failure is attached as the cause of the error the operator sees.
std::uint64_t parse_app_id(const std::string& answer) {
  std::string_view digits = answer;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const char* failure = nullptr;
  std::uint64_t value = 0;
  if (digits.empty()) failure = "cannot parse integer from empty string";
  for (const char c : digits) {
    if (failure != nullptr) break;
    // The limit is tested before multiplying. At 1844674407370955161 a next digit of 5 still fits,
    // giving the largest 64-bit value, while a 6 is refused.
    if (c < '0' || c > '9') {
      failure = "invalid digit found in string";
    } else if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(c - '0')) / 10) {
      failure = "number too large to fit in target type";
    } else {
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
  }
  if (failure != nullptr) {
    throw Error("Enter the numeric App ID, not the client ID or installation ID",
                std::make_exception_ptr(Error(failure)));
  }
  if (value == 0) throw Error("The GitHub App ID must be positive");
  return value;
}

std::string read_private_key(const std::string& answer) {
  std::filesystem::path path = answer;
  // A prompt answer does not pass through a shell, so a leading `~/` is expanded here. Other
  // forms, such as `~name/`, are taken literally.
  if (answer.size() > 1 && answer.rfind("~/", 0) == 0) path = home_env_path() / answer.substr(2);
  return with_context("Could not read the private-key PEM file", [&] {
    // Close-on-exec keeps child processes from inheriting the open key file, and the read is
    // bounded, so a wrong path to a huge file does not fill memory.
    UniqueFd fd(::open(system_path(path), O_RDONLY | O_CLOEXEC));
    if (!fd) throw OsError(errno);
    std::string text = read_fd_bounded(fd.get(), path, kStateFileLimit);
    // The key is stored in the JSON configuration, whose strings must be UTF-8; a binary key file
    // is likely to stop here.
    if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return text;
  });
}

bool valid_slug(const Json& slug) {
  if (!slug.is_string() || slug.get_ref<const std::string&>().empty()) return false;
  for (const char c : slug.get_ref<const std::string&>()) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The saved connection must point at the address that is configured now.
void check_pending_address(const Json& config, const std::string& expected) {
  // Without a pending connection there is nothing to compare. With one, the match is exact, so
  // even an added trailing slash in `publicUrl` throws.
  const Json& pending = json_member(config, "pendingApp");
  if (!pending.is_object()) return;
  const Json& saved = json_member(pending, "webhookUrl");
  if (!saved.is_string() || saved.get_ref<const std::string&>() != expected) throw Error(kAddressChanged);
}

}  // namespace

// An unset variable throws, while an empty one yields an empty path.
std::filesystem::path home_env_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) throw Error("HOME is not set");
  return home;
}

boost::asio::awaitable<void> connect_existing_app(Json& config, std::filesystem::path home, PromptStreams streams) {
  Json app;
  // A resumed connection asks for neither the ID nor the key file: both are taken from the saved
  // record, together with its webhook secret.
  if (json_member(config, "pendingApp").is_object()) {
    print_to_terminal(streams, "Resuming the saved GitHub App connection.\n");
    app = json_member(config["pendingApp"], "app");
  } else {
    print_to_terminal(streams,
                      "\nOpen your GitHub App's settings. You need permission to manage the App, not just an "
                      "installation. Generate or locate its private key and copy the PEM file to this machine.\n");
    const std::uint64_t id = parse_app_id(co_await read_prompt_line("GitHub App ID", "", streams));
    const std::string pem = read_private_key(co_await read_prompt_line("Private-key PEM file path", "", streams));
    // The webhook secret is generated once, here, and then travels with the pending record, so
    // repeated attempts send GitHub the same value.
    app = Json{{"id", id}, {"pem", pem}, {"webhookSecret", random_hex_id() + random_hex_id()}, {"botId", nullptr}};
  }

  const std::string jwt = sign_app_jwt(app);
  const std::shared_ptr<GitHubApi> github = new_github_client(app);
  const Json identity = co_await github->send_github_request("/app", jwt, "GET", std::nullopt);
  // The token is signed with the supplied key, and GitHub answers with the App it authenticated.
  // Comparing the ids ties the key to the App the operator named.
  if (json_member(identity, "id") != json_member(app, "id")) throw Error("GitHub authenticated a different App ID");
  check_app_permissions_and_events(identity);
  if (!valid_slug(json_member(identity, "slug"))) throw Error("GitHub returned an invalid App slug");
  app["slug"] = identity["slug"];
  const Json hook = co_await github->send_github_request("/app/hook/config", jwt, "GET", std::nullopt);

  const std::string expected = json_str_field(config, "publicUrl") + "/webhooks/github";
  // A pending record made for another address stops here, when GitHub has so far been asked only
  // to read.
  check_pending_address(config, expected);

  print_to_terminal(
      streams,
      "\nConnect GitHub App " + app["slug"].get<std::string>() + " (ID " + app["id"].dump() + ")\n" +
          "Current webhook: " + json_str_field(hook, "url") + "\nTarv webhook: " + expected +
          "\n\nTarv will replace this App's webhook URL and secret, use JSON, and enable SSL verification. Keep "
          "Webhook Active enabled in the App's GitHub settings.\n"
          "Use one Tarv service per App. Stop any previous service before continuing, even if its webhook URL is "
          "the same. Workers should pair with this service.\n"
          "Connecting the App does not restore review history, repository assignments, or worker sessions. Use "
          "tarv backup/restore to preserve service state when moving an installation.\n");
  // The default answer is no, and a refusal throws before either the configuration or GitHub has
  // been changed.
  if (!co_await prompt_yes_no(
          "Is the previous service stopped, if any, and should Tarv configure this App's webhook?", false, streams)) {
    throw Error("App connection cancelled. GitHub was not changed.");
  }

  config["pendingApp"] = Json{{"app", app}, {"webhookUrl", expected}};
  // A fresh token: the first may have aged while the operator read the summary.
  const std::string fresh_jwt = sign_app_jwt(config["pendingApp"]["app"]);
  if (!json_member(config, "app").is_null()) {
    throw Error("An App is already configured. Connecting another App requires an explicit migration.");
  }
  // This must come before the PATCH. If the process stopped between the two in the other order,
  // GitHub could hold a webhook secret that is not on disk.
  save_config(home, config);

  const Json pending = config["pendingApp"];
  // `config` belongs to the caller and this coroutine has been suspended several times, so the
  // address is built and compared again just before it is sent.
  const std::string current = json_str_field(config, "publicUrl") + "/webhooks/github";
  check_pending_address(config, current);
  const Json settings = {{"url", current},
                         {"content_type", "json"},
                         {"insecure_ssl", "0"},
                         {"secret", json_member(pending["app"], "webhookSecret")}};
  try {
    co_await github->send_github_request("/app/hook/config", fresh_jwt, "PATCH", settings);
  } catch (const std::exception&) {
    rethrow_with_context("Could not configure the App webhook. Credentials are saved; rerun tarv setup to retry.");
  }
  // The settings are read back and checked, so the App is not recorded as connected on the
  // strength of the PATCH answer alone.
  const Json confirmed = co_await github->send_github_request("/app/hook/config", fresh_jwt, "GET", std::nullopt);
  check_app_webhook_config(confirmed, current);

  // The final form is built and saved as a copy. If saving throws, the caller's configuration
  // still has `pendingApp`, and a rerun can resume from it.
  Json connected = config;
  connected["app"] = pending["app"];
  connected.erase("pendingApp");  // the other keys keep their order
  save_config(home, connected);
  config = std::move(connected);
}

}  // namespace tarv
