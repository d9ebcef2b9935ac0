#include "backup/restore_swap.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "output/command_text.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/json_file.hpp"
#include "util/os_error.hpp"
#include "util/private_files.hpp"
#include "util/staging.hpp"

namespace tarv {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kLiveFiles = {"config.json", "service.sqlite", "service.sqlite-wal",
                                                        "service.sqlite-shm", "restore-pending.json"};

std::string previous_name(std::string_view name) { return std::string(name) + ".previous"; }

// Which files move where: the live files moved aside and the staged files
// placed, both in the order the swap takes them.
struct SwapJournal {
  fs::path staging;
  std::vector<std::string> previous;
  std::vector<std::string> restored;
};

Json journal_json(const SwapJournal& journal) {
  return Json{{"version", 1},
              {"staging", journal.staging.filename().native()},
              {"previous", journal.previous},
              {"restored", journal.restored}};
}

std::vector<std::string> live_names(const Json& value) {
  std::vector<std::string> names;
  if (!value.is_array()) throw Error("not a list of names");
  for (const Json& name : value) {
    if (!name.is_string() ||
        std::find(kLiveFiles.begin(), kLiveFiles.end(), name.get_ref<const std::string&>()) == kLiveFiles.end()) {
      throw Error("not a list of names");
    }
    names.push_back(name.get<std::string>());
  }
  return names;
}

std::optional<SwapJournal> read_journal(const fs::path& home) {
  const fs::path path = home / kRestoreJournalName;
  const std::optional<Json> text = read_json_file(path);
  if (!text) return std::nullopt;
  try {
    const Json& staging = json_member(*text, "staging");
    if (!json_equal(json_member(*text, "version"), Json(1)) || !staging.is_string() ||
        !is_staging_name(staging.get_ref<const std::string&>(), ".restore-")) {
      throw Error("unknown version or staging directory");
    }
    return SwapJournal{home / staging.get<std::string>(), live_names(json_member(*text, "previous")),
                       live_names(json_member(*text, "restored"))};
  } catch (...) {
    rethrow_with_context("Invalid restore journal " + path.native());
  }
}

void remove_journal(const fs::path& home) {
  const fs::path path = home / kRestoreJournalName;
  if (::unlink(system_path(path)) != 0 && errno != ENOENT) throw OsError(errno, " at path " + path.native());
}

bool all_placed(const SwapJournal& journal) {
  return std::none_of(journal.restored.begin(), journal.restored.end(),
                      [&](const std::string& name) { return file_exists(journal.staging / name, false); });
}

// The old files go once every staged file is placed, before the journal.
void finish_swap(const fs::path& home, const SwapJournal& journal) {
  for (const std::string& name : journal.previous) {
    const fs::path old = journal.staging / previous_name(name);
    if (::unlink(system_path(old)) != 0 && errno != ENOENT) throw OsError(errno, " at path " + old.native());
  }
  remove_journal(home);
}

// Safe to repeat after a rollback cut short: a staged file is only ever
// moved, so whatever is missing from staging is in the home.
void roll_back_swap(const fs::path& home, const SwapJournal& journal, const RenameFile& rename) {
  for (auto it = journal.restored.rbegin(); it != journal.restored.rend(); ++it) {
    if (!file_exists(journal.staging / *it, false) && file_exists(home / *it, false)) {
      rename(home / *it, journal.staging / *it);
    }
  }
  for (auto it = journal.previous.rbegin(); it != journal.previous.rend(); ++it) {
    if (file_exists(journal.staging / previous_name(*it), false)) {
      rename(journal.staging / previous_name(*it), home / *it);
    }
  }
  sync_directory(home);
  remove_journal(home);
}

}  // namespace

void rename_file(const fs::path& from, const fs::path& to) {
  if (std::rename(system_path(from), system_path(to)) != 0) throw OsError(errno, " at path " + to.native());
}

void swap_restored_files(const fs::path& home, const fs::path& staging, const std::vector<std::string>& names,
                         const RenameFile& rename) {
  SwapJournal journal{staging, {}, names};
  for (std::string_view name : kLiveFiles) {
    // A link in the name is moved aside as itself.
    if (file_exists(home / name, false)) journal.previous.emplace_back(name);
  }
  write_json_file(home / kRestoreJournalName, journal_json(journal));
  try {
    for (const std::string& name : journal.previous) rename(home / name, staging / previous_name(name));
    for (const std::string& name : names) rename(staging / name, home / name);
    sync_directory(home);
  } catch (const std::exception& first) {
    try {
      roll_back_swap(home, journal, rename);
    } catch (const std::exception& rollback) {
      throw RollbackError(fmt::format("{}; rollback failed: {}", fmt::join(error_chain(first), ": "),
                                      fmt::join(error_chain(rollback), ": ")));
    }
    throw;
  }
  try {
    finish_swap(home, journal);
  } catch (...) {
    // The restore is done; the next command that takes the runtime lock
    // removes what is left.
  }
}

bool holds_previous_files(const fs::path& staging) {
  std::error_code error;
  for (fs::directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".previous") return true;
  }
  return static_cast<bool>(error);
}

namespace {

// The directories (not links) directly inside dir; none when it cannot be listed.
std::vector<fs::path> subdirectories(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) found.push_back(it->path());
  }
  return found;
}

// Every folder where the runtime writes whole files: the home, reports/ and
// logs/, each review's own directory and the runtime directory of each of
// its delegated tasks.
void remove_stale_temp_files_everywhere(const fs::path& home) {
  std::vector<fs::path> folders = {home, home / "reports", home / "logs"};
  for (const fs::path& review : subdirectories(home / "reviews")) {
    folders.push_back(review);
    for (const fs::path& task : subdirectories(review / "tasks")) folders.push_back(task / "runtime");
  }
  for (const fs::path& folder : folders) {
    std::error_code error;
    // A link is not followed: what it points at is not the home's.
    if (folder == home || fs::symlink_status(folder, error).type() == fs::file_type::directory) {
      remove_stale_temp_files(folder);
    }
  }
}

}  // namespace

void remove_killed_leftovers(const fs::path& home) {
  remove_stale_staging(home, ".backup-");
  remove_stale_staging(home, ".restore-", holds_previous_files);
  remove_stale_temp_files_everywhere(home);
}

void settle_restore_swap(const fs::path& home) {
  const std::optional<SwapJournal> journal = read_journal(home);
  if (!journal) return;
  const bool finish = all_placed(*journal);
  try {
    finish ? finish_swap(home, *journal) : roll_back_swap(home, *journal, rename_file);
  } catch (...) {
    rethrow_with_context("An interrupted restore could not be settled; its files are in " +
                         journal->staging.native());
  }
  remove_tree_quietly(journal->staging);
  write_stderr_line(finish ? "Finished the file swap of an interrupted restore"
                           : "Rolled back the file swap of an interrupted restore; the previous files are in place");
}

}  // namespace tarv
