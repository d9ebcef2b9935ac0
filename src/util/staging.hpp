// Directories for work in progress: plain private directories, directory
// syncs, and hidden staging directories that a later run can tell from the
// leftovers of a run that was killed.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "util/unique_fd.hpp"

namespace tarv {

// Creates the directory and its missing parents (mode 0700), then refuses
// anything but a real directory at the path itself, also a link to one:
// "Refusing non-directory or symlink {}". Throws OsError for other failures.
void ensure_plain_directory(const std::filesystem::path& path);

// Opens the directory and fsyncs it (retried while interrupted).
void sync_directory(const std::filesystem::path& path);

// Creates "{prefix}XXXXXX" (six random letters or digits, mode 0700) in the
// parent and returns its path; a name already taken is replaced by another,
// up to 65,536 times: "too many temporary files exist".
std::filesystem::path create_temp_directory(const std::filesystem::path& parent, std::string_view prefix);

// Whether the name is "{prefix}" and six letters or digits, as
// create_temp_directory makes them.
bool is_staging_name(std::string_view name, std::string_view prefix);

// Removes the tree; failures are ignored (used on the way out of a failure).
void remove_tree_quietly(const std::filesystem::path& path) noexcept;

// A staging directory, removed with everything in it when it dies. Made by
// the (parent, prefix) constructor, it is a create_temp_directory held under
// an exclusive flock for its life, so that remove_stale_staging can tell it
// from the leftover of a run that ended without its cleanup.
class StagingDirectory {
 public:
  StagingDirectory(const std::filesystem::path& parent, std::string_view prefix);
  // A directory the caller made; removed, not held.
  explicit StagingDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;
  ~StagingDirectory();

  const std::filesystem::path& path() const { return path_; }
  // Leaves the directory in place (it holds what the operator must see).
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  UniqueFd hold_;
  bool keep_ = false;
};

// Removes every "{prefix}XXXXXX" directory in parent that no live process
// holds (a run killed, or one of a build that held none), unless `keep` says
// the operator must see it. A directory in use is left alone; failures are
// ignored.
void remove_stale_staging(const std::filesystem::path& parent, std::string_view prefix,
                          const std::function<bool(const std::filesystem::path&)>& keep = nullptr);

}  // namespace tarv
