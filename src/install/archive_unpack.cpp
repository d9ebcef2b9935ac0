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
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/bounded_read.hpp"
#include "util/error.hpp"
#include "util/os_error.hpp"
#include "util/staging.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace tarv {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kArchiveBuffer = 32 * 1024;
constexpr std::size_t kBlock = 8 * 1024;
constexpr const char* kNoExecutable = "Tarv release archive has no executable";
constexpr const char* kTrailingData = "Release archive contains trailing data";
constexpr std::size_t kTarBlock = 512;
constexpr std::size_t kExtendedHeaderLimit = 1 << 20;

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
  // After a member comes the end of the file or another member; anything
  // else is data the archive's digest covers but no reader would look at.
  void next_member() {
    if (z_.avail_in < 2) refill_keeping_rest();
    if (z_.avail_in == 0) {
      finished_ = true;
      return;
    }
    if (z_.avail_in < 2 || z_.next_in[0] != 0x1f || z_.next_in[1] != 0x8b) throw Error(kTrailingData);
    if (inflateReset(&z_) != Z_OK) throw Error("Could not restart the gzip decoder");
  }

  bool fill() {
    const ssize_t n = read_some(input_.data(), input_.size());
    z_.next_in = input_.data();
    z_.avail_in = static_cast<uInt>(n);
    return n > 0;
  }

  // Tops up fewer than two pending input bytes.
  void refill_keeping_rest() {
    const std::size_t kept = z_.avail_in;
    if (kept > 0) input_[0] = *z_.next_in;
    const ssize_t n = read_some(input_.data() + kept, input_.size() - kept);
    z_.next_in = input_.data();
    z_.avail_in = static_cast<uInt>(kept + static_cast<std::size_t>(n));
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

bool all_zero(std::string_view bytes) {
  static const std::array<char, kBlock> zeros{};
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), zeros.size());
    if (std::memcmp(bytes.data(), zeros.data(), n) != 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// A numeric header field: octal digits after optional spaces, or GNU's
// base-256 form (high bit of the first byte set).
std::uint64_t tar_number(std::string_view field) {
  std::uint64_t value = 0;
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    if ((static_cast<unsigned char>(field[0]) & 0x40) != 0) throw Error("Damaged tar archive");
    for (std::size_t i = 0; i < field.size(); ++i) {
      const auto byte = static_cast<unsigned char>(i == 0 ? field[0] & 0x7f : field[i]);
      if (value > (UINT64_MAX >> 8)) throw Error("Damaged tar archive");
      value = (value << 8) | byte;
    }
    return value;
  }
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) value = value * 8 + (field[i] - '0');
  return value;
}

std::uint64_t padded_to_block(std::uint64_t size) {
  return size + (kTarBlock - size % kTarBlock) % kTarBlock;
}

// The "size" record of a pax extended header ("LENGTH size=VALUE\n"), when
// it has one.
std::optional<std::uint64_t> pax_size(std::string_view records) {
  std::optional<std::uint64_t> size;
  while (!records.empty()) {
    std::size_t length = 0;
    std::size_t i = 0;
    for (; i < records.size() && records[i] >= '0' && records[i] <= '9' && length <= records.size(); ++i) {
      length = length * 10 + static_cast<std::size_t>(records[i] - '0');
    }
    if (i == 0 || i >= records.size() || records[i] != ' ' || length <= i + 1 || length > records.size()) break;
    const std::string_view record = records.substr(i + 1, length - i - 2);  // without the line feed
    if (record.starts_with("size=")) {
      std::uint64_t value = 0;
      for (char c : record.substr(5)) {
        if (c < '0' || c > '9' || value > UINT64_MAX / 10) throw Error("Damaged tar archive");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      size = value;
    }
    records.remove_prefix(length);
  }
  return size;
}

// The tar stream's own framing, read from the same bytes as the tar reader,
// which normalises what the allow-list must see as written: it takes a
// directory's size as zero (its data then reads as the next header), a type
// "7" entry as a file and a type "0" entry named with a trailing "/" as a
// directory, and ends at a zero block or at the end of the stream alike.
class TarFraming {
 public:
  struct Header {
    char type;
    std::uint64_t size;  // as written, or as its pax header says
  };

  void feed(std::string_view bytes) {
    if (!partial_.empty()) {
      const std::size_t n = std::min(bytes.size(), kTarBlock - partial_.size());
      partial_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (partial_.size() < kTarBlock) return;
      block(partial_);
      partial_.clear();
    }
    for (; bytes.size() >= kTarBlock; bytes.remove_prefix(kTarBlock)) block(bytes.substr(0, kTarBlock));
    partial_.assign(bytes);
  }

  // At the end of the stream.
  void finish() const {
    if (!all_zero(partial_)) throw Error(kTrailingData);
    if (!ended_) throw Error("Release archive has no end-of-archive marker");
  }

  // The header of the tar reader's entry number `index`, when there is one.
  const Header* entry(std::size_t index) const { return index < headers_.size() ? &headers_[index] : nullptr; }

 private:
  void block(std::string_view b) {
    if (ended_ || zero_block_) {
      // After the end marker, or after a zero block (where the tar reader stops).
      if (!all_zero(b)) throw Error(kTrailingData);
      ended_ = true;
      return;
    }
    if (skip_ > 0) {
      const auto data = static_cast<std::size_t>(std::min<std::uint64_t>(b.size(), data_left_));
      if (collecting_) extension_.append(b.substr(0, data));
      data_left_ -= data;
      skip_ -= kTarBlock;
      if (skip_ == 0 && collecting_) end_extension();
      return;
    }
    if (all_zero(b)) {
      zero_block_ = true;
      return;
    }
    const char type = b[156];
    const std::uint64_t size = tar_number(b.substr(124, 12));
    skip_ = padded_to_block(size);
    data_left_ = size;
    if (type == 'x') {
      if (size > kExtendedHeaderLimit) throw Error("Release archive has an oversized extended header");
      collecting_ = true;
      extension_.clear();
      if (skip_ == 0) end_extension();
      return;
    }
    if (type == 'g' || type == 'L' || type == 'K') return;  // global records, GNU long names
    headers_.push_back(Header{type, pending_size_.value_or(size)});
    if (pending_size_) skip_ = padded_to_block(*pending_size_);
    pending_size_.reset();
  }

  void end_extension() {
    collecting_ = false;
    pending_size_ = pax_size(extension_);
  }

  std::string partial_;
  std::vector<Header> headers_;
  std::uint64_t skip_ = 0;       // bytes of data and padding still to pass
  std::uint64_t data_left_ = 0;  // of which data
  bool collecting_ = false;      // the data is a pax header's
  std::string extension_;
  std::optional<std::uint64_t> pending_size_;  // for the entry after a pax header
  bool zero_block_ = false;
  bool ended_ = false;
};

// The decompressed stream under the kind's limit, and its framing. The tar
// reader pulls from it through read_callback; the check after the end
// marker reads the rest.
class LimitedStream {
 public:
  LimitedStream(GzipMembers& decoder, std::uint64_t limit, const CancellationToken& stop)
      : decoder_(decoder), remaining_(limit), stop_(stop) {}

  // The next block of at most kBlock bytes; empty at the end of the stream.
  std::string_view read() {
    stop_.check();
    // One byte more than allowed shows a stream that runs past the limit.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, remaining_ + 1));
    const std::size_t n = decoder_.read(buffer_.data(), want);
    if (n > remaining_) throw Error("Release archive exceeds its extracted size limit");
    remaining_ -= n;
    const std::string_view block(buffer_.data(), n);
    framing.feed(block);
    return block;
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
  TarFraming framing;

 private:
  GzipMembers& decoder_;
  std::uint64_t remaining_;
  const CancellationToken& stop_;
  std::array<char, kBlock> buffer_{};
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

template <class Files>
const AllowedFile* find_file(const Files& files, std::string_view name) {
  for (const AllowedFile& file : files) {
    if (file.name == name) return &file;
  }
  return nullptr;
}

// Copies the entry's data into a new file of the given mode.
void write_entry(archive* tar, const fs::path& target, mode_t mode, bool must_have_data,
                 const CancellationToken& stop) {
  ensure_plain_directory(target.parent_path());
  UniqueFd file(::open(system_path(target), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) throw_last_os_error();
  // The mode is set explicitly: a umask of 0077 would take the execute bits.
  if (::fchmod(file.get(), mode) != 0) throw_last_os_error();
  std::array<char, kBlock> block{};
  bool any = false;
  while (true) {
    stop.check();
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

void unpack_release_archive(const fs::path& archive_path, const fs::path& destination, ArchiveKind kind,
                            const CancellationToken& stop) {
  const bool own_release = kind == ArchiveKind::kTarvRelease;
  ensure_plain_directory(destination);

  const UniqueFd file = open_regular_file(archive_path, O_RDONLY);
  if (!file) throw OsError(ENOENT);
  GzipMembers decoder(file.get());

  LimitedStream stream(decoder, archive_extracted_limit(kind), stop);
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
  for (std::size_t index = 0;; ++index) {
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
    // What the header says, beside what the reader made of it. A hard link
    // reads as a regular file with a link target, a sparse file with a map:
    // neither is a plain file entry.
    const TarFraming::Header* header = stream.framing.entry(index);
    const bool plain_file = header != nullptr && (header->type == '0' || header->type == '\0') &&
                            header->size == static_cast<std::uint64_t>(archive_entry_size(entry)) &&
                            type == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
                            archive_entry_symlink(entry) == nullptr && archive_entry_sparse_count(entry) == 0;
    const bool directory = header != nullptr && header->type == '5' && type == AE_IFDIR &&
                           archive_entry_hardlink(entry) == nullptr;
    if (!seen.insert(name).second || !((allowed && plain_file) || (allowed_directory && directory))) {
      throw Error("Unexpected or unsafe release archive entry: " + printable_text(name));
    }
    if (allowed_directory) {
      if (header->size != 0 || archive_entry_size(entry) != 0) throw Error("Archive directory contains data");
      continue;
    }
    try {
      write_entry(tar.get(), destination / name, allowed->mode, own_release && name == "tarv", stop);
    } catch (...) {
      // A failure of the decompressed stream surfaces as the reader's.
      if (stream.failure) std::rethrow_exception(stream.failure);
      throw;
    }
  }
  if (stream.failure) std::rethrow_exception(stream.failure);

  // Everything after the end marker, in the reader's hands or still to
  // come, must be zero; the framing sees every byte.
  while (!stream.read().empty()) {
  }
  stream.framing.finish();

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
