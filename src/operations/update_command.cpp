#include "operations/update_command.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/interrupt_watch.hpp"
#include "async/sleep.hpp"
#include "install/archive_unpack.hpp"
#include "install/release_checksum.hpp"
#include "install/release_client.hpp"
#include "install/release_executable.hpp"
#include "install/release_files.hpp"
#include "install/release_install.hpp"
#include "install/release_links.hpp"
#include "install/release_target.hpp"
#include "install/release_version.hpp"
#include "operations/tool_command.hpp"
#include "operations/update_cycle.hpp"
#include "operations/update_drain.hpp"
#include "output/command_text.hpp"
#include "output/text_blocks.hpp"
#include "util/error.hpp"
#include "util/json_file.hpp"
#include "util/os_error.hpp"
#include "util/process_identity.hpp"
#include "util/runtime_files.hpp"
#include "util/runtime_lock.hpp"
#include "util/staging.hpp"
#include "util/version.hpp"

namespace tarv {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kReleaseArchiveCap = 268'435'456;
constexpr std::size_t kChecksumListCap = 1'048'576;
constexpr int kUpdateTimeoutSeconds = 120;
constexpr std::chrono::seconds kStoppingRuntimeWait(30);
constexpr std::chrono::milliseconds kStoppingRuntimePoll(200);

bool is_expected_version_output(const std::string& output, const std::string& version) {
  return output == version || output == "tarv " + version || output == "Tarv " + version;
}

// The live process that holds runtime.lock, if any.
std::optional<std::uint32_t> runtime_holder(const fs::path& home) {
  const std::optional<std::uint32_t> holder = check_process_identity(home / "runtime.lock");
  if (holder && pid_alive(static_cast<std::int32_t>(*holder))) return holder;
  return std::nullopt;
}

// Whether ready.json names the process: a `tarv run` removes it first when it
// stops, so one it still names runs on. An unreadable file names nobody.
bool runtime_ready(const fs::path& home, std::uint32_t pid) {
  try {
    const std::optional<Json> ready = read_json_file(home / kReadyFile);
    return ready && pid_field_equals(*ready, pid);
  } catch (const std::exception&) {
    return false;
  }
}

// Without a systemd user manager Tarv runs only as `tarv run`, which an update
// cannot stop or start: it goes ahead only while none runs. A `tarv run` that
// is stopping (its terminal closed, pausing its reviews) is waited for, up to
// kStoppingRuntimeWait. True when there is no user manager.
boost::asio::awaitable<bool> check_without_user_manager(const fs::path& home, InterruptWatch& watch) {
  if (!co_await watch.race(user_manager_unreachable(home))) co_return false;
  const auto deadline = std::chrono::steady_clock::now() + kStoppingRuntimeWait;
  bool announced = false;
  for (std::optional<std::uint32_t> holder = runtime_holder(home); holder; holder = runtime_holder(home)) {
    if (runtime_ready(home, *holder) || std::chrono::steady_clock::now() >= deadline) {
      throw Error(fmt::format("Stop tarv run (pid {}) first: without a systemd user manager the update switches the "
                              "release only while Tarv is stopped. Nothing was changed.",
                              *holder));
    }
    if (!announced) {
      write_stderr_line(fmt::format("Waiting for tarv run (pid {}) to stop.", *holder));
      announced = true;
    }
    co_await watch.race(sleep_for(kStoppingRuntimePoll));
  }
  co_return true;
}

// The switch made while no runtime runs: runtime.lock is held meanwhile, so
// that no `tarv run` starts half way, and the new executable must answer its
// version through the `current` link, else the switch is undone.
boost::asio::awaitable<void> switch_stopped_release(const fs::path& home, const fs::path& staged,
                                                    const std::string& version, InterruptWatch& watch) {
  const RuntimeLockGuard runtime = acquire_runtime_lock(home / "runtime.lock");
  const LinkChange change = activate_release(home, staged);
  std::exception_ptr failure;
  try {
    const std::string answer = co_await watch.race(probe_executable_version(current_executable_path(home)));
    if (!is_expected_version_output(answer, version)) throw Error("The new Tarv executable reported another version");
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  try {
    rollback_activation(change);
  } catch (...) {
    throw Error(fmt::format("{}; Could not restore previous executable: {}", error_with_causes(failure),
                            error_with_causes(std::current_exception())));
  }
  throw error_with_added_line(failure, "The previous release is active again. Start tarv run again.");
}

// Makes the staged release the active one: through the runtime cycle where a
// user manager runs Tarv, else by switching while Tarv is stopped.
boost::asio::awaitable<void> activate_staged(UpdateCycleContext& context, bool without_user_manager) {
  if (without_user_manager) {
    co_await switch_stopped_release(context.home, context.staged_executable, context.version, *context.interrupt);
  } else {
    co_await cycle_runtime_for_update(context);
  }
}

// A release directory that this update created is removed again unless it
// became the active one: a build that was not installed leaves nothing.
class NewReleaseDirectory {
 public:
  NewReleaseDirectory(fs::path home, fs::path release)
      : home_(std::move(home)), release_(std::move(release)), existed_(fs::exists(fs::symlink_status(release_))) {}
  NewReleaseDirectory(const NewReleaseDirectory&) = delete;
  NewReleaseDirectory& operator=(const NewReleaseDirectory&) = delete;
  ~NewReleaseDirectory() {
    if (existed_) return;
    std::error_code ec;
    const fs::path active = fs::read_symlink(home_ / "current", ec);
    if (!ec && same_path_components(active, release_)) return;
    fs::remove_all(release_, ec);  // best effort: a later update reuses or replaces it
  }

 private:
  fs::path home_;
  fs::path release_;
  bool existed_;
};

std::string installed_digest(const fs::path& home, const CancellationToken& stop) {
  try {
    return file_sha256_hex(current_executable_path(home), stop);
  } catch (const OsError& e) {
    if (e.code() != ENOENT) throw;
    return "";
  }
}

boost::asio::awaitable<Json> update_from_build(fs::path home, Json config, fs::path build, InterruptWatch& watch) {
  const fs::path executable = absolute_path(build);
  const std::string version = co_await watch.race(probe_executable_version(executable));
  try {
    parse_release_version(version);
  } catch (const Error&) {
    // Not quoted: the output is whatever that file printed.
    throw Error(fmt::format("{} did not report a Tarv version", single_line_text(executable.string())));
  }
  auto digests = [&](const CancellationToken& stop) {
    return std::make_pair(file_sha256_hex(executable, stop), installed_digest(home, stop));
  };
  const auto [digest, installed] = co_await watch.run_blocking(std::move(digests));
  const std::string build_id = digest.substr(0, 16);
  if (digest == installed) {
    co_return Json{
        {"updated", false}, {"version", version}, {"build", build_id}, {"message", "This build is already installed."}};
  }
  const bool without_user_manager = co_await check_without_user_manager(home, watch);

  UpdateCycleContext context{home, std::move(config), version, {}, std::nullopt, std::nullopt, {}, &watch};
  if (!without_user_manager) {
    // What the restored runtime shows should the cycle revert: the installed
    // build, which need not be this program's version.
    try {
      const std::string previous = co_await watch.race(probe_executable_version(current_executable_path(home)));
      parse_release_version(previous);
      context.previous_version = previous;
    } catch (const Error&) {
      watch.check();  // else the installed build is broken: the cycle's revert finds that out
    }
  }
  const NewReleaseDirectory release(home, home / "releases" / fmt::format("{}-{}", version, build_id));
  auto stage = [&](const CancellationToken& stop) { return stage_release(home, executable, version, stop); };
  context.staged_executable = co_await watch.run_blocking(std::move(stage));
  co_await activate_staged(context, without_user_manager);
  Json result{{"updated", true}, {"version", version}, {"build", build_id}};
  if (without_user_manager) result["restarted"] = false;
  co_return result;
}

}  // namespace

boost::asio::awaitable<Json> run_update(fs::path home, Json config, std::optional<fs::path> build) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  const std::unique_ptr<InterruptWatch> listening = [&] {
    try {
      return std::make_unique<InterruptWatch>(executor, "Update interrupted");
    } catch (...) {
      rethrow_with_context("Cannot listen for update interruption");
    }
  }();
  InterruptWatch& watch = *listening;
  const RuntimeLockGuard lock = acquire_install_lock(home);
  home = absolute_path(home);
  co_await watch.race(clear_orphaned_update_drain(home, config, false));
  // The lock keeps every other update away: what is there was left behind.
  remove_stale_staging(home, ".update-");
  if (build) co_return co_await update_from_build(home, std::move(config), *build, watch);

  const auto client = release_http_client(false, kUpdateTimeoutSeconds);
  const std::string version = co_await watch.race(fetch_latest_release_version(*client));
  // An older published version never downgrades.
  if (parse_release_version(version) <= parse_release_version(kVersion)) {
    co_return Json{{"updated", false}, {"message", "Tarv is current."}};
  }
  const bool without_user_manager = co_await check_without_user_manager(home, watch);

  std::filesystem::path staged;
  {
    ensure_plain_directory(home);
    const StagingDirectory staging(home, ".update-");
    const std::string base = fmt::format("{}/releases/v{}", release_base_url(), version);
    const std::string archive_name = fmt::format("tarv-v{}-linux-{}.tar.gz", version, kReleaseArchWord);
    const std::filesystem::path archive = staging.path() / archive_name;
    const DownloadedFile download = co_await watch.race(
        download_release_file(base + "/" + archive_name, archive, kReleaseArchiveCap, *client));
    const std::string sums = co_await watch.race(fetch_release_text(base + "/SHA256SUMS", kChecksumListCap, *client));
    verify_release_checksum(sums, archive_name, download.sha256);
    const std::filesystem::path unpacked = staging.path() / "unpacked";
    auto unpack = [&](const CancellationToken& stop) {
      unpack_release_archive(archive, unpacked, ArchiveKind::kTarvRelease, stop);
    };
    co_await watch.run_blocking(std::move(unpack));
    const std::filesystem::path executable = unpacked / "tarv";
    check_release_executable(executable, kReleaseElfMachine);
    if (!is_expected_version_output(co_await watch.race(probe_executable_version(executable)), version)) {
      throw Error("Downloaded Tarv executable reported an unexpected version");
    }
    auto stage = [&](const CancellationToken& stop) { return stage_release(home, executable, version, stop); };
    staged = co_await watch.run_blocking(std::move(stage));
  }
  watch.check();

  UpdateCycleContext context{home, std::move(config), version, staged, std::nullopt, std::nullopt, {}, &watch};
  co_await activate_staged(context, without_user_manager);
  Json result{{"updated", true}, {"version", version}};
  if (without_user_manager) result["restarted"] = false;
  co_return result;
}

}  // namespace tarv
