// File steps shared by installation and update: lexical absolute paths, the
// search path and file digests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "async/cancellation_token.hpp"

namespace tarv {

// The path joined to the current directory when relative, with "." dropped and
// ".." removing the last kept name (never above the root); touches nothing.
// "cannot make an empty path absolute" for the empty path.
std::filesystem::path absolute_path(const std::filesystem::path& path);

// Compares two paths component by component, so that a doubled or trailing
// "/" and a "." inside the path make no difference; nothing is resolved.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether one entry of PATH (split at colons; empty entries skipped) is the
// directory, compared with same_path_components. An unset PATH holds nothing.
bool search_path_holds(const std::filesystem::path& dir);

// Lowercase hex SHA-256 of the file's bytes, read in 64 KiB pieces, with a
// cancelled `stop` ending it between two.
std::string file_sha256_hex(const std::filesystem::path& path, const CancellationToken& stop = {});

}  // namespace tarv
