// Unpacking of a downloaded release archive (gzip-compressed tar) by an
// allow-list: only the expected names with the expected kinds, each written
// once as a new file; anything else in the archive is an error.
#pragma once

#include <cstdint>
#include <filesystem>

#include "async/cancellation_token.hpp"

namespace tarv {

enum class ArchiveKind { kTarvRelease, kCodexPackage };

// The most decompressed bytes (headers, data, padding and what follows the
// end marker) each kind may hold.
std::uint64_t archive_extracted_limit(ArchiveKind kind);

// Unpacks into destination (made a plain directory first), which then holds
// exactly the allowed files of the archive, with the kind's modes. Only
// entries of type "0" or NUL (files) and "5" (directories, without data) pass;
// the tar end marker is required, and nothing but zeros may follow it, nor
// anything but another gzip member a gzip member. Files written before a
// failure stay; the caller discards the destination. A cancelled `stop` ends
// it between two blocks.
void unpack_release_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                            ArchiveKind kind, const CancellationToken& stop = {});

}  // namespace tarv
