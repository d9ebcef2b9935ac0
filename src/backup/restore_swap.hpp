// The swap at the end of a restore: the live files move aside into the
// staging directory, the staged files take their places, and any failure puts
// everything back. A journal in the home, written before the first rename,
// says which files move, so that a swap cut short (SIGKILL, a crash, power
// loss) is finished or rolled back by the next command that takes the
// runtime lock.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace tarv {

inline constexpr const char* kRestoreJournalName = "restore-swap.json";

// One rename(2); throws OsError naming the target.
void rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

using RenameFile = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;

// The swap failed and so did its rollback: the moved-aside files are still in
// the staging directory. The message is the first failure's, then
// "; rollback failed: " and the rollback's.
class RollbackError : public Error {
 public:
  using Error::Error;
};

// Writes the journal, then moves config.json, service.sqlite, its -wal and
// -shm files and restore-pending.json (those that exist) from home into
// staging as "<name>.previous", renames each of `names` from staging into
// home and syncs home; the old files and the journal then go. On the first
// failure it rolls back (placed files back into staging, last first; old
// files renamed back, last first; the journal removed) and throws that
// failure, or a RollbackError, journal kept, when a rollback step failed too.
// Every rename goes through `rename`.
void swap_restored_files(const std::filesystem::path& home, const std::filesystem::path& staging,
                         const std::vector<std::string>& names, const RenameFile& rename = rename_file);

// For a caller holding the runtime lock, before it reads the home's config
// or opens its store: a swap whose journal remains is finished when every
// staged file was placed, else rolled back; its staging directory goes and
// one line on standard error says which. Throws, leaving the files as they
// are, when that fails or the journal is not one this program wrote.
void settle_restore_swap(const std::filesystem::path& home);

// A restore staging with ".previous" files that no journal names is where an
// older build's failed rollback (or a restore killed during its swap) left
// the operator's old files; one that cannot be listed counts as such.
bool holds_previous_files(const std::filesystem::path& staging);

// For the runtime's start, after settle_restore_swap: removes what runs that
// were killed left in the home and no live process holds, the staging of a
// backup (".backup-*", a readable copy of the store), of a restore without
// previous files (".restore-*", decrypted files) and the temp files of
// atomic writes in every folder that has them (the home, reports/, logs/,
// each review's directory and its tasks' runtime directories). Failures are
// ignored.
void remove_killed_leftovers(const std::filesystem::path& home);

}  // namespace tarv
