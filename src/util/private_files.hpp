// Files that only the owner may read: created fresh, or read whole under a
// limit through buffers that are wiped.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tarv {

// Whether something exists at path (the link itself when not following
// links); failures other than ENOENT throw OsError.
bool file_exists(const std::filesystem::path& path, bool follow_links);

// Creates the file (it must not exist) with mode 0600, writes every byte,
// fsyncs and closes it. On a failure after it was created, the file is
// removed again and the first failure passes up.
void write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

// The whole file, refused with `too_large` above limit bytes (never read
// further); read through a buffer that is wiped, and wiped itself on a
// failure.
std::string read_private_input(const std::filesystem::path& path, std::size_t limit, const Error& too_large);

}  // namespace tarv
