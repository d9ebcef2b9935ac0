/*
 * Walks the entries of `reviews` once and opens one small JSON file in each directory named like a
 * job id. Trouble with the listing itself throws, so a partial index is not taken for a full one,
 * whereas session_of turns trouble inside a directory into an empty string, which the loop drops.
 */
#include "worker/session_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "util/json_file.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace fs = std::filesystem;

namespace {

// Files and oddly named entries count too, so many stray ones can use up the limit before a review
// directory is reached.
constexpr std::size_t kMaxEntries = 10'000;
constexpr off_t kMaxSessionFileBytes = 1'048'576;

// The session id recorded in dir/session.json, or empty when the file is
// missing, too large, unreadable, not JSON or names no lower-case session id.
std::string session_of(const fs::path& dir) {
  const fs::path file = dir / "session.json";
  struct stat info {};
  // Checked before opening: a pipe could block the read, and a huge file would be loaded whole.
  // Exactly 1,048,576 bytes still passes.
  if (::stat(file.c_str(), &info) != 0) return {};
  if (!S_ISREG(info.st_mode) || info.st_size > kMaxSessionFileBytes) return {};
  try {
    std::optional<Json> session = read_json_file(file);
    if (!session || !session->is_object()) return {};
    auto id = session->find("id");
    if (id == session->end() || !id->is_string()) return {};
    const auto& text = id->get_ref<const std::string&>();
    return is_lower_session_id(text) ? text : std::string();
  } catch (const std::exception&) {
    // A broken session file only leaves this review out of the index.
    return {};
  }
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

SessionIndex index_review_sessions(const fs::path& home) {
  SessionIndex index;
  const fs::path reviews = home / "reviews";
  struct stat info {};
  if (::stat(system_path(reviews), &info) != 0) {
    if (errno == ENOENT) return index;
    throw OsError(errno, " at path " + reviews.native());
  }
  if (!S_ISDIR(info.st_mode)) return index;

  std::unique_ptr<DIR, DirCloser> listing(::opendir(reviews.c_str()));
  if (!listing) throw OsError(errno, " at path " + reviews.native());
  std::size_t examined = 0;
  while (examined < kMaxEntries) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) throw OsError(errno, " at path " + reviews.native());
      break;
    }
    const std::string_view raw_name = entry->d_name;
    if (raw_name == "." || raw_name == "..") continue;
    ++examined;

    bool is_dir = entry->d_type == DT_DIR;
    // Some file systems do not report the type. Links are not followed here, so a link to a
    // directory is left out, just as when its type is reported.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat own {};
      if (::fstatat(::dirfd(listing.get()), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) {
        throw OsError(errno, " at path " + (reviews / entry->d_name).native());
      }
      is_dir = S_ISDIR(own.st_mode);
    }
    if (!is_dir) continue;

    const std::string name = utf8_lossy(raw_name);
    if (!is_job_id(name)) continue;
    std::string session = session_of(reviews / name);
    if (!session.empty()) index[name] = std::move(session);
  }
  return index;
}

}  // namespace tarv
