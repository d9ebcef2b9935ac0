/*
 * Builds the ordered list of configuration keys for a Codex command line and turns it into
 * arguments. The transport keys come first, the shared restrictions follow, and a caller can still
 * replace or append keys through set before overrides_to_args renders the list. Values stay JSON
 * until that last step, where render_toml_value writes them as TOML. The directory walk at the end
 * is separate: it yields JSON objects of a shape the same renderer can write.
 */
#include "provider/codex_overrides.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace fs = std::filesystem;

void CodexOverrides::set(std::string_view key, Json value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  // A new key goes to the end, while a replaced one keeps its place, so the order of arguments is
  // that of first insertion and no key occurs twice.
  entries_.emplace_back(std::string(key), std::move(value));
}

// The pointer refers into the entry list, so a later set that appends can invalidate it.
const Json* CodexOverrides::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

CodexOverrides transport_overrides(const Json& settings) {
  CodexOverrides overrides;
  const Json* proxy = json_find(settings, "codexProxy");
  // A codexProxy that is missing or is not an object selects the direct OpenAI provider.
  if (proxy == nullptr || !proxy->is_object()) {
    overrides.set("model_provider", "openai");
    overrides.set("forced_login_method", "chatgpt");
    return overrides;
  }
  overrides.set("model_provider", "tarv_proxy");
  overrides.set("model_providers.tarv_proxy.name", "Tarv account proxy");
  overrides.set("model_providers.tarv_proxy.base_url", json_member(*proxy, "baseUrl"));
  overrides.set("model_providers.tarv_proxy.wire_api", "responses");
  overrides.set("model_providers.tarv_proxy.requires_openai_auth", false);
  overrides.set("model_providers.tarv_proxy.supports_websockets", false);
  // Names the variable instead of holding its value: the token travels in the child's environment
  // and stays out of the argument list.
  overrides.set("model_providers.tarv_proxy.env_key", "TARV_CODEX_PROXY_TOKEN");
  return overrides;
}

CodexOverrides base_codex_overrides(const Json& settings) {
  CodexOverrides overrides = transport_overrides(settings);
  overrides.set("cli_auth_credentials_store", "file");
  overrides.set("approval_policy", "never");
  overrides.set("sandbox_mode", "read-only");
  overrides.set("web_search", "disabled");
  overrides.set("project_doc_max_bytes", 0);
  overrides.set("features.skip_host_skill_discovery", true);
  overrides.set("features.code_mode_host", true);
  overrides.set("features.code_mode.enabled", true);
  overrides.set("features.code_mode.excluded_tool_namespaces", Json::array({"functions"}));
  for (std::string_view feature : kDisabledCodexFeatures) {
    overrides.set(fmt::format("features.{}", feature), false);
  }
  return overrides;
}

// The key "sandbox_mode" with the value "read-only" becomes the two arguments -c and
// sandbox_mode="read-only"; the quotes belong to the argument, since the value must be TOML.
std::vector<std::string> overrides_to_args(const CodexOverrides& overrides) {
  std::vector<std::string> args;
  args.reserve(overrides.entries().size() * 2);
  for (const auto& [key, value] : overrides.entries()) {
    args.emplace_back("-c");
    args.push_back(key + "=" + render_toml_value(value));
  }
  return args;
}

namespace {

// JSON leaves DEL raw, a TOML basic string may not hold it. In JSON text the
// byte 0x7F occurs only inside strings (UTF-8 continuation bytes are higher).
std::string toml_scalar(const Json& value) {
  const std::string json = compact_json(value);
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    if (c == '\x7f') {
      out += "\\u007F";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Recurses into arrays and objects, so [{"path": "/a"}] becomes [{"path"="/a"}]; empty ones give
// [] and {}.
std::string render_toml_value(const Json& value) {
  std::string out;
  if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      out += render_toml_value(value[i]);
    }
    out += ']';
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      // Quoting the key keeps a dot or a space inside it from being read as TOML key syntax.
      out += toml_scalar(Json(key));
      out += '=';
      out += render_toml_value(member);
    }
    out += '}';
  } else {
    out = toml_scalar(value);
  }
  return out;
}

// Started at depth 0, the walk reads directories at depths 0 to 5. On an error, entries found
// earlier remain in skills.
void collect_host_skills(const fs::path& dir, int depth, std::vector<Json>& skills) {
  if (depth >= 6) return;
  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(system_path(dir)), ::closedir);
  if (!handle) {
    if (errno == ENOENT) return;
    throw OsError(errno, " at path " + dir.native());
  }
  while (true) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) throw OsError(errno, " at path " + dir.native());
      return;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = dir / name;
    unsigned char type = entry->d_type;
    // Some file systems do not report a type. lstat keeps a link a link, and whatever is neither
    // directory nor regular file is marked DT_LNK, which both branches below pass over.
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) throw OsError(errno, " at path " + path.native());
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      collect_host_skills(path, depth + 1, skills);
    } else if (type == DT_REG && name == "SKILL.md") {
      // A skill that cannot be named in the configuration cannot be switched
      // off; refusing is safer than letting Codex load it.
      if (!is_valid_utf8(path.native())) throw Error("A Codex skill path is not valid UTF-8");
      skills.push_back(Json{{"path", path.native()}, {"enabled", false}});
    }
  }
}

}  // namespace tarv
