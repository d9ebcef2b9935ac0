// The `backup` and `restore` commands: an encrypted copy of config.json and
// the service's store, and its return into a home directory under the
// runtime lock.
#pragma once

#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.hpp"
#include "backup/restore_swap.hpp"
#include "util/json.hpp"
#include "util/private_files.hpp"

namespace tarv {

// Reads the passphrase from its file (one final line ending removed, at most
// 64 KiB) and, for a restore, the backup file, each a step a signal abandons
// (either may be a stalled pipe); runs the backup or the restore and prints its result; the
// passphrase is wiped whatever the outcome. SIGINT, SIGTERM and SIGHUP end it with
// "Backup interrupted" or "Restore interrupted", its staging removed.
boost::asio::awaitable<void> run_backup_command(bool json_output, std::filesystem::path home,
                                                std::filesystem::path backup, std::filesystem::path passphrase_file,
                                                bool restore);

// Writes a new backup file at output; gives {file, files}. A cancelled
// `stop` ends it at its next step, before the output is written. The file
// goes into place through move_without_replacing with `rename`.
Json create_backup(const std::filesystem::path& home, const std::filesystem::path& output,
                   std::string_view passphrase, const CancellationToken& stop = {},
                   RenameNoReplace rename = rename_noreplace_call);

// Puts the backup's files into home and leaves restore-pending.json; gives
// {root, files, requiresProviderLogin}. Every rename of the swap goes through
// `rename`. A cancelled `stop` ends it at its next step before the swap.
Json restore_backup(const std::filesystem::path& home, const std::filesystem::path& backup,
                    std::string_view passphrase, const RenameFile& rename = rename_file,
                    const CancellationToken& stop = {});

// restore_backup from the backup file's bytes, already read.
Json restore_backup_bytes(const std::filesystem::path& home, std::string_view file, std::string_view passphrase,
                          const RenameFile& rename = rename_file, const CancellationToken& stop = {});

}  // namespace tarv
