/*
 * Runs the setup wizard from the choice of role to a closing doctor report. A worker is paired
 * with its service; the other roles go through GitHub sign-in, a public address and a GitHub App.
 * Codex is then prepared where reviews run, the background runtime is cycled, and repositories are
 * enrolled through its admin API. The steps share one `SetupRun`, change its configuration in
 * memory and save it when their part is done, so a rerun finds earlier answers as defaults. A
 * failing step throws, which ends the run.
 */
#include "setup/setup_flow.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "config/url_origin.hpp"
#include "github/github_api.hpp"
#include "github/origins.hpp"
#include "install/codex_package.hpp"
#include "install/release_files.hpp"
#include "install/release_install.hpp"
#include "operations/admin_client.hpp"
#include "operations/doctor.hpp"
#include "operations/github_cli_token.hpp"
#include "operations/tool_command.hpp"
#include "output/command_text.hpp"
#include "process/run_process.hpp"
#include "provider/codex_environment.hpp"
#include "provider/model_catalog.hpp"
#include "provider/subscription.hpp"
#include "setup/app_registration.hpp"
#include "setup/existing_app.hpp"
#include "setup/ingress_tools.hpp"
#include "setup/setup_checks.hpp"
#include "setup/setup_ingress.hpp"
#include "setup/setup_service_control.hpp"
#include "util/ascii.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/json_file.hpp"
#include "util/runtime_lock.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kCodexProbeLimit{120};

// What one setup run carries from step to step besides the configuration.
struct SetupRun {
  fs::path home;
  Json choices;
  PromptStreams streams;
  // A reference to the object in `run_setup`, which is declared before the run and so outlives it.
  SetupInterrupts& interrupts;
  Json config;
  std::string role;
  Json github_identity;  // {login, token} of the operator, in memory only

  void print(std::string_view text) const { print_to_terminal(streams, text); }
  void save() const { save_config(home, config); }
};

std::vector<PromptChoice> to_prompt_choices(const std::vector<std::pair<std::string, std::string>>& labels) {
  std::vector<PromptChoice> choices;
  for (const auto& [name, description] : labels) choices.push_back({name, description});
  return choices;
}

// A missing or non-text choice reads as an empty string.
std::string choice_text(const Json& choices, std::string_view key) {
  const Json& value = json_member(choices, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The lock lasts as long as the returned guard, so the caller must hold on to it. Any failure to
// take it gets the same added context, hence the careful "may be" in the message.
RuntimeLockGuard take_setup_lock(const fs::path& home) {
  try {
    return acquire_runtime_lock(home / "setup.lock");
  } catch (const std::exception&) {
    rethrow_with_context("Another setup may be running. Finish it before starting setup again.");
  }
}

Json read_setup_config(const fs::path& home) {
  const std::optional<Json> saved = read_json_file(home / "config.json");
  // A missing file and one holding just `null` both start from a fresh configuration, which
  // reaches the disk only with the first save in `run_setup`.
  if (!saved || saved->is_null()) return initial_config(home);
  return load_config(home);
}

asio::awaitable<void> choose_role(SetupRun& run) {
  // A role given with the choices skips the question. It is taken as it stands, and `run_setup`
  // checks it against the three known names.
  if (json_member(run.choices, "role").is_string()) {
    run.role = choice_text(run.choices, "role");
    co_return;
  }
  // Named first: g++ 12 cannot keep a braced list alive across a co_await.
  std::vector<PromptChoice> roles = {{"both", "Receive GitHub events and run reviews. Recommended."},
                                     {"service", "Receive GitHub events; send reviews to another machine."},
                                     {"worker", "Run reviews for a Tarv service on another machine."}};
  run.role = co_await prompt_choice("What should run on this machine?", json_str_field(run.config, "role"),
                                    std::move(roles), run.streams);
}

void install_this_program(const SetupRun& run) {
  self_install(run.home);
  run.print(fmt::format("\nTarv installed. Settings and review history: {}\n", utf8_lossy(run.home.native())));
  const char* user_home = std::getenv("HOME");
  if (user_home == nullptr) throw Error("HOME is not set");
  // Only prints a hint: a running program cannot change the PATH of the shell that started it.
  if (!search_path_holds(fs::path(user_home) / ".local" / "bin")) {
    run.print("\nTo use the tarv command in this terminal, run:\n  export PATH=\"$HOME/.local/bin:$PATH\"\n");
  }
}

asio::awaitable<void> pair_setup_worker(SetupRun& run) {
  run.print("\nConnect this worker\nRun tarv pair on your service machine, then enter its connection details.\n");
  // The local default address is never offered: a worker needs the service's public one.
  const std::string saved_url = json_str_field(run.config, "serviceUrl");
  const std::string url_default = saved_url.size() > 5 && saved_url.starts_with("https:") ? saved_url : "";
  const std::string url = co_await read_prompt_line("Connection-service HTTPS URL", url_default, run.streams);
  // Parsed before the next questions, so a bad URL ends the step before the operator has typed the
  // id and token.
  const std::string origin = parse_https_origin(url);
  Json& worker = run.config["worker"];
  const std::string id =
      co_await read_prompt_line("Worker ID from tarv pair", json_str_field(worker, "id"), run.streams);
  const std::string token = co_await read_secret_line("Worker token from tarv pair", run.streams);
  // A saved token is never offered as a default, so pairing again always needs the token typed in.
  if (token.empty()) throw Error("Worker pairing token required");
  // The values are stored together once all the answers are in; an interrupt during the questions
  // leaves the saved pairing as it was.
  run.config["serviceUrl"] = origin;
  worker["id"] = id;
  worker["token"] = token;
  run.save();
}

asio::awaitable<void> connect_github_identity(SetupRun& run) {
  run.print("\nConnect GitHub\n");
  co_await install_ingress_tool("gh", run.streams);
  // Needs `gh` from the line above. The token stays in `github_identity` for `enroll_repositories`
  // and is not copied into the configuration here.
  run.github_identity = co_await read_github_cli_token(true);
  const std::string login = json_str_field(run.github_identity, "login");
  const std::string saved = json_str_field(run.config, "operator");
  // GitHub logins ignore case, so `Octo` and `octo` are the same operator. A different account
  // stops setup before the saved operator is replaced.
  if (!saved.empty() && ascii_lower(saved) != ascii_lower(login)) {
    throw Error(fmt::format("GitHub CLI is signed in as {}; this installation belongs to {}.", login, saved));
  }
  run.config["operator"] = login;
  run.save();
}

// The answer leaves through `way` because the caller races this step as a coroutine without a
// result; the referenced string must outlive the race.
asio::awaitable<void> choose_app_way(SetupRun& run, std::string& way) {
  way = "existing";
  // An App left half connected is resumed by `connect_existing_app`, so no question is asked and
  // `way` stays `existing`.
  if (json_member(run.config, "pendingApp").is_object()) co_return;
  std::vector<PromptChoice> ways = {{"create", "Create a new GitHub App."},
                                    {"existing", "Connect an App you already manage."}};
  way = co_await prompt_choice("Connect a GitHub App", "create", std::move(ways), run.streams);
}

asio::awaitable<void> install_and_identify_app(SetupRun& run) {
  const Json& app = json_member(run.config, "app");
  // Both ways of connecting must leave `app` set; this stops a step that returned without doing
  // so.
  if (app.is_null()) throw Error("GitHub App registration did not complete");

  run.print(fmt::format("\nInstall the app and choose repositories in your browser:\n  {}/apps/{}/installations/new\n",
                        github_web_origin(), printable_text(json_str_field(app, "slug"))));
  // The answer is dropped; the prompt only waits until the operator has finished in the browser,
  // while closed input or an interrupt still ends setup.
  co_await read_prompt_line("Press Enter when the App is installed", "", run.streams);
  // The client is built from the App's own entry, not from the operator's `gh` token.
  const std::shared_ptr<GitHubApi> github = new_github_client(app);
  const std::int64_t bot_id = co_await github->fetch_app_identity();
  // Fills the `botId` that `connect_existing_app` leaves null.
  run.config["app"]["botId"] = bot_id;
  run.save();
}

asio::awaitable<void> connect_github_app(SetupRun& run) {
  // A rerun with a connected App skips the connection but still goes through the installation step
  // below, so a run that stopped between the two is completed.
  if (json_member(run.config, "app").is_null()) {
    std::string way;
    co_await run.interrupts.race(choose_app_way(run, way));
    if (way == "existing") {
      co_await run.interrupts.race(connect_existing_app(run.config, run.home, run.streams));
    } else {
      // Not raced from here: the registration races the interrupt itself and
      // must shut its local server down before it returns.
      AppRegistrationOptions options;
      options.streams = run.streams;
      co_await register_app_via_manifest(run.home, run.config, options);
    }
  }
  co_await run.interrupts.race(install_and_identify_app(run));
}

// Codex must start for reviews to run; an installed package is found again
// through worker.codex. Even `--version` writes to its home: it gets Tarv's.
asio::awaitable<bool> codex_starts(const std::string& codex, ChildEnv codex_env) {
  // Succeeds when `codex --version` runs to its end; any exception counts as not starting, which
  // makes `prepare_codex` offer an installation. The time limit keeps a hanging program from
  // holding up setup.
  RunOptions options = default_run_options();
  options.env = std::move(codex_env);
  options.timeout = kCodexProbeLimit;
  options.parent_death_signal = kCodexParentDeathSignal;
  std::vector<std::string> args = {"--version"};
  try {
    co_await run_process(codex, std::move(args), std::move(options));
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

// Returns a pointer into `models`, valid only while that catalog lives and is not changed; null
// when no entry has the name.
const Json* catalog_entry_with_model(const Json& models, const std::string& model) {
  for (const Json& entry : models) {
    const Json& name = json_member(entry, "model");
    if (name.is_string() && name.get<std::string>() == model) return &entry;
  }
  return nullptr;
}

// Works through dependencies in order: git, a Codex that starts, a signed-in subscription, then
// the model and a reasoning level which that model supports. Model and level are saved together at
// the end, so a stop between the two questions leaves the saved pair unchanged.
asio::awaitable<void> prepare_codex(SetupRun& run) {
  run.print("\nChoose how Tarv reviews code\n");
  co_await install_ingress_tool("git", run.streams);
  Json& worker = run.config["worker"];
  // Built once, so the probe and the installation see the same environment.
  const ChildEnv codex_env = codex_environment(worker, run.home).env;
  if (!co_await codex_starts(json_str_field(worker, "codex"), codex_env)) {
    const bool install = co_await prompt_yes_no(
        "Codex is missing. Install the latest official standalone Codex package?", true, run.streams);
    if (!install) throw Error("Install Codex and rerun setup.");
    const fs::path installed = co_await install_codex_package(run.home, codex_env);
    // The path is about to become a JSON string, which must be valid UTF-8 to be written out.
    if (!is_valid_utf8(installed.native())) throw Error("The installed Codex path is not valid UTF-8");
    worker["codex"] = installed.native();
    // Saved right away, so a failure in sign-in or model choice does not lose the path of the
    // installed package.
    run.save();
  }

  const Json status = co_await read_subscription_status(worker, run.home);
  // A missing field is not equal to true either, so an unclear status leads to a sign-in.
  if (json_member(status, "authenticated") != true) {
    run.print("Authenticate on your desktop using the URL and code printed below.\n");
    co_await login_codex(worker, run.home);
  }

  const Json catalog = co_await load_model_catalog(worker, run.home);
  const Json& warning = json_member(catalog, "warning");
  if (warning.is_string()) run.print(warning.get<std::string>() + "\n");
  const Json& models = json_member(catalog, "models");
  if (!models.is_array()) throw Error("The provider returned no model catalog");

  const std::string saved_model = json_str_field(worker, "model");
  // The catalog must offer a starting point: the entry marked as default, or else the saved model
  // if it is still listed. With neither, setup stops here.
  const Json* fallback = nullptr;
  for (const Json& entry : models) {
    if (json_member(entry, "isDefault") == true) {
      fallback = &entry;
      break;
    }
  }
  if (fallback == nullptr && !saved_model.empty()) fallback = catalog_entry_with_model(models, saved_model);
  if (fallback == nullptr) {
    throw Error("The provider did not report a default model. Retry model discovery before completing initial setup.");
  }
  // The saved model comes before the provider's default: with `a` saved and `b` marked as default,
  // the brackets show `a`. The `id` serves only when the default entry has no `model` text.
  std::string current = saved_model;
  if (current.empty()) current = json_str_field(*fallback, "model");
  if (current.empty()) current = json_str_field(*fallback, "id");
  const std::string model =
      co_await prompt_choice("Review model", current, to_prompt_choices(model_choice_labels(models)), run.streams);
  // The prompt returns just a name, so the entry is looked up again to reach its reasoning levels.
  const Json* chosen = catalog_entry_with_model(models, model);
  if (chosen == nullptr) throw Error("Select a model from the provider list.");
  worker["model"] = model;

  const Json& levels = json_member(*chosen, "supportedReasoningEfforts");
  if (!levels.is_array()) throw Error("The selected model did not report reasoning levels");
  run.print("\nHigher reasoning levels give the model more time to work on each review.\n");
  // The level saved earlier is offered first, even if the model has just changed; the check after
  // the prompt compares the answer with the chosen model's own levels.
  std::string effort_default = json_str_field(worker, "effort");
  if (effort_default.empty()) effort_default = json_str_field(*chosen, "defaultReasoningEffort");
  const std::string effort = co_await prompt_choice("Reasoning level", effort_default,
                                                    to_prompt_choices(effort_choice_labels(levels)), run.streams);
  bool supported = false;
  for (const Json& level : levels) supported = supported || json_member(level, "reasoningEffort") == effort;
  if (!supported) throw Error("Unsupported reasoning level for this model.");
  worker["effort"] = effort;
  run.save();
}

asio::awaitable<void> enroll_repositories(SetupRun& run) {
  // Asked for the service role too, although its answer is used only further down: an admin API
  // that fails ends the step before any instructions are printed.
  const Json status = co_await call_admin_api(run.config, "status", nullptr);
  if (run.role == "service") {
    run.print("Pair a worker with tarv pair, then enroll repositories using tarv enroll owner/repo --worker ID.\n");
    co_return;
  }
  run.print(
      "\nChoose repositories for automatic reviews\nEnter GitHub names such as owner/api, owner/website.\n"
      "Only pull requests from your account will be reviewed by default.\n"
      "Press Enter to keep your current selection. Add repositories later with tarv enroll.\n");
  const std::string answer = co_await read_prompt_line("Repositories", "", run.streams);

  // Starts with the repositories already enrolled, in lower case, and grows with each new name, so
  // `owner/api, Owner/API` is enrolled once and a rerun skips what is there.
  std::vector<std::string> known;
  const Json& repos = json_member(status, "repos");
  if (repos.is_array()) {
    for (const Json& repo : repos) {
      const std::string name = json_str_field(repo, "name");
      if (!name.empty()) known.push_back(ascii_lower(name));
    }
  }
  std::string_view rest = answer;
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a comma the count is npos and takes the whole rest. From `a/x, , b/y` the loop gets
    // `a/x`, an empty name that it skips, and `b/y`.
    const std::string name = ascii_lower(trim_white_space(rest.substr(0, comma)));
    if (!name.empty() && std::find(known.begin(), known.end(), name) == known.end()) {
      known.push_back(name);
      // Limits reviews to the operator's own pull requests, as the text printed above promises,
      // and leaves the backlog out.
      Json body{{"repo", name},
                {"githubToken", json_str_field(run.github_identity, "token")},
                {"worker", json_str_field(json_member(run.config, "worker"), "id")},
                {"policy", "selected"},
                {"authors", Json::array({json_member(run.config, "operator")})},
                {"includeBacklog", false}};
      // An error here ends the loop, so names later in the list are not tried.
      const Json result = co_await call_admin_api(run.config, "enroll", std::move(body));
      run.print(render_command_text("enroll", result) + "\n");
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

asio::awaitable<void> finish_with_doctor(const SetupRun& run) {
  const Json report = co_await run_doctor(run.home, run.config, true);
  // Printed before the result is judged, so the operator sees which check failed ahead of the
  // error.
  run.print(render_command_text("doctor", report) + "\n");
  // A report without `ok` counts as failed.
  if (json_member(report, "ok") != true) {
    throw Error("Some setup checks failed. Fix the reported issue and rerun tarv setup.");
  }
  std::string closing = "New eligible pull requests in enrolled repositories will trigger reviews.";
  if (run.role == "service") closing = "Pair a worker and enroll repositories to start reviews.";
  if (run.role == "worker") closing = "This worker will process reviews sent by your Tarv service.";
  run.print(
      "\nSetup complete. Tarv is running in the background.\n\n"
      "  tarv status     See connected repositories and review activity\n"
      "  tarv doctor     Check your installation\n\n"
      "No test review was started.\n" +
      closing + "\n");
}

}  // namespace

asio::awaitable<void> run_setup(fs::path home, Json choices, PromptStreams streams) {
  // Listening from the start: a Ctrl-C or SIGTERM at any point ends setup
  // with its message (at the latest when the next step races it), never the
  // process by the default action. Every long step below races it, except the
  // App registration and the service cycle, which race it themselves and
  // clean up after it.
  SetupInterrupts interrupts(co_await asio::this_coro::executor);
  // Comes before the lock, whose file lies inside this directory.
  create_private_directories(home);
  // Held by this variable until the coroutine ends. The configuration is read only after it is
  // taken, so two setups cannot work from the same old copy.
  RuntimeLockGuard lock = take_setup_lock(home);
  SetupRun run{home, std::move(choices), streams, interrupts, read_setup_config(home), {}, nullptr};

  run.print(
      "\nTarv setup\n\nConnect GitHub, choose a review model, and start Tarv in the background.\n"
      "Press Enter to accept the value in brackets. You can rerun tarv setup to continue.\n");
  co_await interrupts.race(choose_role(run));
  // Covers a role from the command line as well, before anything is installed or saved.
  if (run.role != "both" && run.role != "service" && run.role != "worker") {
    throw Error("Choose both, service, or worker");
  }
  // Must run while the configuration still holds the old role, since the check compares the two. A
  // refusal here leaves the installation untouched.
  check_role_switch(run.config, run.role, home);
  install_this_program(run);
  // Set before the port check, which reads the role from the configuration to refuse a port for a
  // worker.
  run.config["role"] = run.role;
  check_setup_port(run.config, json_member(run.choices, "port"));
  run.save();

  if (run.role == "worker") {
    co_await interrupts.race(pair_setup_worker(run));
  } else {
    // The order matters: the address is settled before the App, whose webhook points to it, and
    // the identity obtained here serves the enrollment at the end.
    co_await interrupts.race(connect_github_identity(run));
    co_await interrupts.race(choose_public_address(home, run.config, json_member(run.choices, "ingress"), run.streams));
    co_await interrupts.race(install_tunnel_unit(run.config, run.streams));
    co_await connect_github_app(run);
  }
  // A service-only machine runs no reviews, so it needs no Codex.
  if (run.role != "service") co_await interrupts.race(prepare_codex(run));
  // Stays empty except for a worker; it is settled before the cycle, which receives it.
  std::optional<DrainOwner> owner;
  if (run.role == "worker") owner = check_drain_ownership(home);
  co_await cycle_runtime_for_setup(home, run.config, owner, streams);
  // Follows the cycle because enrollment talks to the service's admin API; a worker-only machine
  // has no service of its own to ask.
  if (run.role != "worker") co_await interrupts.race(enroll_repositories(run));
  co_await interrupts.race(finish_with_doctor(run));
}

}  // namespace tarv
