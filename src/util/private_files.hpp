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

// renameat2(2) with RENAME_NOREPLACE on two paths: 0, or -1 with errno.
int rename_noreplace_call(const char* from, const char* to);
using RenameNoReplace = int (*)(const char* from, const char* to);

// Moves `from` to `to`, never replacing a file at `to` (EEXIST). Where the
// file system refuses the no-replace flag (NFS, some FUSE mounts: EINVAL,
// ENOSYS, EOPNOTSUPP) it links `to` and then unlinks `from`, which replaces
// nothing either; the unlink's failure is ignored. Throws OsError naming
// `to`.
void move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                            RenameNoReplace rename = rename_noreplace_call);

// Where the bytes come from: a file of tarv's own, refused at once unless it
// is a regular file; a path the operator names, which may be a pipe or a
// terminal whose read waits (the caller makes that wait abandonable); or a
// file the operator names that may be a pipe but nothing else that is not
// regular (a device or a directory is refused at once, before it is opened).
enum class InputSource { kOwnFile, kOperatorPath, kOperatorFileOrPipe };

// The whole file, refused with `too_large` above limit bytes (never read
// further); read through a buffer that is wiped, and wiped itself on a
// failure.
std::string read_private_input(const std::filesystem::path& path, std::size_t limit, const Error& too_large,
                               InputSource source);

}  // namespace tarv
