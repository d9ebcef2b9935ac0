// The swap at the end of a restore: the live files move aside into the
// staging directory, the staged files take their places, and any failure puts
// everything back.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace tarv {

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

// Moves config.json, service.sqlite, its -wal and -shm files and
// restore-pending.json (those that exist) from home into staging as
// "<name>.previous", renames each of `names` from staging into home and syncs
// home. On the first failure it rolls back (placed files removed, last first;
// old files renamed back, last first) and throws that failure, or a
// RollbackError when a rollback step failed too. Every rename goes through
// `rename`.
void swap_restored_files(const std::filesystem::path& home, const std::filesystem::path& staging,
                         const std::vector<std::string>& names, const RenameFile& rename = rename_file);

}  // namespace tarv
