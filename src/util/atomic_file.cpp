#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/ids.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace tarv {

namespace {

constexpr int kMaxTempAttempts = 65536;

std::filesystem::path parent_or_dot(const std::filesystem::path& target) {
  auto parent = target.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string temp_file_name() { return ".tarv-" + random_alnum(6) + ".tmp"; }

}  // namespace

void create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  const char* c_dir = system_path(dir);
  if (::mkdir(c_dir, 0700) == 0) return;
  int error = errno;
  if (error == ENOENT) {
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      create_private_directories(parent);
      if (::mkdir(c_dir, 0700) == 0) return;
      error = errno;
    }
  }
  struct stat info {};
  if (error == EEXIST && ::stat(c_dir, &info) == 0 && S_ISDIR(info.st_mode)) return;
  throw OsError(error);
}

void write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  system_path(target);
  std::filesystem::path dir = parent_or_dot(target);
  create_private_directories(dir);
  if (dir.is_relative()) {
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    if (error) throw OsError(error.value());
    dir = cwd / dir;
  }

  UniqueFd file;
  std::filesystem::path temp;
  for (int attempt = 0; attempt < kMaxTempAttempts && !file; ++attempt) {
    temp = dir / temp_file_name();
    int fd = ::open(system_path(temp), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file.reset(fd);
    } else if (errno != EEXIST) {
      throw_last_os_error();
    }
  }
  if (!file) throw Error("too many temporary files exist at path " + dir.native());

  try {
    write_all(file.get(), bytes, " at path " + temp.native());
    if (::fsync(file.get()) != 0) throw_last_os_error();
    if (::rename(system_path(temp), system_path(target)) != 0) throw_last_os_error();
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  file.reset();

  UniqueFd directory(::open(system_path(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) throw_last_os_error();
  if (::fsync(directory.get()) != 0) throw_last_os_error();
}

}  // namespace tarv
