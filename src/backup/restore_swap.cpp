#include "backup/restore_swap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/os_error.hpp"
#include "util/private_files.hpp"
#include "util/staging.hpp"
#include "util/unique_fd.hpp"

namespace tarv {

namespace {

constexpr std::array<std::string_view, 5> kLiveFiles = {"config.json", "service.sqlite", "service.sqlite-wal",
                                                        "service.sqlite-shm", "restore-pending.json"};

std::string previous_name(std::string_view name) { return std::string(name) + ".previous"; }

}  // namespace

void rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(system_path(from), system_path(to)) != 0) throw OsError(errno, " at path " + to.native());
}

void swap_restored_files(const std::filesystem::path& home, const std::filesystem::path& staging,
                         const std::vector<std::string>& names, const RenameFile& rename) {
  std::vector<std::string> moved;
  std::vector<std::string> placed;
  try {
    for (std::string_view name : kLiveFiles) {
      // A link in the name is moved aside as itself.
      if (!file_exists(home / name, false)) continue;
      rename(home / name, staging / previous_name(name));
      moved.emplace_back(name);
    }
    for (const std::string& name : names) {
      rename(staging / name, home / name);
      placed.push_back(name);
    }
    sync_directory(home);
    return;
  } catch (const std::exception& first) {
    try {
      for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
        if (::unlink(system_path(home / *it)) != 0) throw OsError(errno, " at path " + (home / *it).native());
      }
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) rename(staging / previous_name(*it), home / *it);
    } catch (const std::exception& rollback) {
      throw RollbackError(fmt::format("{}; rollback failed: {}", fmt::join(error_chain(first), ": "),
                                      fmt::join(error_chain(rollback), ": ")));
    }
    throw;
  }
}

}  // namespace tarv
