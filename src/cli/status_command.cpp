// `status`: the service's status document, or on a worker-only host the local
// worker's last report; then, at most once a day, the update notice.
#include <cstdio>
#include <limits>

#include "cli/command_handlers.hpp"
#include "install/release_client.hpp"
#include "install/release_version.hpp"
#include "operations/admin_client.hpp"
#include "operations/tool_command.hpp"
#include "output/command_text.hpp"
#include "util/error.hpp"
#include "util/json_file.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/version.hpp"
#include "worker/worker_status.hpp"

namespace tarv {

namespace {

constexpr std::int64_t kUpdateCheckIntervalMs = 86'400'000;
constexpr int kUpdateCheckTimeoutSeconds = 120;

std::optional<Json> read_stored_update_status(const std::filesystem::path& file) {
  try {
    return read_json_file(file);
  } catch (...) {
    return std::nullopt;  // an unreadable file counts as no stored check
  }
}

bool is_fresh(const std::optional<Json>& stored, std::int64_t now) {
  if (!stored || !stored->is_object()) return false;
  const Json* checked_at = json_find(*stored, "checkedAt");
  if (checked_at == nullptr || !checked_at->is_number_integer()) return false;
  if (checked_at->is_number_unsigned() &&
      checked_at->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return false;
  }
  const std::int64_t at = checked_at->get<std::int64_t>();
  // Compared without a difference: a checkedAt far in the past would overflow it.
  return at <= now && at > now - kUpdateCheckIntervalMs;
}

Json stored_member(const std::optional<Json>& stored, std::string_view key) {
  const Json* found = stored ? json_find(*stored, key) : nullptr;
  return found != nullptr ? *found : Json(nullptr);
}

// {"available", "version"} from the release host, or {"available": false,
// "warning"} when any step fails.
boost::asio::awaitable<Json> check_for_update() {
  try {
    const auto client = release_http_client(false, kUpdateCheckTimeoutSeconds);
    const std::string latest = co_await fetch_latest_release_version(*client);
    const bool newer = parse_release_version(latest) > parse_release_version(kVersion);
    co_return Json{{"available", newer}, {"version", latest}};
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return Json{{"available", false}, {"warning", printable_text(e.what())}};
  } catch (const std::exception& e) {
    co_return Json{{"available", false}, {"warning", printable_text(e.what())}};
  }
}

}  // namespace

boost::asio::awaitable<void> run_status(const CommandContext& context) {
  Json status;
  bool hint = false;
  if (context.worker_only()) {
    std::optional<Json> file = read_json_file(context.home / "worker-status.json");
    bool stopped = !file;
    status = file ? std::move(*file)
                  : Json{{"message", "No worker status yet. Run tarv start, then tarv doctor to check this worker."}};
    // A status file whose value is not an object is shown as it is.
    if (!context.json() && status.is_object() && !read_worker_status(context.home)) {
      json_set(status, "state", "stopped");
      json_set(status, "connection", "stopped");
      json_set(status, "active", Json::array());
      json_set(status, "message", "Worker is not running. Run tarv start, then tarv doctor to check this worker.");
      stopped = true;
    }
    hint = stopped && co_await user_manager_unreachable(context.home);
  } else {
    status = co_await call_admin_api(context.config, "status", nullptr);
  }
  print_command_result(context.json(), "status", status);
  // A notice, not part of the worker's status: scripts read the value as written.
  if (hint) write_stderr_line(kForegroundRunHint);
  co_await show_update_notice(context.home);
}

boost::asio::awaitable<void> show_update_notice(const std::filesystem::path& home) {
  const std::filesystem::path file = home / "update-status.json";
  const std::optional<Json> stored = read_stored_update_status(file);
  const std::int64_t now = now_ms();

  Json shown;
  if (is_fresh(stored, now)) {
    shown = *stored;
    json_set(shown, "cached", true);
  } else {
    const Json fresh = co_await check_for_update();
    const Json* warning = json_find(fresh, "warning");
    shown = Json::object();
    shown["checkedAt"] = now;
    shown["available"] = warning == nullptr ? fresh["available"] : stored_member(stored, "available");
    shown["version"] = warning == nullptr ? fresh["version"] : stored_member(stored, "version");
    shown["cached"] = warning != nullptr && stored.has_value();
    if (warning != nullptr) shown["warning"] = *warning;
    try {
      write_json_file(file, shown);
    } catch (...) {
      // A failed write only means the next status asks the release host again.
    }
  }
  const Json* available = json_find(shown, "available");
  if (available != nullptr && available->is_boolean() && available->get<bool>()) {
    write_stderr_line("A Tarv update is available. Run tarv update when ready.");
  }
  const Json* warning = json_find(shown, "warning");
  if (warning != nullptr && warning->is_string()) write_stderr_line(warning->get<std::string>());
}

}  // namespace tarv
