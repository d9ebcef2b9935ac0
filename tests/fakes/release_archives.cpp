/*
 * Builds archives in memory with libarchive: each function opens a writer whose callback appends
 * the output to a local string, writes its entries and closes the writer. The close must come
 * before the string is returned, since it flushes what is still buffered. Any status but
 * ARCHIVE_OK, a warning included, becomes an exception.
 */
#include "release_archives.hpp"

#include <archive.h>

#include <stdexcept>

namespace tarv::test {

namespace {

la_ssize_t append_to_string(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  // The count tells libarchive how much was taken; a smaller one would make it offer the rest
  // again.
  return static_cast<la_ssize_t>(size);
}

void check(archive* a, int status) {
  if (status != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
}

}  // namespace

// A ustar stream of the entries, ending with libarchive's end marker and
// zero padding.
std::string tar_of(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  check(a, archive_write_set_format_ustar(a));
  check(a, archive_write_open(a, &out, nullptr, append_to_string, nullptr));
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_copy_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    if (e.type == AE_IFLNK) archive_entry_copy_symlink(entry, e.link.c_str());
    if (e.hardlink) {
      archive_entry_copy_hardlink(entry, e.link.c_str());
      // A hard link points to content stored under another name, so its own entry holds none.
      archive_entry_set_size(entry, 0);
    }
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, 0x0103);
    check(a, archive_write_header(a, entry));
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  check(a, archive_write_close(a));
  archive_write_free(a);
  return out;
}

// One gzip member holding the bytes.
std::string gzip_of(const std::string& bytes) {
  std::string out;
  archive* a = archive_write_new();
  check(a, archive_write_add_filter_gzip(a));
  // The raw format adds no container, so the output is the gzip filter's alone. It takes a single
  // entry, which must be a regular file.
  check(a, archive_write_set_format_raw(a));
  // Turns off the padding of the last block, which would otherwise put zeros after the gzip
  // member.
  archive_write_set_bytes_in_last_block(a, 1);
  check(a, archive_write_open(a, &out, nullptr, append_to_string, nullptr));
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  check(a, archive_write_header(a, entry));
  if (!bytes.empty()) archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(entry);
  check(a, archive_write_close(a));
  archive_write_free(a);
  return out;
}

}  // namespace tarv::test
