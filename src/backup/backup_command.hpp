// The `backup` and `restore` commands: an encrypted copy of config.json and
// the service's store, and its return into a home directory under the
// runtime lock.
#pragma once

#include <filesystem>
#include <string_view>

#include "backup/restore_swap.hpp"
#include "util/json.hpp"

namespace tarv {

// Reads the passphrase from its file (one final line ending removed), runs
// the backup or the restore and prints its result; the passphrase is wiped
// whatever the outcome.
void run_backup_command(bool json_output, const std::filesystem::path& home, const std::filesystem::path& backup,
                        const std::filesystem::path& passphrase_file, bool restore);

// Writes a new backup file at output; gives {file, files}.
Json create_backup(const std::filesystem::path& home, const std::filesystem::path& output,
                   std::string_view passphrase);

// Puts the backup's files into home and leaves restore-pending.json; gives
// {root, files, requiresProviderLogin}. Every rename of the swap goes through
// `rename`.
Json restore_backup(const std::filesystem::path& home, const std::filesystem::path& backup,
                    std::string_view passphrase, const RenameFile& rename = rename_file);

}  // namespace tarv
