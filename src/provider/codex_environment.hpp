// Which Codex program runs, the dedicated Codex home it keeps its state in,
// and the environment of every Codex child, with the bearer credential of a
// Codex proxy when the operator's Codex configuration routes model traffic
// through one.
#pragma once

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "process/child_env.hpp"
#include "util/json.hpp"

namespace tarv {

struct CodexEnvironment {
  // The settings after proxy resolution: codexProxy {baseUrl, configFile}
  // when a proxy is selected.
  Json settings;
  // The complete environment of a Codex child.
  ChildEnv env;
};

struct ProxyCredential {
  std::string token;  // secret: only ever placed in a child's environment
  std::string route;  // SHA-256 of the routing file, base URL and env_key
};

// What every Codex child gets when this program ends, however it ends
// (SIGKILL included): a review never outlives its worker, nor a delegated one
// its tool server. Codex's own children notice their parent's end, or are
// stopped through what the worker recorded.
inline constexpr int kCodexParentDeathSignal = SIGKILL;

// The settings' `codex` when it is non-empty text, else "codex".
std::string codex_executable(const Json& settings);

// Throws CodexNotFound when the environment's Codex child would find no
// executable: a name on none of its PATH's entries, a path that does not
// exist. The message names the program and the PATH searched.
void require_codex_executable(const CodexEnvironment& environment);

// Resolves the proxy from the inherited or the operator's routing
// configuration, then checks and creates the Codex home. Reads HOME,
// CODEX_HOME, TARV_DISABLE_USER_PROXY and the proxy variables of the process.
// Throws ProviderError (kinds "config" and "auth"), or a system error.
CodexEnvironment codex_environment(const Json& settings, const std::filesystem::path& home);

// Refuses the operator's own Codex directory and one holding instruction or
// agent files, before creating the Codex home and the provider home (0700).
CodexEnvironment prepare_codex_home(const Json& settings, const std::filesystem::path& home,
                                    const std::filesystem::path& user_home,
                                    const std::optional<ProxyCredential>& credential);

// The token of the routing configuration itself, else of its env_key
// variable, else (inherited only) the parent's TARV_CODEX_PROXY_TOKEN when
// TARV_CODEX_PROXY_ROUTE names this very route.
ProxyCredential resolve_proxy_bearer_token(const std::filesystem::path& config_file, const std::string& base_url,
                                           const std::optional<std::string>& env_key,
                                           const std::optional<std::string>& bearer_token, bool inherited);

// An absolute path stays; anything else (the empty path too) is joined onto
// the working directory, without normalising. Throws OsError.
std::filesystem::path to_absolute_path(const std::filesystem::path& path);

// The HOME every Codex of the Tarv home `home` is given. Throws OsError.
std::filesystem::path codex_provider_home(const std::filesystem::path& home);

}  // namespace tarv
