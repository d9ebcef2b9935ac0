// Release archives (gzip-compressed tar), of either kind: whatever the
// archive holds, nothing is ever written outside the destination, the
// destination holds only allowed names as plain files with the kind's modes
// (never a link), and an unpacking that succeeds left every required file.
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <set>

#include "fuzz_support.hpp"
#include "install/archive_unpack.hpp"
#include "util/error.hpp"

using namespace tarv;
namespace fs = std::filesystem;

namespace {

std::string gzip(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

const std::set<std::string> kTarvFiles = {"tarv", "LICENSE", "LICENSE.txt", "NODE-LICENSE", "NODE-LICENSE.txt",
                                          "THIRD_PARTY_NOTICES"};
const std::set<std::string> kCodexFiles = {"bin/codex", "bin/codex-code-mode-host", "codex-path/rg",
                                           "codex-resources/bwrap", "codex-resources/zsh/bin/zsh",
                                           "codex-package.json"};
const std::set<std::string> kCodexDirectories = {"bin", "codex-path", "codex-resources", "codex-resources/zsh",
                                                 "codex-resources/zsh/bin"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  const std::uint8_t flags = input.byte();
  const ArchiveKind kind = flags & 1 ? ArchiveKind::kCodexPackage : ArchiveKind::kTarvRelease;
  const bool own = kind == ArchiveKind::kTarvRelease;
  // Mostly a tar that the target compresses, so the search spends itself on
  // tar headers; sometimes the bytes as the gzip stream itself.
  const std::string_view rest = input.rest();
  const std::string archive = flags & 2 ? std::string(rest) : gzip(rest);

  const fs::path sandbox = fuzz::fresh_scratch("archive");
  const fs::path destination = sandbox / "unpacked" / "release";
  fs::create_directory(sandbox / "unpacked");
  fuzz::write_whole(sandbox / "release.tar.gz", archive);

  bool unpacked = true;
  try {
    unpack_release_archive(sandbox / "release.tar.gz", destination, kind);
  } catch (const Error& e) {
    unpacked = false;
  }

  // Everything in the sandbox, without following links.
  std::set<std::string> seen;
  for (auto it = fs::recursive_directory_iterator(sandbox); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = it->path().lexically_relative(sandbox);
    seen.insert(relative.string());
    FUZZ_CHECK(!it->is_symlink(), relative.string());
    if (relative == "release.tar.gz" || relative == "unpacked" || relative == "unpacked/release") continue;
    const std::string inside = it->path().lexically_relative(destination).string();
    FUZZ_CHECK(!inside.starts_with(".."), "written outside the destination: " + relative.string());
    struct stat st {};
    FUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0, relative.string());
    if (S_ISDIR(st.st_mode)) {
      FUZZ_CHECK(!own && kCodexDirectories.contains(inside), "unexpected directory: " + inside);
      continue;
    }
    FUZZ_CHECK(S_ISREG(st.st_mode), "not a plain file: " + inside);
    FUZZ_CHECK(own ? kTarvFiles.contains(inside) : kCodexFiles.contains(inside), "not allowed: " + inside);
    FUZZ_CHECK(st.st_nlink == 1, "linked: " + inside);
    const mode_t mode = st.st_mode & 07777;
    const mode_t expected = own ? 0755 : inside == "codex-package.json" ? 0600 : 0700;
    // A file cut short by a failure may still carry the mode it was made with.
    if (unpacked) FUZZ_CHECK(mode == expected, inside + " has mode " + std::to_string(mode));
    FUZZ_CHECK((mode & 07000) == 0 && (mode & 0022) == 0, inside + " has mode " + std::to_string(mode));
  }
  FUZZ_CHECK(seen.contains("release.tar.gz"), "the archive went away");
  if (!unpacked) return 0;
  if (own) {
    FUZZ_CHECK(fs::is_regular_file(destination / "tarv"), "no executable");
  } else {
    for (const char* required : {"bin/codex", "bin/codex-code-mode-host", "codex-path/rg", "codex-resources/bwrap",
                                 "codex-package.json"}) {
      FUZZ_CHECK(fs::is_regular_file(destination / required), required);
    }
  }
  return 0;
}
