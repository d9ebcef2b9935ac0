// The environment of a child program. No child inherits the program's own
// environment: it gets an allow-listed handful of variables plus fixed values
// that keep git from prompting or reading system and user configuration and
// keep tools from colouring their output.
#pragma once

#include <map>
#include <string>

namespace tarv {

// Variable name to value; a name occurs once, a later insertion replaces.
using ChildEnv = std::map<std::string, std::string>;

// PATH, HOME, USER, LANG, LC_ALL, TMPDIR, SSL_CERT_FILE and
// CODEX_CA_CERTIFICATE when set, valid UTF-8 and not empty, plus
// GIT_TERMINAL_PROMPT=0, GIT_CONFIG_NOSYSTEM=1, GIT_CONFIG_GLOBAL=/dev/null
// and NO_COLOR=1. Reads the environment at each call.
ChildEnv child_base_env();

// child_base_env() plus XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS under the
// same rule: what systemctl, journalctl and loginctl need to reach the user's
// manager and journal.
ChildEnv systemctl_user_env();

}  // namespace tarv
