// Codex's whole configuration as "-c key=value" overrides: no Codex
// configuration file is ever written.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace tarv {

// Dotted configuration keys and their values in argument order. Setting a key
// that is present replaces its value in place.
class CodexOverrides {
 public:
  void set(std::string_view key, Json value);
  const Json* find(std::string_view key) const;
  const std::vector<std::pair<std::string, Json>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, Json>> entries_;
};

// Switched off for every Codex child; the review turn checks the same list in
// Codex's effective configuration.
inline constexpr std::array<std::string_view, 26> kDisabledCodexFeatures{
    "shell_tool", "unified_exec", "apps", "plugins", "hooks", "view_image", "image_generation", "browser_use",
    "browser_use_external", "browser_use_full_cdp_access", "computer_use", "in_app_browser",
    "in_app_local_automation", "artifact", "code_mode_only", "memories", "skill_search",
    "skill_mcp_dependency_install", "tool_suggest", "request_permissions_tool", "worktrees", "goals",
    "shell_snapshot", "remote_plugin", "recommended_plugins", "unbounded_connection_retries",
};

// The model provider keys: OpenAI with a ChatGPT login, or the proxy that
// the settings' codexProxy names.
CodexOverrides transport_overrides(const Json& settings);

// The transport keys, then what every Codex child shares: no approvals, a
// read-only sandbox, no web search, no project documents, no host skills and
// the disabled features.
CodexOverrides base_codex_overrides(const Json& settings);

// "-c", "key=value" per entry, in order.
std::vector<std::string> overrides_to_args(const CodexOverrides& overrides);

// TOML value text without spaces: arrays and inline tables with quoted keys,
// everything else as compact JSON (a JSON string is a TOML basic string once
// DEL is escaped too).
std::string render_toml_value(const Json& value);

// Appends {"path", "enabled": false} for each regular file "SKILL.md" in dir
// and up to five levels below it; links are never followed and a missing dir
// adds nothing. Throws OsError.
void collect_host_skills(const std::filesystem::path& dir, int depth, std::vector<Json>& skills);

}  // namespace tarv
