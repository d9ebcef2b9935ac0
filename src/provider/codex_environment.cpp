/*
 * Prepares the settings and environment variables a Codex child starts with. codex_environment()
 * chooses a routing file, either the one named in the settings or the operator's own, and reads
 * the selected provider from it. For a provider other than "openai" it resolves a bearer token;
 * prepare_codex_home() then checks and creates the directories and builds the environment. The
 * token goes into the environment only, while the settings carry the base URL and file path, from
 * which a later call takes the same file as inherited.
 */
#include "provider/codex_environment.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "process/child_process.hpp"
#include "provider/provider_error.hpp"
#include "util/atomic_file.hpp"
#include "util/bounded_read.hpp"
#include "util/home.hpp"
#include "util/ids.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace tarv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProxyTokenVar = "TARV_CODEX_PROXY_TOKEN";
constexpr const char* kProxyRouteVar = "TARV_CODEX_PROXY_ROUTE";

// Being noreturn, it lets callers use a pointer right after the check that fails on null.
[[noreturn]] void config_failure(std::string_view message) {
  throw provider_error(ProviderErrorKind::kConfig, message);
}

// A variable of the program's environment when it is set, valid UTF-8 and
// not empty. A name holding NUL names no variable.
std::optional<std::string> usable_variable(std::string_view name) {
  // getenv() takes a C string, so a name such as "A\0B" would otherwise look up "A".
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const char* value = std::getenv(std::string(name).c_str());
  // An empty value counts as unset, so the caller moves on to its next source.
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The routing file's text; the operator's own file may be missing (no proxy).
// A FIFO or device there is refused by name (NotRegularFile) rather than
// waited on or taken for a bad provider setting.
std::string read_routing_configuration(const fs::path& file, bool inherited) {
  std::optional<std::string> read;
  try {
    // An empty optional stands for a missing file and is judged below; errors while reading are
    // thrown.
    read = read_file_bounded(file, kStateFileLimit);
  } catch (const NotRegularFile&) {
    throw;
  } catch (const Error&) {
    config_failure("Cannot read the Codex routing configuration.");
  }
  if (!read) {
    // The empty text parses as an empty document, which selects "openai" and thus no proxy. An
    // inherited file has to exist, because the settings already rely on it.
    if (!inherited) return {};
    config_failure("Cannot read the Codex routing configuration.");
  }
  std::string text = std::move(*read);
  if (!is_valid_utf8(text)) config_failure("Cannot read the Codex routing configuration.");
  return text;
}

bool entry_exists(const fs::path& path) {
  struct stat info {};
  // Any kind of entry counts, a directory as well as a file.
  return ::stat(path.c_str(), &info) == 0;
}

// An agents directory that lists anything (an unreadable entry included).
bool has_custom_agents(const fs::path& dir) {
  DIR* handle = ::opendir(dir.c_str());
  // A directory that cannot be opened, usually because there is none, counts as holding no agents.
  if (handle == nullptr) return false;
  bool found = false;
  while (true) {
    // readdir() returns null both at the end and on an error; only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      found = errno != 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      found = true;
      break;
    }
  }
  ::closedir(handle);
  return found;
}

}  // namespace

std::string codex_executable(const Json& settings) {
  std::string program = json_str_field(settings, "codex");
  // Never empty, which require_codex_executable relies on when it looks at the first character.
  return program.empty() ? "codex" : program;
}

void require_codex_executable(const CodexEnvironment& environment) {
  const std::string program = codex_executable(environment.settings);
  std::string path;
  // Searches with the child's environment, not this program's, so the answer fits the PATH the
  // child will get.
  int error = find_program(program, environment.env, path);
  // A relative path names a file in the child's own directory: only an
  // absolute one is looked at here.
  if (error == 0 && program.front() == '/' && ::access(system_path(path), F_OK) != 0) error = errno;
  if (error != ENOENT) return;  // anything else is for the start to report
  if (program.front() == '/') {
    throw CodexNotFound(fmt::format("Codex executable {} does not exist. Set worker.codex to the path of Codex.",
                                    printable_text(program)));
  }
  throw CodexNotFound(fmt::format(
      "Codex executable {} was not found on the worker's PATH ({}). Give the worker a PATH that holds it, or set "
      "worker.codex to its absolute path.",
      printable_text(program), printable_text(program_search_path(environment.env))));
}

fs::path to_absolute_path(const fs::path& path) {
  // Only joined to the current directory, not normalised: ".." parts and symbolic links stay in
  // the path.
  if (!path.empty() && path.native().front() == '/') return path;
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  if (error) throw OsError(error.value());
  return cwd / path;
}

fs::path codex_provider_home(const fs::path& home) { return to_absolute_path(home / "provider-home"); }

ProxyCredential resolve_proxy_bearer_token(const fs::path& config_file, const std::string& base_url,
                                           const std::optional<std::string>& env_key,
                                           const std::optional<std::string>& bearer_token, bool inherited) {
  std::error_code error;
  // Resolves links so that two spellings of one file give the same route. If that fails, the path
  // is used as given.
  fs::path canonical = fs::canonical(config_file, error);
  if (error) canonical = config_file;
  // The route is a hash of file, base URL and key name, without the token. A changed base URL
  // therefore gives another route, and a token passed down for the old one no longer matches.
  Json route_source = Json::object();
  route_source["configFile"] = canonical.native();
  route_source["baseUrl"] = base_url;
  // Null keeps a missing key name distinct from an empty one in the hash.
  route_source["envKey"] = env_key ? Json(*env_key) : Json(nullptr);
  ProxyCredential credential{.token = {}, .route = sha256_hex_of_json(route_source)};

  // The first non-empty source wins: the token in the file, then the variable named by env_key,
  // then, for an inherited proxy only, the token passed down by the parent.
  if (bearer_token && !bearer_token->empty()) {
    credential.token = *bearer_token;
  } else if (auto from_key = env_key ? usable_variable(*env_key) : std::nullopt) {
    credential.token = std::move(*from_key);
  } else if (inherited) {
    // The parent's token is taken only for the very same route.
    const auto route = usable_variable(kProxyRouteVar);
    if (route && *route == credential.route) {
      if (auto token = usable_variable(kProxyTokenVar)) credential.token = std::move(*token);
    }
  }
  // Reached with no token when all sources are missing or empty, or when the parent's route
  // differs.
  if (credential.token.empty()) {
    throw provider_error(ProviderErrorKind::kAuth, "The selected Codex proxy has no available bearer token.");
  }
  return credential;
}

// All refusals come before the first directory is created, so a rejected configuration leaves
// nothing new on disk.
CodexEnvironment prepare_codex_home(const Json& settings, const fs::path& home, const fs::path& user_home,
                                    const std::optional<ProxyCredential>& credential) {
  const Json* configured = json_find(settings, "codexHome");
  const fs::path codex_home = to_absolute_path(configured != nullptr && configured->is_string()
                                                   ? fs::path(configured->get<std::string>())
                                                   : home / "codex");
  // Both sides go through comparable_path, so the comparison does not rest on the raw spelling of
  // the configured path.
  if (comparable_path(codex_home) == comparable_path(user_home / ".codex")) {
    throw provider_error(ProviderErrorKind::kAuth,
                         "Tarv needs its own Codex state directory. Reuse the executable, not personal Codex "
                         "settings.");
  }
  for (const char* name : {"AGENTS.md", "AGENTS.override.md"}) {
    if (entry_exists(codex_home / name)) {
      throw provider_error_owned(
          ProviderErrorKind::kConfig,
          fmt::format("Remove {} from Tarv's dedicated Codex directory. Set review guidance through Tarv instead.",
                      name));
    }
  }
  if (has_custom_agents(codex_home / "agents")) {
    config_failure(
        "Tarv Codex directory contains custom agents that could override review controls. Use a clean Tarv state "
        "directory.");
  }

  const fs::path provider_home = codex_provider_home(home);
  create_private_directories(codex_home);
  create_private_directories(provider_home);

  CodexEnvironment result{.settings = settings, .env = child_base_env()};
  // HOME and the XDG directories point below the provider home, so tools that follow them do not
  // use the operator's own files. These assignments replace values of the same name from the base
  // environment.
  result.env["HOME"] = provider_home.native();
  result.env["CODEX_HOME"] = codex_home.native();
  result.env["XDG_CONFIG_HOME"] = (provider_home / ".config").native();
  result.env["XDG_DATA_HOME"] = (provider_home / ".local/share").native();
  result.env["XDG_CACHE_HOME"] = (provider_home / ".cache").native();
  // Without a credential, neither proxy variable is added here.
  if (credential) {
    result.env[kProxyTokenVar] = credential->token;
    result.env[kProxyRouteVar] = credential->route;
  }
  return result;
}

CodexEnvironment codex_environment(const Json& settings_in, const fs::path& home) {
  // A copy, because the chosen proxy is written into it; the caller's settings stay unchanged.
  Json settings = settings_in;
  const char* user_home_var = std::getenv("HOME");
  // Needed even without a proxy: prepare_codex_home compares the Codex directory with the one
  // below the user's home.
  if (user_home_var == nullptr) throw Error("HOME is not set");
  const fs::path user_home(user_home_var);

  fs::path config_file;
  bool inherited = false;
  const Json* proxy = json_find(settings, "codexProxy");
  if (const Json* file = proxy != nullptr ? json_find(*proxy, "configFile") : nullptr; file && file->is_string()) {
    config_file = file->get<std::string>();
    // Set when the settings already name a routing file, as they do after an earlier call wrote
    // one.
    inherited = true;
  }

  bool use_proxy = inherited;
  if (!inherited) {
    const char* codex_home_var = std::getenv("CODEX_HOME");
    config_file = (codex_home_var != nullptr ? fs::path(codex_home_var) : user_home / ".codex") / "config.toml";
    const char* disabled = std::getenv("TARV_DISABLE_USER_PROXY");
    // Only the exact value "1" turns the operator's proxy off. An inherited proxy is not affected,
    // since this variable is read only in this branch.
    use_proxy = disabled == nullptr || std::string_view(disabled) != "1";
  }

  if (use_proxy) {
    const std::string text = read_routing_configuration(config_file, inherited);
    toml::table document;
    try {
      document = toml::parse(text);
    } catch (const toml::parse_error&) {
      // The parser's message may quote the file, which can hold a token.
      config_failure("Cannot parse the Codex routing configuration.");
    }
    const auto* selected = document.get_as<std::string>("model_provider");
    // A model_provider that is missing or not a string counts as "openai".
    const std::string provider = selected != nullptr ? selected->get() : "openai";
    if (provider == "openai") {
      // The settings still ask for a proxy that the file no longer selects, so this fails instead
      // of falling back to a direct connection.
      if (inherited) config_failure("The inherited Codex proxy is no longer configured.");
    } else {
      const auto* providers = document.get_as<toml::table>("model_providers");
      const auto* entry = providers != nullptr && !providers->empty() ? providers->get_as<toml::table>(provider)
                                                                      : nullptr;
      const auto* base_url = entry != nullptr && !entry->empty() ? entry->get_as<std::string>("base_url") : nullptr;
      if (base_url == nullptr) config_failure("The selected Codex provider has no base_url.");
      // A missing wire_api is accepted; only a different value is refused.
      if (const auto* wire_api = entry->get_as<std::string>("wire_api"); wire_api && wire_api->get() != "responses") {
        config_failure("Tarv requires a Responses-compatible Codex provider.");
      }
      std::optional<std::string> env_key, bearer_token;
      if (const auto* key = entry->get_as<std::string>("env_key")) env_key = key->get();
      if (const auto* token = entry->get_as<std::string>("experimental_bearer_token")) bearer_token = token->get();

      const ProxyCredential credential =
          resolve_proxy_bearer_token(config_file, base_url->get(), env_key, bearer_token, inherited);
      Json codex_proxy = Json::object();
      codex_proxy["baseUrl"] = base_url->get();
      codex_proxy["configFile"] = config_file.native();
      // This replaces the member that proxy may point to, so proxy must not be read after it; the
      // return follows at once.
      json_set(settings, "codexProxy", std::move(codex_proxy));
      return prepare_codex_home(settings, home, user_home, credential);
    }
  }

  // Reached when the operator's proxy is disabled or the file selects "openai". A codexProxy
  // object without a string configFile is refused here instead of being passed on unused.
  if (proxy != nullptr && proxy->is_object()) {
    config_failure("A Codex proxy requires its routing configuration file.");
  }
  return prepare_codex_home(settings, home, user_home, std::nullopt);
}

}  // namespace tarv
