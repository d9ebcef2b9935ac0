// Release archives made in tests with libarchive: a ustar stream of entries
// and a gzip member around bytes.
#pragma once

#include <archive_entry.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tarv::test {

struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data = {};
  std::string link = {};  // target of a symbolic or hard link
  bool hardlink = false;
};

// A ustar stream of the entries, ending with libarchive's end marker and
// zero padding.
std::string tar_of(const std::vector<Entry>& entries);

// One gzip member holding the bytes.
std::string gzip_of(const std::string& bytes);

}  // namespace tarv::test
