/*
 * Refuses port and role changes that an existing installation cannot take, and quotes text for a
 * systemd command line. Refusals are thrown as `Error`, and `check_setup_port` writes to the
 * configuration only after its tests have passed. Order matters to the caller: `check_role_switch`
 * compares against the role still saved in the configuration, while `check_setup_port` reads the
 * role from it and so needs the new one in place.
 */
#include "setup/setup_checks.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "store/store_file.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBadPort = "Provide a numeric setup port between 1 and 65535";

// Takes a JSON integer or its decimal text: 8080, `8080` and `+8080` all give 8080, while 0,
// 65536, 80.5 and an empty string give nullopt.
std::optional<std::int64_t> port_number(const Json& value) {
  if (value.is_number_integer()) {
    const auto port = value.get<std::int64_t>();
    // Tested in its own type, because an unsigned value too large for a signed 64-bit integer does
    // not keep its value in `port`.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > 65535) return std::nullopt;
    return port >= 1 && port <= 65535 ? std::optional(port) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
    if (port > 65535) return std::nullopt;
  }
  return port >= 1 ? std::optional(port) : std::nullopt;
}

}  // namespace

void check_setup_port(Json& config, const Json& port) {
  const bool worker_only = json_str_field(config, "role") == "worker";
  if (port.is_null()) {
    // A worker is left out because its `serviceUrl` is the remote service's address; for the other
    // roles it is rebuilt from the saved port on each run.
    if (!worker_only) config["serviceUrl"] = "http://127.0.0.1:" + json_member(config, "port").dump();
    return;
  }
  const auto number = port_number(port);
  if (!number) throw Error(kBadPort);
  if (worker_only) throw Error("Worker-only setup has no listening port.");
  // Naming the saved port again is no change and passes even when an App or public address exists.
  const Json& saved = json_member(config, "port");
  const bool same = saved.is_number_integer() && saved.get<std::int64_t>() == *number &&
                    !(saved.is_number_unsigned() && saved.get<std::uint64_t>() > 65535);
  const Json& app = json_member(config, "app");
  if (!same && (!app.is_null() || !json_str_field(config, "publicUrl").empty())) {
    // The public address forwards to the saved port and the App's webhook goes
    // to that address: both are set up again, by the operator's choice.
    throw Error(fmt::format(
        "Choose --port before HTTPS or GitHub App onboarding. An existing installation needs an explicit route "
        "migration.\nKeep {} by leaving out --port, or set publicUrl and app to null in config.json and rerun "
        "tarv setup --port {} to redo the address and App steps for the new port.",
        port_number(saved) ? "port " + std::to_string(*port_number(saved)) : std::string("the saved port"), *number));
  }
  config["port"] = *number;
  config["serviceUrl"] = "http://127.0.0.1:" + std::to_string(*number);
}

void check_role_switch(const Json& config, std::string_view new_role, const fs::path& home) {
  const std::string current = json_str_field(config, "role");
  // Only changes that give up a duty are checked: `both` to `service` gives up the worker, and a
  // change to `worker` gives up the service. Going from `service` to `both` returns at once.
  const bool to_service = current == "both" && new_role == "service";
  const bool to_worker = new_role == "worker" && current != "worker";
  if (!to_service && !to_worker) return;

  const fs::path store = home / "service.sqlite";
  std::error_code error;
  (void)fs::status(store, error);
  // Without a store there is nothing to strand. Any other error refuses the change, since the
  // duties cannot be ruled out.
  if (error == std::errc::no_such_file_or_directory) return;
  if (error) throw fs::filesystem_error("Cannot read " + store.string(), store, error);

  // Giving up the worker asks about this machine's worker id; giving up the service asks without
  // an id.
  const std::optional<std::string> worker =
      to_worker ? std::nullopt : std::optional(json_str_field(json_member(config, "worker"), "id"));
  if (!store_holds_worker_duties(store, worker)) return;
  if (to_service) {
    throw Error(
        "Cannot switch to service-only: repositories or unfinished reviews still require this machine's local "
        "worker. Keep role both. tarv pair creates a new worker and does not migrate repositories or saved "
        "sessions.");
  }
  throw Error(
      "Cannot switch to worker-only: repositories or unfinished reviews still require this machine's connection "
      "service. Set up a fresh worker installation; changing roles does not migrate service data.");
}

std::string check_systemd_argument(std::string_view text) {
  // The explicit length 3 is needed because the literal starts with NUL and would otherwise be an
  // empty set.
  if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    throw Error("Invalid character in systemd argument");
  }
  std::string quoted = "\"";
  // Backslash and quote are escaped for the quoted string; `%` and `$` are doubled because systemd
  // expands specifiers and variables even inside quotes. A text of `50% $x` becomes `"50%% $$x"`.
  for (const char c : text) {
    switch (c) {
      case '\\': quoted += "\\\\"; break;
      case '"': quoted += "\\\""; break;
      case '%': quoted += "%%"; break;
      case '$': quoted += "$$"; break;
      default: quoted += c;
    }
  }
  return quoted + "\"";
}

}  // namespace tarv
