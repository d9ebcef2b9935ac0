// One runtime per home directory (and one setup, one installation): an
// exclusive flock on "<lock>.guard" held for the holder's life, and the lock
// file naming the holder {pid, start, nonce}, so that a lock file left by a
// crashed holder is recognised as stale and replaced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/unique_fd.hpp"

namespace tarv {

inline constexpr const char* kRuntimeLockRefusal =
    "Tarv is running, or its runtime lock needs inspection. Stop Tarv before continuing.";

// Holds the lock while it lives; dropping it removes the lock file (only while
// it still carries this nonce) and unlocks the guard. Move-only.
class RuntimeLockGuard {
 public:
  RuntimeLockGuard(std::filesystem::path path, std::string nonce, UniqueFd guard)
      : path_(std::move(path)), nonce_(std::move(nonce)), guard_(std::move(guard)) {}
  RuntimeLockGuard(RuntimeLockGuard&&) noexcept = default;
  RuntimeLockGuard& operator=(RuntimeLockGuard&& other) noexcept;
  ~RuntimeLockGuard() { release(); }

  const std::filesystem::path& path() const { return path_; }
  const std::string& nonce() const { return nonce_; }

 private:
  void release() noexcept;

  std::filesystem::path path_;
  std::string nonce_;
  UniqueFd guard_;
};

// The lock file parsed, or nullopt when it does not exist. Refuses a symbolic
// link (ELOOP), anything but a regular file (NotRegularFile) and more than
// 4096 bytes (FileTooLarge).
std::optional<Json> read_runtime_lock(const std::filesystem::path& path);

// Takes the lock at path (runtime.lock, setup.lock, install.lock). Refuses
// with kRuntimeLockRefusal while another process holds the guard (cause: the
// would-block error), when the lock file cannot be read (cause: that error),
// or when it names a live process that cannot be shown to be another one (no
// cause). File-system failures pass up as OsError.
RuntimeLockGuard acquire_runtime_lock(const std::filesystem::path& path);

}  // namespace tarv
