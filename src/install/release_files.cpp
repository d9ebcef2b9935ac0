/*
 * Path and digest helpers for installing releases. Paths are compared as text, split into
 * components, so the search path test does not look at the directories themselves. Digests are
 * computed from a stream of blocks, which keeps memory use small for large executables.
 */
#include "install/release_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/bounded_read.hpp"
#include "util/error.hpp"
#include "util/home.hpp"
#include "util/ids.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace tarv {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> components_of(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& part : path) {
    // "/a//b/./" gives "/", "a", "b". A leading "." is kept, so "./a" and "a" count as different.
    if (part.empty() || (part == "." && !out.empty())) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

fs::path absolute_path(const fs::path& path) {
  if (path.empty()) throw Error("cannot make an empty path absolute");
  if (path.is_absolute()) return normalize_path_lexically(path);
  std::error_code error;
  fs::path current = fs::current_path(error);
  if (error) throw OsError(error.value());
  return normalize_path_lexically(current / path);
}

bool same_path_components(const fs::path& a, const fs::path& b) { return components_of(a) == components_of(b); }

bool search_path_holds(const fs::path& dir) {
  const char* search = std::getenv("PATH");
  if (search == nullptr) return false;
  std::string_view rest = search;
  while (true) {
    const std::size_t colon = rest.find(':');
    // For the last entry colon is npos, and substr then takes all that remains.
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && same_path_components(fs::path(entry), dir)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::string file_sha256_hex(const fs::path& path, const CancellationToken& stop) {
  const UniqueFd file = open_regular_file(path, O_RDONLY);
  if (!file) throw OsError(ENOENT);
  Sha256Stream digest;
  read_in_blocks(file.get(), 64 * 1024, [&](std::string_view block) {
    // Checked once per block, so a cancelled token ends the hashing by an exception and no partial
    // digest is returned.
    stop.check();
    digest.update(block);
  });
  return digest.hex_digest();
}

}  // namespace tarv
