#include "process/child_env.hpp"

#include <cstdlib>

#include "util/unicode.hpp"

namespace tarv {
namespace {

// Copies one variable of the program's environment: unset, non-UTF-8 and empty
// values are skipped (never converted), the rest copied unchanged.
void copy_variable(ChildEnv& env, const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return;
  std::string text(value);
  if (text.empty() || !is_valid_utf8(text)) return;
  env[name] = std::move(text);
}

}  // namespace

ChildEnv child_base_env() {
  ChildEnv env;
  for (const char* name :
       {"PATH", "HOME", "USER", "LANG", "LC_ALL", "TMPDIR", "SSL_CERT_FILE", "CODEX_CA_CERTIFICATE"}) {
    copy_variable(env, name);
  }
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  env["NO_COLOR"] = "1";
  return env;
}

ChildEnv systemctl_user_env() {
  ChildEnv env = child_base_env();
  copy_variable(env, "XDG_RUNTIME_DIR");
  copy_variable(env, "DBUS_SESSION_BUS_ADDRESS");
  return env;
}

}  // namespace tarv
