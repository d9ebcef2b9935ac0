#include "backup/backup_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/interrupt_watch.hpp"
#include "backup/backup_database.hpp"
#include "backup/backup_file.hpp"
#include "config/validate_config.hpp"
#include "operations/tool_command.hpp"
#include "output/command_text.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/home.hpp"
#include "util/os_error.hpp"
#include "util/private_files.hpp"
#include "util/runtime_lock.hpp"
#include "util/secret.hpp"
#include "util/staging.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace tarv {

namespace {

constexpr const char* kConfigName = "config.json";
constexpr const char* kStoreName = "service.sqlite";
constexpr const char* kRestorePendingName = "restore-pending.json";
constexpr std::size_t kPassphraseLimit = 64 * 1024;
constexpr const char* kOutputStagingPrefix = ".tarv-backup-";

// Relative paths are joined to the current directory; "." and ".." are
// resolved by name, without following links.
std::filesystem::path normalized_absolute(const std::filesystem::path& path) {
  if (path.empty()) throw Error("Path cannot be empty");
  if (path.is_absolute()) return normalize_path_lexically(path);
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  if (error) throw OsError(error.value());
  return normalize_path_lexically(cwd / path);
}

// Parses and validates a configuration; the parsed value is for the caller
// to wipe. A syntax error names only where it is: the parser's own message
// would quote the text there, a token as likely as anything.
void parse_config(std::string_view bytes, std::string_view origin, Json& config) {
  try {
    config = parse_state_json(bytes);
  } catch (...) {
    rethrow_with_context("Invalid JSON in " + std::string(origin));
  }
  normalize_json_numbers(config);
  validate_config(config);
}

SecretString read_passphrase(const std::filesystem::path& path) {
  SecretString passphrase(read_private_input(
      path, kPassphraseLimit, Error(fmt::format("Passphrase file {} exceeds the 64 KiB limit", path.native())),
      InputSource::kOperatorPath));
  std::string& text = passphrase.value();
  if (!is_valid_utf8(text)) throw Error("The passphrase file is not valid UTF-8");
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return passphrase;
}

// The output path holds a whole backup or nothing: the file is written in a
// held staging directory beside it (swept like other staging when a killed
// run left it) and renamed into place without replacing anything.
void write_backup_output(const std::filesystem::path& output, std::string_view sealed, RenameNoReplace rename) {
  const std::filesystem::path parent = output.parent_path();
  remove_stale_staging(parent, kOutputStagingPrefix);
  const StagingDirectory staging(parent, kOutputStagingPrefix);
  const std::filesystem::path written = staging.path() / "backup";
  write_new_private_file(written, sealed);
  move_without_replacing(written, output, rename);
  sync_directory(parent);
}

}  // namespace

Json create_backup(const std::filesystem::path& home_arg, const std::filesystem::path& output_arg,
                   std::string_view passphrase, const CancellationToken& stop, RenameNoReplace rename) {
  const auto home = normalized_absolute(home_arg);
  const auto output = normalized_absolute(output_arg);
  // Compared by real paths: the home is resolved, the output may be spelt
  // through a link to it.
  const auto real_output = real_path_as_far_as_exists(output);
  const auto real_home = real_path_as_far_as_exists(home);
  if (real_output == real_home / kConfigName || real_output == real_home / kStoreName) {
    throw Error("Backup output cannot replace live Tarv state");
  }
  if (passphrase.empty()) throw Error("A backup passphrase is required");
  remove_stale_staging(home, ".backup-");
  // A mistyped or missing home fails here first: name it.
  const auto staging = [&] {
    try {
      return std::make_unique<StagingDirectory>(home, ".backup-");
    } catch (const OsError& e) {
      throw OsError(e.code(), " at path " + home.native());
    }
  }();

  Json payload = {{"version", 1}, {"createdAt", now_rfc3339()}, {"files", Json::object()}};
  JsonWipe wipe_payload{payload};
  Json& files = payload["files"];
  {
    const auto config_path = home / kConfigName;
    SecretString config_bytes(read_backup_input(config_path, InputSource::kOwnFile));
    Json config;
    JsonWipe wipe_config{config};
    parse_config(config_bytes.value(), config_path.native(), config);
    files[kConfigName] = base64_encode(config_bytes.value());
  }
  stop.check();
  if (file_exists(home / kStoreName, true)) {
    const auto snapshot = staging->path() / kStoreName;
    snapshot_database(home / kStoreName, snapshot, stop);
    verify_backup_database(snapshot, stop);
    stop.check();
    SecretString store_bytes(read_backup_input(snapshot, InputSource::kOwnFile));
    files[kStoreName] = base64_encode(store_bytes.value());
  }

  Json names = Json::array();
  for (const auto& [name, value] : files.items()) names.push_back(name);
  SecretString text(compact_json(payload));
  if (text.value().size() > kBackupPayloadLimit) throw backup_too_large_error();
  stop.check();
  const std::string sealed = seal_backup(text.value(), passphrase);
  stop.check();

  if (!output.has_relative_path()) throw Error("Backup output needs a parent directory");
  create_private_directories(output.parent_path());
  write_backup_output(output, sealed, rename);
  return Json{{"file", output.native()}, {"files", std::move(names)}};
}

Json restore_backup(const std::filesystem::path& home, const std::filesystem::path& backup,
                    std::string_view passphrase, const RenameFile& rename, const CancellationToken& stop) {
  const SecretString file(read_backup_input(backup, InputSource::kOperatorFileOrPipe));
  return restore_backup_bytes(home, file.value(), passphrase, rename, stop);
}

Json restore_backup_bytes(const std::filesystem::path& home_arg, std::string_view file, std::string_view passphrase,
                          const RenameFile& rename, const CancellationToken& stop) {
  const auto home = normalized_absolute(home_arg);
  OpenedBackup opened = open_backup(file, passphrase);
  stop.check();

  SecretString config_text;
  {
    Json config;
    JsonWipe wipe_config{config};
    for (const BackupEntry& entry : opened.files) {
      if (entry.name == kConfigName) parse_config(entry.bytes.value(), "config.json of the backup", config);
    }
    // This home's own Codex directory: provider state never travels in a backup.
    if (!config["worker"].is_object()) config["worker"] = Json::object();
    json_set(config["worker"], "codexHome", (home / "codex").native());
    config_text.value() = pretty_json(config) + "\n";
  }

  create_private_directories(home);
  RuntimeLockGuard lock = acquire_runtime_lock(home / "runtime.lock");
  settle_restore_swap(home);
  remove_stale_staging(home, ".restore-", holds_previous_files);
  StagingDirectory staging(home, ".restore-");

  std::vector<std::string> names;
  Json restored = Json::array();
  for (const BackupEntry& entry : opened.files) {
    const std::string& bytes = entry.name == kConfigName ? config_text.value() : entry.bytes.value();
    stop.check();
    write_new_private_file(staging.path() / entry.name, bytes);
    names.push_back(entry.name);
    restored.push_back(entry.name);
  }
  if (std::find(names.begin(), names.end(), kStoreName) != names.end()) {
    verify_backup_database(staging.path() / kStoreName, stop);
  }

  Json marker = {{"version", 1}, {"restoredAt", now_rfc3339()}, {"providerSessionsRestored", false}};
  if (opened.created_at) marker["backupCreatedAt"] = *opened.created_at;
  write_new_private_file(staging.path() / kRestorePendingName, compact_json(marker) + "\n");
  names.push_back(kRestorePendingName);

  // The swap is short and rolls itself back: once begun it is finished.
  stop.check();
  try {
    swap_restored_files(home, staging.path(), names, rename);
  } catch (const RollbackError&) {
    staging.keep();
    rethrow_with_context("Restore failed; previous files were retained in " + staging.path().native());
  }
  return Json{{"root", home.native()}, {"files", std::move(restored)}, {"requiresProviderLogin", true}};
}

boost::asio::awaitable<void> run_backup_command(bool json_output, std::filesystem::path home,
                                                std::filesystem::path backup, std::filesystem::path passphrase_file,
                                                bool restore) {
  InterruptWatch watch(co_await boost::asio::this_coro::executor,
                       restore ? "Restore interrupted" : "Backup interrupted");
  // The file may be a pipe or a terminal, whose read cannot be stopped.
  auto read = [passphrase_file](const CancellationToken&) { return read_passphrase(passphrase_file); };
  const SecretString passphrase = co_await watch.run_blocking(std::move(read), true);
  // So may the backup file of a restore (a pipe from another host).
  SecretString file;
  if (restore) {
    auto read_file = [backup](const CancellationToken&) {
      return SecretString(read_backup_input(backup, InputSource::kOperatorFileOrPipe));
    };
    file = co_await watch.run_blocking(std::move(read_file), true);
  }
  auto work = [&](const CancellationToken& stop) {
    return restore ? restore_backup_bytes(home, file.value(), passphrase.value(), rename_file, stop)
                   : create_backup(home, backup, passphrase.value(), stop);
  };
  const Json result = co_await watch.run_blocking(std::move(work));
  if (!restore || json_output) {
    print_command_result(json_output, restore ? "restore" : "backup", result);
    co_return;
  }
  // Where no user manager answers only `tarv run` starts Tarv. The restore is
  // done: a signal during this look keeps the usual line.
  bool foreground = false;
  try {
    foreground = co_await watch.race(user_manager_unreachable(home));
  } catch (const std::exception&) {
  }
  write_stdout(restored_text(result, foreground) + "\n");
}

}  // namespace tarv
