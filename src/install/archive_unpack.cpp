#include "install/archive_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "install/release_files.hpp"
#include "util/error.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace tarv {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kArchiveBuffer = 32 * 1024;
constexpr std::size_t kBlock = 8 * 1024;
constexpr const char* kNoExecutable = "Tarv release archive has no executable";

struct AllowedFile {
  std::string_view name;
  mode_t mode;
  bool required;
};

constexpr std::array kTarvFiles = {
    AllowedFile{"tarv", 0755, true},          AllowedFile{"LICENSE", 0755, false},
    AllowedFile{"LICENSE.txt", 0755, false},  AllowedFile{"NODE-LICENSE", 0755, false},
    AllowedFile{"NODE-LICENSE.txt", 0755, false}, AllowedFile{"THIRD_PARTY_NOTICES", 0755, false},
};
constexpr std::array kCodexFiles = {
    AllowedFile{"bin/codex", 0700, true},
    AllowedFile{"bin/codex-code-mode-host", 0700, true},
    AllowedFile{"codex-path/rg", 0700, true},
    AllowedFile{"codex-resources/bwrap", 0700, true},
    AllowedFile{"codex-resources/zsh/bin/zsh", 0700, false},
    AllowedFile{"codex-package.json", 0600, true},
};
constexpr std::array<std::string_view, 5> kCodexDirectories = {
    "bin/", "codex-path/", "codex-resources/", "codex-resources/zsh/", "codex-resources/zsh/bin/"};

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

ArchivePtr new_reader() {
  ArchivePtr reader(archive_read_new());
  if (!reader) throw Error("Could not create an archive reader");
  return reader;
}

std::string archive_error_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "Archive read failed";
}

// gzip members in a row as one stream. zlib checks each member's CRC and
// length, which libarchive's gzip reader leaves unchecked.
class GzipMembers {
 public:
  explicit GzipMembers(int fd) : fd_(fd) {
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw Error("Could not start the gzip decoder");
  }
  ~GzipMembers() { inflateEnd(&z_); }
  GzipMembers(const GzipMembers&) = delete;
  GzipMembers& operator=(const GzipMembers&) = delete;

  // Up to size decompressed bytes; fewer only at the end of the last member.
  std::size_t read(char* out, std::size_t size) {
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(size);
    while (z_.avail_out > 0 && !finished_) {
      if (z_.avail_in == 0 && !fill()) throw Error("Truncated gzip data");
      const int status = inflate(&z_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        next_member();
      } else if (status != Z_OK) {
        throw Error(z_.msg != nullptr ? z_.msg : "Damaged gzip data");
      }
    }
    return size - z_.avail_out;
  }

 private:
  // Another member follows only where gzip's magic bytes start; anything
  // else after a member is ignored, as gzip itself does.
  void next_member() {
    if (z_.avail_in < 2 && !refill_keeping_rest()) {
      finished_ = true;
      return;
    }
    if (z_.avail_in < 2 || z_.next_in[0] != 0x1f || z_.next_in[1] != 0x8b) {
      finished_ = true;
      return;
    }
    if (inflateReset(&z_) != Z_OK) throw Error("Could not restart the gzip decoder");
  }

  bool fill() {
    const ssize_t n = read_some(input_.data(), input_.size());
    z_.next_in = input_.data();
    z_.avail_in = static_cast<uInt>(n);
    return n > 0;
  }

  // Tops up fewer than two pending input bytes; false at end of file.
  bool refill_keeping_rest() {
    const std::size_t kept = z_.avail_in;
    if (kept > 0) input_[0] = *z_.next_in;
    const ssize_t n = read_some(input_.data() + kept, input_.size() - kept);
    z_.next_in = input_.data();
    z_.avail_in = static_cast<uInt>(kept + static_cast<std::size_t>(n));
    return n > 0;
  }

  ssize_t read_some(unsigned char* buffer, std::size_t size) {
    while (true) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return n;
      if (errno != EINTR) throw_last_os_error();
    }
  }

  int fd_;
  z_stream z_{};
  std::array<unsigned char, kArchiveBuffer> input_{};
  bool finished_ = false;
};

// The decompressed stream under the kind's limit. The tar reader pulls from
// it through read_callback; the check after the end marker reads the rest.
class LimitedStream {
 public:
  LimitedStream(GzipMembers& decoder, std::uint64_t limit) : decoder_(decoder), remaining_(limit) {}

  // The next block of at most kBlock bytes; empty at the end of the stream.
  std::string_view read() {
    // One byte more than allowed shows a stream that runs past the limit.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, remaining_ + 1));
    const std::size_t n = decoder_.read(buffer_.data(), want);
    if (n > remaining_) throw Error("Release archive exceeds its extracted size limit");
    remaining_ -= n;
    fed_ += n;
    // The last two blocks handed out stay readable for the check after the
    // end marker: the tar reader never holds more than that unconsumed.
    previous_.swap(current_);
    current_.assign(buffer_.data(), n);
    return current_;
  }

  // The bytes handed out after position `consumed`, when still held.
  std::string_view unconsumed_since(std::uint64_t consumed) const {
    held_ = previous_ + current_;
    if (consumed > fed_ || fed_ - consumed > held_.size()) {
      throw Error("Release archive contains trailing data");
    }
    return std::string_view(held_).substr(held_.size() - static_cast<std::size_t>(fed_ - consumed));
  }

  static la_ssize_t read_callback(archive*, void* self, const void** out) {
    auto* stream = static_cast<LimitedStream*>(self);
    try {
      std::string_view block = stream->read();
      *out = block.data();
      return static_cast<la_ssize_t>(block.size());
    } catch (...) {
      stream->failure = std::current_exception();
      return -1;
    }
  }

  std::exception_ptr failure;

 private:
  GzipMembers& decoder_;
  std::uint64_t remaining_;
  std::uint64_t fed_ = 0;
  std::array<char, kBlock> buffer_{};
  std::string previous_;
  std::string current_;
  mutable std::string held_;
};

std::string archive_name_utf8_error(std::string_view name) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const int32_t length = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return fmt::format("invalid UTF-8 sequence from index {}", start);
  }
  return "invalid UTF-8";
}

bool all_zero(std::string_view bytes) {
  static const std::array<char, kBlock> zeros{};
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), zeros.size());
    if (std::memcmp(bytes.data(), zeros.data(), n) != 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

template <class Files>
const AllowedFile* find_file(const Files& files, std::string_view name) {
  for (const AllowedFile& file : files) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

// Copies the entry's data into a new file of the given mode.
void write_entry(archive* tar, const fs::path& target, mode_t mode, bool must_have_data) {
  ensure_plain_directory(target.parent_path());
  UniqueFd file(::open(system_path(target), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) throw_last_os_error();
  // The mode is set explicitly: a umask of 0077 would take the execute bits.
  if (::fchmod(file.get(), mode) != 0) throw_last_os_error();
  std::array<char, kBlock> block{};
  bool any = false;
  while (true) {
    la_ssize_t n = archive_read_data(tar, block.data(), block.size());
    if (n < 0) throw Error(archive_error_text(tar));
    if (n == 0) break;
    any = true;
    write_all(file.get(), std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  if (must_have_data && !any) throw Error(kNoExecutable);
  fsync_retrying(file.get());
}

}  // namespace

std::uint64_t archive_extracted_limit(ArchiveKind kind) {
  return kind == ArchiveKind::kTarvRelease ? 536'870'912ULL : 2'147'483'648ULL;
}

void unpack_release_archive(const fs::path& archive_path, const fs::path& destination, ArchiveKind kind) {
  const bool own_release = kind == ArchiveKind::kTarvRelease;
  ensure_plain_directory(destination);

  UniqueFd file(::open(system_path(archive_path), O_RDONLY | O_CLOEXEC));
  if (!file) throw_last_os_error();
  GzipMembers decoder(file.get());

  LimitedStream stream(decoder, archive_extracted_limit(kind));
  ArchivePtr tar = new_reader();
  if (archive_read_support_format_tar(tar.get()) != ARCHIVE_OK ||
      archive_read_open(tar.get(), &stream, nullptr, &LimitedStream::read_callback, nullptr) != ARCHIVE_OK) {
    if (stream.failure) std::rethrow_exception(stream.failure);
    throw Error(archive_error_text(tar.get()));
  }
  auto fail = [&]() -> void {
    if (stream.failure) std::rethrow_exception(stream.failure);
    throw Error(archive_error_text(tar.get()));
  };

  std::set<std::string> seen;
  while (true) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(tar.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning (a name the locale cannot show, an unknown header field)
    // leaves the entry readable; the allow-list decides about it.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) fail();

    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name != nullptr ? raw_name : "";
    if (!is_valid_utf8(name)) {
      throw Error("Release archive path is not UTF-8", std::make_exception_ptr(Error(archive_name_utf8_error(name))));
    }
    if (own_release && name.size() >= 2 && name.starts_with("./")) name.erase(0, 2);

    const AllowedFile* allowed =
        own_release ? find_file(kTarvFiles, name) : find_file(kCodexFiles, name);
    const bool allowed_directory =
        !own_release && std::find(kCodexDirectories.begin(), kCodexDirectories.end(), name) != kCodexDirectories.end();
    const mode_t type = archive_entry_filetype(entry);
    // A hard link reads as a regular file with a link target, a sparse file
    // with a map: neither is a plain file entry.
    const bool plain_file = type == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
                            archive_entry_symlink(entry) == nullptr && archive_entry_sparse_count(entry) == 0;
    const bool directory = type == AE_IFDIR && archive_entry_hardlink(entry) == nullptr;
    if (!seen.insert(name).second || !((allowed && plain_file) || (allowed_directory && directory))) {
      throw Error("Unexpected or unsafe release archive entry: " + name);
    }
    if (allowed_directory) {
      if (archive_entry_size(entry) != 0) throw Error("Archive directory contains data");
      continue;
    }
    try {
      write_entry(tar.get(), destination / name, allowed->mode, own_release && name == "tarv");
    } catch (...) {
      // A failure of the decompressed stream surfaces as the reader's.
      if (stream.failure) std::rethrow_exception(stream.failure);
      throw;
    }
  }
  if (stream.failure) std::rethrow_exception(stream.failure);

  // Everything after the end marker, in the reader's hands or still to come,
  // must be zero.
  const la_int64_t consumed = archive_filter_bytes(tar.get(), 0);
  if (!all_zero(stream.unconsumed_since(static_cast<std::uint64_t>(consumed)))) {
    throw Error("Release archive contains trailing data");
  }
  while (true) {
    std::string_view block = stream.read();
    if (block.empty()) break;
    if (!all_zero(block)) throw Error("Release archive contains trailing data");
  }

  if (own_release) {
    if (!seen.contains("tarv")) throw Error(kNoExecutable);
    return;
  }
  for (const AllowedFile& required : kCodexFiles) {
    if (required.required && !seen.contains(std::string(required.name))) {
      throw Error(fmt::format("Codex package is missing {}", required.name));
    }
  }
}

}  // namespace tarv
