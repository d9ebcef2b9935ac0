/*
 * Finds out whether Codex has a usable login and runs the sign-in command. The answer is a JSON
 * status; a failed query is turned into an unauthenticated status with an error kind, from which
 * throw_unauthenticated rebuilds a typed exception. Login ends with a new status query, and that
 * query decides whether it succeeded.
 */
#include "provider/subscription.hpp"

#include "process/run_process.hpp"
#include "provider/codex_environment.hpp"
#include "provider/codex_overrides.hpp"
#include "provider/metadata_connection.hpp"
#include "provider/provider_error.hpp"

namespace asio = boost::asio;

namespace tarv {
namespace {

constexpr const char* kSignInWarning =
    "Sign in to a ChatGPT subscription with tarv login. API-key authentication is not supported.";

asio::awaitable<Json> ask_status(const Json& settings, const std::filesystem::path& home,
                                 const CancellationToken& cancel) {
  CodexEnvironment environment = codex_environment(settings, home);
  MetadataConnection connection =
      co_await open_metadata_connection(environment.settings, home, nullptr, std::nullopt, cancel);
  if (json_member(environment.settings, "codexProxy").is_object()) {
    // A proxy is tested by asking for a single model rather than by reading an account. An empty
    // `data` array is accepted, as just the shape of the answer is checked.
    Json probe{{"limit", 1}, {"includeHidden", false}};
    Json result = co_await metadata_request(connection, "model/list", std::move(probe), cancel);
    if (!json_member(result, "data").is_array()) {
      throw provider_error(ProviderErrorKind::kAuth, "The configured Codex proxy did not return a model catalog.");
    }
    Json status{{"authenticated", true}, {"account", Json{{"type", "proxy"}}}, {"warning", nullptr}};
    co_return status;
  }
  Json params{{"refreshToken", false}};
  Json result = co_await metadata_request(connection, "account/read", std::move(params), cancel);
  Json account = json_member(result, "account");
  // Another account type, such as an API key, is still reported in `account` but leaves the status
  // unauthenticated, with the sign-in warning.
  bool usable = json_str_field(account, "type") == "chatgpt";
  // `usable` was computed beforehand because `account` is moved from here.
  Json status{{"authenticated", usable},
              {"account", std::move(account)},
              {"warning", usable ? Json(nullptr) : Json(kSignInWarning)}};
  co_return status;
}

}  // namespace

asio::awaitable<Json> query_subscription_status(const Json& settings, const std::filesystem::path& home,
                                                CancellationToken cancel) {
  std::exception_ptr failure;
  try {
    co_return co_await ask_status(settings, home, cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation is passed on as an exception; as a status it would look like a missing login.
  if (cancel.is_cancelled()) std::rethrow_exception(failure);
  ProviderError classified = classify_provider_failure(failure);
  Json status{{"authenticated", false},
              {"account", nullptr},
              {"warning", classified.message()},
              {"errorKind", classified.kind_word()}};
  co_return status;
}

asio::awaitable<Json> read_subscription_status(const Json& settings, const std::filesystem::path& home) {
  co_return co_await query_subscription_status(settings, home, CancellationToken());
}

asio::awaitable<Json> login_codex(const Json& settings, const std::filesystem::path& home) {
  CodexEnvironment environment = codex_environment(settings, home);
  // With a proxy there is nothing to sign in to, so the status query alone gives the result.
  if (!json_member(environment.settings, "codexProxy").is_object()) {
    std::vector<std::string> args = overrides_to_args(base_codex_overrides(environment.settings));
    args.push_back("login");
    args.push_back("--device-auth");
    RunOptions options = default_run_options();
    options.cwd = environment.env.at("HOME");
    options.env = environment.env;
    // The user must see the device code and Codex's prompts, so the child shares this terminal.
    // Staying in the same process group lets Ctrl-C reach it too.
    options.inherit_stdio = true;
    options.process_group = false;
    options.parent_death_signal = kCodexParentDeathSignal;
    co_await run_process(codex_executable(environment.settings), std::move(args), std::move(options));
  }
  Json status = co_await read_subscription_status(environment.settings, home);
  if (json_member(status, "authenticated") == true) co_return status;
  throw_unauthenticated(status);
}

void throw_unauthenticated(const Json& status) {
  const Json& kind = json_member(status, "errorKind");
  const Json& warning = json_member(status, "warning");
  std::optional<ProviderErrorKind> known;
  // A status without an error kind, or with a word that is not recognised, is reported as kAuth.
  if (kind.is_string()) known = provider_error_kind_from_word(kind.get<std::string>());
  throw provider_error_owned(known.value_or(ProviderErrorKind::kAuth),
                             warning.is_string() ? warning.get<std::string>() : "Subscription authentication required");
}

}  // namespace tarv
