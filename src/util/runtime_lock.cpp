#include "util/runtime_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "util/bounded_read.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/json_file.hpp"
#include "util/os_error.hpp"
#include "util/process_identity.hpp"

namespace tarv {

namespace {

constexpr std::size_t kMaxLockSize = 4096;

[[noreturn]] void refuse(std::exception_ptr cause = nullptr) {
  throw Error(kRuntimeLockRefusal, std::move(cause));
}

std::filesystem::path guard_path(const std::filesystem::path& lock) {
  std::filesystem::path guard = lock;
  guard += ".guard";
  return guard;
}

// An existing lock file found while the guard was free: stale when its writer
// is gone or its pid now names another process. Refuses what cannot be judged.
bool lock_file_is_stale(const Json& lock) {
  const Json* pid_value = json_find(lock, "pid");
  auto pid = pid_value ? json_uint_in_range(*pid_value, 1, 4294967295u) : std::nullopt;
  if (!pid) refuse();
  // An id above 2147483647 wraps to a negative one, which is never alive.
  if (!pid_alive(static_cast<std::int32_t>(static_cast<std::uint32_t>(*pid)))) return true;
  auto current = process_start_time(static_cast<std::uint32_t>(*pid));
  if (!current) refuse();
  const Json* start = json_find(lock, "start");
  if (start == nullptr || start->is_null()) refuse();
  if (start->is_string() && start->get_ref<const std::string&>() == *current) refuse();
  return true;
}

// The cause of a refusal while the guard is held: the holder by its pid when
// the lock file names a live process that started when it says, else `held`.
std::exception_ptr holder_named(const std::filesystem::path& path, const OsError& held) {
  try {
    const std::optional<Json> lock = read_runtime_lock(path);
    const Json* pid_value = lock ? json_find(*lock, "pid") : nullptr;
    // 0: no pid that names a process.
    const std::uint64_t pid = pid_value ? json_uint_in_range(*pid_value, 1, 2147483647).value_or(0) : 0;
    const Json* start = lock ? json_find(*lock, "start") : nullptr;
    if (pid != 0 && start != nullptr && start->is_string() &&
        process_start_time(static_cast<std::uint32_t>(pid)) == start->get_ref<const std::string&>()) {
      return std::make_exception_ptr(Error(fmt::format("Tarv is running as process {}", pid)));
    }
  } catch (const std::exception&) {
    // The holder is mid-write or the file is unreadable: the plain refusal.
  }
  return std::make_exception_ptr(held);
}

}  // namespace

std::optional<Json> read_runtime_lock(const std::filesystem::path& path) {
  const std::optional<std::string> text = read_file_bounded(path, kMaxLockSize, FinalLink::kRefuse);
  if (!text) return std::nullopt;
  return parse_state_json(*text);
}

RuntimeLockGuard acquire_runtime_lock(const std::filesystem::path& path) {
  system_path(path);
  auto dir = path.parent_path();
  create_private_directories(dir.empty() ? std::filesystem::path(".") : dir);

  UniqueFd guard(::open(system_path(guard_path(path)),
                        O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!guard) throw_last_os_error();
  struct stat info {};
  if (::fstat(guard.get(), &info) != 0) throw_last_os_error();
  if (!S_ISREG(info.st_mode)) throw Error("Runtime guard must be a regular file");
  if (::flock(guard.get(), LOCK_EX | LOCK_NB) != 0) refuse(holder_named(path, OsError(errno)));

  std::optional<Json> existing;
  try {
    existing = read_runtime_lock(path);
  } catch (...) {
    refuse(std::current_exception());
  }
  if (existing && lock_file_is_stale(*existing)) {
    if (::unlink(system_path(path)) != 0) throw_last_os_error();
  }

  std::string nonce = random_hex_id();
  auto self = static_cast<std::uint32_t>(::getpid());
  auto start = process_start_time(self);
  Json lock = Json::object();
  lock["pid"] = self;
  lock["start"] = start ? Json(*start) : Json(nullptr);
  lock["nonce"] = nonce;
  write_json_file(path, lock);
  return RuntimeLockGuard(path, std::move(nonce), std::move(guard));
}

RuntimeLockGuard& RuntimeLockGuard::operator=(RuntimeLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    nonce_ = std::move(other.nonce_);
    guard_ = std::move(other.guard_);
  }
  return *this;
}

void RuntimeLockGuard::release() noexcept {
  if (!guard_) return;  // moved from
  // The file is removed before the guard is unlocked, so a new holder never
  // finds this holder's file. Every failure here is ignored: release cannot
  // report, and a file left behind is judged stale by the next holder.
  try {
    auto lock = read_runtime_lock(path_);
    if (lock && json_str_field(*lock, "nonce") == nonce_) {
      ::unlink(path_.c_str());
    }
  } catch (...) {
  }
  ::flock(guard_.get(), LOCK_UN);
  guard_.reset();
}

}  // namespace tarv
