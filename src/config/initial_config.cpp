/*
 * Builds the default configuration and the redacted view of an existing one. The defaults are
 * assembled as a worker object that is then moved into the whole document, with null for values
 * not chosen yet. Redaction works on a copy and steps over members that are missing or have
 * another type, so it also serves incomplete configurations.
 */
#include "config/initial_config.hpp"

#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {
constexpr const char* kHidden = "[hidden]";

// Two random ids joined, so a token is twice as long as the worker id.
std::string long_token() { return random_hex_id() + random_hex_id(); }

void hide_app_secrets(Json* app) {
  if (app == nullptr || !app->is_object()) return;
  json_set(*app, "pem", kHidden);
  json_set(*app, "webhookSecret", kHidden);
}

// The pointer leads into value itself, so writing through it changes the view being built.
Json* find_member(Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}
}  // namespace

Json initial_config(const std::filesystem::path& home) {
  std::string codex_home = (home / "codex").native();
  // Checked before the path enters the document, since JSON strings must be valid UTF-8.
  if (!is_valid_utf8(codex_home)) throw Error("The Tarv home directory path is not valid UTF-8");
  // Integers are unsigned, as a parsed file gives them.
  Json worker = Json::object();
  worker["id"] = random_hex_id();
  worker["token"] = long_token();
  worker["concurrency"] = 3u;
  worker["codex"] = "codex";
  worker["codexHome"] = codex_home;
  worker["model"] = nullptr;
  worker["effort"] = nullptr;
  worker["subagents"] = Json{{"mode", "inherit"}, {"max", 8u}};
  worker["retry"] = Json{{"mode", "fixed"}, {"count", 10u}, {"delayMs", 5000u}};
  worker["timeoutMs"] = 0u;

  Json config = Json::object();
  config["version"] = 1u;
  config["role"] = "both";
  config["operator"] = nullptr;
  config["publicUrl"] = nullptr;
  config["port"] = 8787u;
  config["bind"] = "127.0.0.1";
  config["adminToken"] = long_token();
  // Repeats the bind address and port set above; a change to either default has to be made here
  // too.
  config["serviceUrl"] = "http://127.0.0.1:8787";
  config["worker"] = std::move(worker);
  config["catchUp"] = Json{{"enabled", true}, {"threshold", 10u}};
  config["auditIntervalMs"] = 3600000u;
  config["retentionDays"] = 7u;
  config["ingress"] = Json{{"type", "funnel"}};
  config["app"] = nullptr;
  return config;
}

Json redact_config_secrets(const Json& config) {
  Json view = config;
  if (!view.is_object()) return view;
  json_set(view, "adminToken", kHidden);
  if (Json* worker = find_member(view, "worker"); worker != nullptr && worker->is_object()) {
    json_set(*worker, "token", kHidden);
  }
  hide_app_secrets(find_member(view, "app"));
  // No type checks are needed here: find_member gives null for a non-object, and hide_app_secrets
  // ignores null.
  if (Json* pending = find_member(view, "pendingApp")) hide_app_secrets(find_member(*pending, "app"));
  return view;
}

}  // namespace tarv
