// Files and directories that only the owner may read, created fresh.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarv {

// Whether something exists at path (the link itself when not following
// links); failures other than ENOENT throw OsError.
bool file_exists(const std::filesystem::path& path, bool follow_links);

// Creates the file (it must not exist) with mode 0600, writes every byte,
// fsyncs and closes it. On a failure after it was created, the file is
// removed again and the first failure passes up.
void write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

// A staging directory made with create_temp_directory
// (install/release_files.hpp), removed with everything in it when it dies.
class StagingDirectory {
 public:
  explicit StagingDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;
  ~StagingDirectory();

  const std::filesystem::path& path() const { return path_; }
  // Leaves the directory in place (it holds what the operator must see).
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

}  // namespace tarv
