/*
 * Reads the start of a file and compares its ELF identification with the wanted machine number. A
 * failure to open or read is reported as truncation with the original error as its cause, while a
 * readable header that does not fit gets its own message.
 */
#include "install/release_executable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/bounded_read.hpp"
#include "util/error.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace tarv {

namespace {

constexpr const char* kTruncated = "Truncated release executable";

}  // namespace

void check_release_executable(const std::filesystem::path& path, std::uint16_t machine) {
  unsigned char header[20];
  std::size_t have = 0;
  try {
    const UniqueFd file = open_regular_file(path, O_RDONLY);
    if (!file) throw OsError(ENOENT);
    // read may return fewer bytes than asked for, so it is repeated until the header is full or
    // the file ends.
    while (have < sizeof header) {
      ssize_t n = ::read(file.get(), header + have, sizeof header - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_last_os_error();
      }
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
  } catch (const Error&) {
    throw Error(kTruncated, std::current_exception());
  }
  if (have < sizeof header) throw Error(kTruncated);
  const bool elf = header[0] == 0x7f && header[1] == 'E' && header[2] == 'L' && header[3] == 'F';
  const bool class64 = header[4] == 2;
  const bool little_endian = header[5] == 1;
  // The machine number is stored low byte first: bytes 0x3e 0x00 give 62, which is x86-64.
  const unsigned found = header[18] | (header[19] << 8);
  if (!elf || !class64 || !little_endian || found != machine) {
    throw Error("Downloaded executable does not match the requested Linux architecture");
  }
}

}  // namespace tarv
