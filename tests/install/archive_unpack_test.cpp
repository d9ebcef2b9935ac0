// Release archives built in the test with libarchive (and, for headers no
// writer produces, by hand), unpacked by the allow-list.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/release_archives.hpp"
#include "fakes/tarv_process.hpp"
#include "install/archive_unpack.hpp"
#include "install/release_executable.hpp"
#include "install/release_target.hpp"
#include "test_support.hpp"
#include "util/error.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;

// A ustar header no writer makes (a directory with data, a directory without
// its slash), with its checksum.
std::string raw_header(const std::string& name, char type, std::size_t size) {
  // Starting from zeros gives the text fields their terminators and leaves the unused ones empty.
  // The name is copied without a length check and has to fit the 100 bytes before the mode field.
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), name.size());
  std::memcpy(h.data() + 100, "0000755", 7);
  std::memcpy(h.data() + 108, "0000000", 7);
  std::memcpy(h.data() + 116, "0000000", 7);
  // The size field is 12 bytes: 11 octal digits and a NUL, which is already there. A size of 3
  // becomes 00000000003.
  const std::string octal = fmt::format("{:011o}", size);
  std::memcpy(h.data() + 124, octal.data(), 11);
  std::memcpy(h.data() + 136, "00000000000", 11);
  h[156] = type;
  // Six bytes are copied, so the magic includes its terminating NUL. The version "00" that follows
  // has none.
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  // The checksum is defined over the header with its own field read as eight spaces, so they must
  // be in place before the sum is taken, and the other fields must be final by then.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  // The bytes are added as unsigned values. A plain char may be signed, and a name byte above 0x7F
  // would then lower the sum.
  for (unsigned char c : h) sum += c;
  // Six octal digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal. The
  // digits are followed by a NUL and by the last of the eight spaces.
  const std::string checksum = fmt::format("{:06o}", sum);
  std::memcpy(h.data() + 148, checksum.data(), 6);
  h[154] = '\0';
  return h;
}

// Two zero blocks of 512 bytes, which is how a tar archive ends.
std::string end_marker() { return std::string(1024, '\0'); }

// The fullest package the tests use. They take single entries out with `without` to tell required
// files from optional ones.
const std::vector<Entry> kCodexPackage = {
    {"bin/", AE_IFDIR},
    {"bin/codex", AE_IFREG, "codex"},
    {"bin/codex-code-mode-host", AE_IFREG, "host"},
    {"codex-path/rg", AE_IFREG, "rg"},
    {"codex-resources/bwrap", AE_IFREG, "bwrap"},
    {"codex-resources/zsh/bin/zsh", AE_IFREG, "zsh"},
    {"codex-package.json", AE_IFREG, "{}"},
};

// The list is taken by value, so erasing leaves the shared constant as it was.
std::vector<Entry> without(std::vector<Entry> entries, const std::string& name) {
  std::erase_if(entries, [&](const Entry& e) { return e.name == name; });
  return entries;
}

// Every file under root by relative path: mode and contents.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Directories are skipped, so the comparisons say nothing about which directories exist or
    // their modes.
    if (!entry.is_regular_file()) continue;
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits too, so a stray one would
    // show up. A file of mode 755 holding ELF reads "755 ELF".
    out[fs::relative(entry.path(), root).native()] = fmt::format("{:o} {}", info.st_mode & 07777, read_file(entry.path()));
  }
  return out;
}

// Each helper writes or builds one archive, unpacks it into `out` and returns the error text, so
// accepted and refused archives are checked by the same comparison. After a success the extracted
// files can be inspected in `out` until the next call removes it.
class ArchiveUnpackTest : public ::testing::Test {
 protected:
  // Unpacks the gzip bytes into a fresh destination; the error's message, or "no error".
  std::string unpack(const std::string& gz, ArchiveKind kind = ArchiveKind::kTarvRelease) {
    // Files from an earlier case would otherwise still be there and be counted as results of this
    // one.
    fs::remove_all(dir_ / "out");
    write_file(dir_ / "archive.tar.gz", gz);
    return error_message_of([&] { unpack_release_archive(dir_ / "archive.tar.gz", dir_ / "out", kind); });
  }

  // Runs the shell command, which writes the archive A in work, and unpacks A
  // into a fresh destination; the error's message, or "no error".
  std::string unpack_made(const fs::path& work, const std::string& command, ArchiveKind kind) {
    // If the command failed without writing A, an archive left from the row before would be
    // unpacked in its place.
    fs::remove(work / "A");
    // With `sh -c`, the argument after the script becomes $0. Passing the directory that way
    // spares quoting it inside the script. Error output is merged into standard output so that a
    // failed command explains itself below.
    const TarvRun made = run_program("/bin/sh", {"-c", "cd \"$0\" && { " + command + "; } 2>&1", work.native()},
                                     {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(made.status, 0) << made.out;
    fs::remove_all(dir_ / "out");
    return error_message_of([&] { unpack_release_archive(work / "A", dir_ / "out", kind); });
  }

  TempDir dir_;
};

TEST_F(ArchiveUnpackTest, OwnReleaseUnpacksItsFilesWithOrWithoutDotSlash) {
  const std::map<std::string, std::string> expected = {{"tarv", "755 ELF"}, {"LICENSE", "755 MIT"}};
  const std::string plain = tar_of({{"tarv", AE_IFREG, "ELF"}, {"LICENSE", AE_IFREG, "MIT"}});
  const std::string dotted = tar_of({{"./tarv", AE_IFREG, "ELF"}, {"./LICENSE", AE_IFREG, "MIT"}});
  // Gzip members in a row are one stream.
  const std::string split = gzip_of(plain.substr(0, 700)) + gzip_of(plain.substr(700));
  for (const std::string& gz : {gzip_of(plain), gzip_of(dotted), split}) {
    ASSERT_EQ(unpack(gz), "no error");
    EXPECT_EQ(files_under(dir_ / "out"), expected);
  }
}

TEST_F(ArchiveUnpackTest, CodexPackageUnpacksWithItsModes) {
  // The zsh binary is left out and the package still unpacks, so it is optional, while the same
  // package without rg is refused in the next test.
  ASSERT_EQ(unpack(gzip_of(tar_of(without(kCodexPackage, "codex-resources/zsh/bin/zsh"))), ArchiveKind::kCodexPackage),
            "no error");
  // Programs come out as 700 and the JSON file as 600, unlike the own release, where both files
  // are 755.
  EXPECT_EQ(files_under(dir_ / "out"), (std::map<std::string, std::string>{
                                           {"bin/codex", "700 codex"},
                                           {"bin/codex-code-mode-host", "700 host"},
                                           {"codex-path/rg", "700 rg"},
                                           {"codex-resources/bwrap", "700 bwrap"},
                                           {"codex-package.json", "600 {}"},
                                       }));
}

TEST_F(ArchiveUnpackTest, RefusesWhatTheAllowListDoesNotName) {
  const Entry tarv{"tarv", AE_IFREG, "ELF"};
  const std::string good = tar_of({tarv});
  struct Case {
    std::string name;
    std::string tar;  // uncompressed stream
    std::string message;
    // The default lets the rows about the own release leave out the kind; only the Codex rows name
    // it.
    ArchiveKind kind = ArchiveKind::kTarvRelease;
  };
  const std::string unexpected = "Unexpected or unsafe release archive entry: ";
  // A leading "./" is dropped for the own release, so a bare "./" leaves an empty name after the
  // prefix of the message. A Codex package gets no such allowance. Control characters in a name
  // are shown as U+FFFD, so they cannot act on the terminal that prints the error. The handmade
  // tarv entry is 3 bytes of data and 509 of padding, one full block, which puts the "x" directly
  // behind the 1024-byte marker with no record padding in between.
  const std::vector<Case> cases = {
      {"absolute path", tar_of({{"/tarv", AE_IFREG, "ELF"}}), unexpected + "/tarv"},
      {"parent directory", tar_of({tarv, {"../LICENSE", AE_IFREG, "x"}}), unexpected + "../LICENSE"},
      {"bare ./", tar_of({{"./", AE_IFDIR}, tarv}), unexpected},
      {"directory in the own release", tar_of({{"docs/", AE_IFDIR}, tarv}), unexpected + "docs/"},
      {"tarv a symbolic link", tar_of({{"tarv", AE_IFLNK, "", "/bin/sh"}}), unexpected + "tarv"},
      {"tarv a hard link", tar_of({{"LICENSE", AE_IFREG, "x"}, {"tarv", AE_IFREG, "", "LICENSE", true}}),
       unexpected + "tarv"},
      {"tarv a directory", tar_of({{"tarv", AE_IFDIR}}), unexpected + "tarv/"},
      {"tarv a device", tar_of({{"tarv", AE_IFCHR}}), unexpected + "tarv"},
      {"tarv a fifo", tar_of({{"tarv", AE_IFIFO}}), unexpected + "tarv"},
      {"LICENSE twice", tar_of({tarv, {"LICENSE", AE_IFREG, "a"}, {"LICENSE", AE_IFREG, "b"}}),
       unexpected + "LICENSE"},
      {"name not UTF-8", tar_of({tarv, {"LICENSE\xff", AE_IFREG, "x"}}), "Release archive path is not UTF-8"},
      {"name with a terminal escape", tar_of({tarv, {"\x1b]0;x\x07", AE_IFREG, "x"}}),
       unexpected + "\xEF\xBF\xBD]0;x\xEF\xBF\xBD"},
      {"empty executable", tar_of({{"tarv", AE_IFREG, ""}}), "Tarv release archive has no executable"},
      {"no executable", tar_of({{"LICENSE", AE_IFREG, "x"}}), "Tarv release archive has no executable"},
      {"data after the end marker", good + "x", "Release archive contains trailing data"},
      {"a byte right after the end marker",
       raw_header("tarv", '0', 3) + "ELF" + std::string(509, '\0') + end_marker() + "x",
       "Release archive contains trailing data"},
      {"a second archive after the end marker", good + good, "Release archive contains trailing data"},
      {"Codex entry with ./", tar_of({{"./bin/codex", AE_IFREG, "codex"}}), unexpected + "./bin/codex",
       ArchiveKind::kCodexPackage},
      {"Codex directory without its slash", raw_header("bin", '5', 0) + end_marker(), unexpected + "bin",
       ArchiveKind::kCodexPackage},
      {"Codex directory with data", raw_header("bin/", '5', 3) + std::string(512, 'x') + end_marker(),
       "Archive directory contains data", ArchiveKind::kCodexPackage},
      {"Codex package without rg", tar_of(without(kCodexPackage, "codex-path/rg")),
       "Codex package is missing codex-path/rg", ArchiveKind::kCodexPackage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tar bytes are compressed here, so each row gets a sound gzip stream and its error can
    // only come from the tar level.
    EXPECT_EQ(unpack(gzip_of(c.tar), c.kind), c.message);
  }
  // Only zero blocks after the end marker are fine.
  EXPECT_EQ(unpack(gzip_of(good + std::string(8192, '\0'))), "no error");
}

TEST_F(ArchiveUnpackTest, DamagedStreamsFailWithTheReadersOwnErrors) {
  // The 4000 bytes of data reach well past the cut at 2048, so the shortened archive ends inside
  // the file and not between two entries.
  const std::string tar = tar_of({{"tarv", AE_IFREG, std::string(4000, 'e')}});
  const std::string gz = gzip_of(tar);
  EXPECT_EQ(unpack(gzip_of(tar.substr(0, 2048))), "Truncated tar archive");
  // Where the compressed stream breaks off depends on the compressor, so the exact message is left
  // open and only the failure is required.
  EXPECT_NE(unpack(gz.substr(0, gz.size() / 2)), "no error");
  EXPECT_NE(unpack(tar), "no error");  // not compressed
}

TEST_F(ArchiveUnpackTest, TheExtractedSizeLimitCountsTheWholeStream) {
  // Zeros after the end marker count too, so the limit is reached without
  // writing a large file. 1 MiB members in a row keep the fixture small.
  const std::string tar = tar_of({{"tarv", AE_IFREG, "ELF"}});
  const std::uint64_t limit = archive_extracted_limit(ArchiveKind::kTarvRelease);
  // A run of zeros compresses to very little, so the same small member can be appended again and
  // again to reach a large extracted size.
  const std::string mib = gzip_of(std::string(1 << 20, '\0'));
  auto stream_of = [&](std::uint64_t total) {
    std::string gz = gzip_of(tar);
    // The tar itself counts towards the total. The subtraction is unsigned, so `total` must be at
    // least the size of the tar or it would wrap to a huge number.
    std::uint64_t left = total - tar.size();
    // Whole members are added while at least 1 MiB is left, and the rest follows as one smaller
    // member. With 2.5 MiB left, that is two members and a last one of 524288 zeros.
    for (; left >= (1u << 20); left -= (1u << 20)) gz += mib;
    return gz + gzip_of(std::string(left, '\0'));
  };
  // The limit is inclusive: a stream of exactly that size passes and one more byte is refused.
  EXPECT_EQ(unpack(stream_of(limit)), "no error");
  EXPECT_EQ(unpack(stream_of(limit + 1)), "Release archive exceeds its extracted size limit");
}

// Archives as release tools write them: GNU tar in its formats (long-name and
// extended headers, record padding) and gzip with a file name or in members.
TEST_F(ArchiveUnpackTest, GnuTarArchivesUnpackByTheirEntries) {
  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  std::string executable;
  // The 400 lines make 3490 bytes, so the archive split after 1000 bytes below is cut inside this
  // file's data. Numbered lines make a lost or repeated piece visible.
  for (int i = 0; i < 400; ++i) executable += fmt::format("line {}\n", i);
  write_file(work / "tarv", executable);
  write_file(work / "LICENSE", "MIT");
  // 150 characters do not fit the 100-byte name field, so tar has to store the name in an extra
  // header. The error must show the full name, not a shortened one.
  const std::string long_name(150, 'n');
  write_file(work / long_name, "x");
  struct Case {
    std::string command;  // writes A in the work directory
    std::string message;
  };
  const std::string unexpected = "Unexpected or unsafe release archive entry: ";
  // `tail -c +1001` starts at byte 1001, right where `head -c 1000` stops, so the two members hold
  // the whole tar. A gzip member ends with a 4-byte checksum and a 4-byte length: writing at size
  // minus 8 damages the checksum, and writing at size minus 1 the top byte of the length.
  // `conv=notrunc` keeps dd from cutting the file off there.
  const std::vector<Case> cases = {
      {"tar -czf A tarv LICENSE", "no error"},
      {"tar -czf A ./tarv ./LICENSE", "no error"},
      {"tar --format=pax -czf A ./tarv LICENSE", "no error"},
      {"tar --format=pax --pax-option=atime:=0,mtime:=1.5 -czf A tarv LICENSE", "no error"},
      {"tar --format=ustar -czf A tarv LICENSE", "no error"},
      {"tar --format=oldgnu -czf A tarv LICENSE", "no error"},
      {"tar -cf r.tar tarv LICENSE && gzip -N r.tar && mv r.tar.gz A", "no error"},
      {"tar -cf r.tar tarv LICENSE && head -c 1000 r.tar | gzip > A && tail -c +1001 r.tar | gzip >> A", "no error"},
      // A is made before tar starts and left out: tar reading the directory while gzip writes into it fails.
      {"tar --exclude=./A -czf - . > A", unexpected},
      {"tar --format=gnu -czf A tarv " + long_name, unexpected + long_name},
      {"tar --format=pax -czf A tarv " + long_name, unexpected + long_name},
      {"(tar -cf - tarv; echo x) | gzip > A", "Release archive contains trailing data"},
      {"tar -czf r.tgz tarv && head -c 100 r.tgz > A", "Truncated gzip data"},
      // A damaged member checksum, then a damaged length.
      {"tar -czf A tarv && printf '\\0\\0' | dd of=A bs=1 seek=$(($(stat -c%s A) - 8)) conv=notrunc",
       "incorrect data check"},
      {"tar -czf A tarv && printf '\\1' | dd of=A bs=1 seek=$(($(stat -c%s A) - 1)) conv=notrunc",
       "incorrect length check"},
      {"tar -cf A tarv", "incorrect header check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(unpack_made(work, c.command, ArchiveKind::kTarvRelease), c.message);
    // A refused archive may have left some files behind, and this test makes no statement about
    // them. Only accepted ones are compared, by full contents.
    if (c.message == "no error") {
      EXPECT_EQ(files_under(dir_ / "out"),
                (std::map<std::string, std::string>{{"tarv", "755 " + executable}, {"LICENSE", "755 MIT"}}));
    }
  }
}

// What tar readers let pass and the allow-list must not: entry types other
// than "0", NUL and "5", a directory with data (the tar reader reads that data
// as further headers, past what a listing shows), no end marker, and bytes
// after the last gzip member. Archives as GNU tar and Python's tarfile write
// them, where they can.
TEST_F(ArchiveUnpackTest, OnlyFileAndDirectoryEntriesAndAnExactEndPass) {
  const fs::path work = dir_ / "exact";
  fs::create_directories(work);
  write_file(work / "tarv", "ELF");
  write_file(work / "LICENSE", "MIT");
  // Entries as (name, type, data); `tar_bytes` leaves out the end marker when asked.
  const std::string python = R"(
import gzip, io, sys, tarfile
def tar_bytes(entries, end=True, format=tarfile.USTAR_FORMAT):
    buffer = io.BytesIO()
    archive = tarfile.open(fileobj=buffer, mode="w", format=format)
    for name, kind, data in entries:
        info = tarfile.TarInfo(name)
        info.type, info.size, info.mode = kind, len(data), 0o755
        archive.addfile(info, io.BytesIO(data) if data else None)
    if end:
        archive.close()
    return buffer.getvalue()
def write(data, after=b""):
    open("A", "wb").write(gzip.compress(data) + after)
REG, DIR, CONT = tarfile.REGTYPE, tarfile.DIRTYPE, tarfile.CONTTYPE
package = [("bin/", DIR, b""), ("bin/codex", REG, b"codex"), ("bin/codex-code-mode-host", REG, b"host"),
           ("codex-path/rg", REG, b"rg"), ("codex-resources/bwrap", REG, b"bwrap"),
           ("codex-package.json", REG, b"{}")]
)";
  // The whole program stands between single quotes for the shell, so neither the shared part nor
  // the code of a row may contain a single quote. The rows use escaped double quotes instead.
  auto py = [&](const std::string& code) { return "python3 -c '" + python + code + "'"; };
  struct Case {
    std::string command;  // writes A in the work directory
    ArchiveKind kind;
    std::string message;
  };
  const ArchiveKind own = ArchiveKind::kTarvRelease;
  const ArchiveKind codex = ArchiveKind::kCodexPackage;
  const std::string unexpected = "Unexpected or unsafe release archive entry: ";
  const std::string no_marker = "Release archive has no end-of-archive marker";
  const std::string trailing = "Release archive contains trailing data";
  // GNU tar writes header, data block, two zero blocks and record padding.
  const std::string gnu_tar = "tar --format=ustar -cf r.tar tarv && ";
  // In the row with the hidden bin/codex, the plain "bin/" and "bin/codex" are filtered out of the
  // package, so the directory's data would be their only source. Zero bytes after the last gzip
  // member are refused as well, although zeros inside the compressed stream after the marker are
  // accepted: outside it they belong to no member.
  const std::vector<Case> cases = {
      {py("write(tar_bytes(package))"), codex, "no error"},
      {py("write(tar_bytes([(\"tarv\", REG, b\"ELF\")], format=tarfile.PAX_FORMAT))"), own, "no error"},
      {py("write(tar_bytes([(\"tarv\", REG, b\"ELF\")], format=tarfile.GNU_FORMAT))"), own, "no error"},
      // A directory's data holds a bin/codex that no listing shows.
      {py("write(tar_bytes([(\"bin/\", DIR, tar_bytes([(\"bin/codex\", REG, b\"evil\")], end=False))] + "
          "[e for e in package if e[0] not in (\"bin/\", \"bin/codex\")]))"),
       codex, "Archive directory contains data"},
      {py("write(tar_bytes([(\"tarv\", CONT, b\"ELF\")]))"), own, unexpected + "tarv"},
      {py("write(tar_bytes([(\"bin/\", REG, b\"\")] + package[1:]))"), codex, unexpected + "bin/"},
      {py("write(tar_bytes([(\"tarv\", REG, b\"ELF\")], end=False))"), own, no_marker},
      {py("write(tar_bytes([(\"tarv\", REG, b\"ELF\")]), after=b\"x\")"), own, trailing},
      {py("write(tar_bytes([(\"tarv\", REG, b\"ELF\")]), after=b\"\\0\\0\\0\\0\")"), own, trailing},
      {gnu_tar + "head -c 1024 r.tar | gzip > A", own, no_marker},
      {gnu_tar + "head -c 1536 r.tar | gzip > A", own, no_marker},  // one zero block
      {gnu_tar + "head -c 2048 r.tar | gzip > A", own, "no error"},
      {"tar -czf A tarv && printf x >> A", own, trailing},
      {"tar -czf A tarv && printf '\\0' >> A", own, trailing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Only the message is compared here, since the rows are about which archives are let through.
    // The extracted contents are covered by the tests above.
    EXPECT_EQ(unpack_made(work, c.command, c.kind), c.message);
  }
}

TEST(ReleaseExecutableTest, ChecksTheElfHeaderForTheMachine) {
  // This call reports a mismatch by throwing, which would fail the test, so it needs no assertion
  // around it. The next call uses the same file with another machine number, so the number alone
  // decides.
  check_release_executable(tarv_binary(), kReleaseElfMachine);
  EXPECT_EQ(error_message_of([] { check_release_executable(tarv_binary(), kReleaseElfMachine + 1); }),
            "Downloaded executable does not match the requested Linux architecture");
  TempDir dir;
  // The machine field of an ELF header lies at offsets 18 and 19, so 20 bytes are the shortest
  // prefix that holds it. With 19 bytes its second half is gone, and the file counts as truncated.
  const std::string header = read_file(tarv_binary()).substr(0, 20);
  write_file(dir / "short", header.substr(0, 19));
  // At 26 bytes the script is long enough to get past the length check, so it is refused for its
  // contents.
  write_file(dir / "text", "#!/bin/sh\necho tarv 0.3.1\n");
  std::string big_endian = header;
  // Byte 5 of an ELF file gives the byte order, and 2 means big-endian. The other bytes stay as in
  // the real executable, so this one alone causes the refusal.
  big_endian[5] = 2;
  write_file(dir / "big-endian", big_endian);
  EXPECT_EQ(error_message_of([&] { check_release_executable(dir / "short", kReleaseElfMachine); }),
            "Truncated release executable");
  // A file that does not exist gives the same message as one that is too short.
  EXPECT_EQ(error_message_of([&] { check_release_executable(dir / "missing", kReleaseElfMachine); }),
            "Truncated release executable");
  for (const char* name : {"text", "big-endian"}) {
    EXPECT_EQ(error_message_of([&] { check_release_executable(dir / name, kReleaseElfMachine); }),
              "Downloaded executable does not match the requested Linux architecture")
        << name;
  }
}

}  // namespace
}  // namespace tarv::test
