#include "operations/update_command.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/interrupt_watch.hpp"
#include "install/archive_unpack.hpp"
#include "install/release_checksum.hpp"
#include "install/release_client.hpp"
#include "install/release_executable.hpp"
#include "install/release_files.hpp"
#include "install/release_install.hpp"
#include "install/release_target.hpp"
#include "install/release_version.hpp"
#include "operations/update_cycle.hpp"
#include "operations/update_drain.hpp"
#include "util/error.hpp"
#include "util/staging.hpp"
#include "util/version.hpp"

namespace tarv {

namespace {

constexpr std::uint64_t kReleaseArchiveCap = 268'435'456;
constexpr std::size_t kChecksumListCap = 1'048'576;
constexpr int kUpdateTimeoutSeconds = 120;

bool is_expected_version_output(const std::string& output, const std::string& version) {
  return output == version || output == "tarv " + version || output == "Tarv " + version;
}

}  // namespace

boost::asio::awaitable<Json> run_update(std::filesystem::path home, Json config) {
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
  co_await watch.race(clear_orphaned_update_drain(home, config, false));
  // The lock keeps every other update away: what is there was left behind.
  remove_stale_staging(home, ".update-");
  const auto client = release_http_client(false, kUpdateTimeoutSeconds);
  const std::string version = co_await watch.race(fetch_latest_release_version(*client));
  // An older published version never downgrades.
  if (parse_release_version(version) <= parse_release_version(kVersion)) {
    co_return Json{{"updated", false}, {"message", "Tarv is current."}};
  }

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

  UpdateCycleContext context{absolute_path(home), std::move(config), version, staged, std::nullopt, std::nullopt, {},
                             &watch};
  co_await cycle_runtime_for_update(context);
  co_return Json{{"updated", true}, {"version", version}};
}

}  // namespace tarv
