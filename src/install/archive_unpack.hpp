// Unpacking of a downloaded release archive (gzip-compressed tar) by an
// allow-list: only the expected names with the expected kinds, each written
// once as a new file; anything else in the archive is an error.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tarv {

enum class ArchiveKind { kTarvRelease, kCodexPackage };

// The most decompressed bytes (headers, data, padding and what follows the
// end marker) each kind may hold.
std::uint64_t archive_extracted_limit(ArchiveKind kind);

// Unpacks into destination (made a plain directory first), which then holds
// exactly the allowed files of the archive, with the kind's modes. Files
// written before a failure stay; the caller discards the destination.
void unpack_release_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                            ArchiveKind kind);

}  // namespace tarv
