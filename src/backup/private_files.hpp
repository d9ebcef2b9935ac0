// Files and directories that only the owner may read, created fresh.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "install/release_files.hpp"

namespace tarv {

// Whether something exists at path (the link itself when not following
// links); failures other than ENOENT throw OsError.
bool file_exists(const std::filesystem::path& path, bool follow_links);

// Creates the file (it must not exist) with mode 0600, writes every byte,
// fsyncs and closes it. On a failure after it was created, the file is
// removed again and the first failure passes up.
void write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tarv
