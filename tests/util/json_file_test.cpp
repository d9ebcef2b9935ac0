/*
 * Checks the bytes, permission bits and leftovers that writing JSON and plain files leaves on
 * disk, and how reads report absent, oversized, malformed and non-regular input. Each test works
 * in its own TempDir, so no state passes between tests. The usual path is to put a file in place,
 * call the reader, writer or cleanup, and then look at the directory again through stat, a raw
 * read or a scan by name. An absent file comes back as an empty optional while the other read
 * failures throw, so the two outcomes are checked apart.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "test_support.hpp"
#include "util/atomic_file.hpp"
#include "util/json_file.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace tarv {
namespace {

using test::TempDir;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the
  // file type that st_mode also holds, so a regular file can be compared with plain 0600.
  return info.st_mode & 07777;
}

std::vector<std::string> temp_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    auto name = entry.path().filename().native();
    // With start position 0, rfind can match only at index 0, so this is a prefix test: ".tarv-x"
    // counts and "x.tarv-" does not.
    if (name.rfind(".tarv-", 0) == 0) found.push_back(name);
  }
  return found;
}

TEST(JsonFile, Layouts) {
  TempDir dir;
  struct Case { Json value; std::string bytes; };
  // A top-level string is written raw, without quotes or newline. Other values get two-space
  // indentation and a final newline, and empty containers stay on one line.
  const Case cases[] = {
      {Json("abc"), "abc"},
      {Json::object(), "{}\n"},
      {Json::parse(R"({"a":[1]})"), "{\n  \"a\": [\n    1\n  ]\n}\n"},
      {Json::parse(R"({"b":{},"a":[],"c":"x"})"), "{\n  \"b\": {},\n  \"a\": [],\n  \"c\": \"x\"\n}\n"},
  };
  // The cases share one path, so each after the first replaces an existing file, and the last
  // value is the one read back below.
  for (const auto& c : cases) {
    write_json_file(dir / "state.json", c.value);
    EXPECT_EQ(test::read_file(dir / "state.json"), c.bytes);
  }
  // Non-string values read back as written, key order kept.
  auto back = read_json_file(dir / "state.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(compact_json(*back), R"({"b":{},"a":[],"c":"x"})");
}

TEST(JsonFile, ReadsUpToItsLimit) {
  TempDir dir;
  const auto file = dir / "state.json";
  test::write_file(file, "[1, 2]\n");  // 7 bytes
  // The limit is inclusive: 7 bytes pass a limit of 7 and are refused at 6.
  EXPECT_EQ(read_json_file(file, 7), Json::parse("[1,2]"));
  try {
    read_json_file(file, 6);
    ADD_FAILURE() << "a file over its limit was read";
  } catch (const FileTooLarge& e) {
    EXPECT_EQ(e.message(), "File " + file.native() + " exceeds the 6 bytes limit");
  }
  EXPECT_EQ(read_json_file(dir / "missing.json", 6), std::nullopt);
}

TEST(AtomicFile, CreatesPrivateDirectoriesAndFileAndLeavesNoTemporary) {
  TempDir dir;
  auto target = dir / "a/b/c.json";
  write_json_file(target, Json::object());
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);

  // Replacing an existing file (even one with wider permissions) gives 0600.
  ::chmod(target.c_str(), 0644);
  write_file_atomically(target, "new");
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_TRUE(temp_files_in(dir / "a/b").empty());

  // An existing directory keeps its own mode.
  ::chmod((dir / "a").c_str(), 0755);
  write_file_atomically(dir / "a/d.txt", "x");
  EXPECT_EQ(mode_of(dir / "a"), 0755u);
}

TEST(AtomicFile, FailureLeavesTargetAndNoTemporary) {
  TempDir dir;
  // The target is a non-empty directory: the rename fails, nothing is left.
  test::write_file(dir / "target/inner", "keep");
  try {
    write_file_atomically(dir / "target", "bytes");
    FAIL();
  } catch (const OsError& e) {
    // The error for renaming onto a non-empty directory varies: EISDIR when a plain file would
    // replace a directory, ENOTEMPTY or EEXIST when the directory is not empty.
    EXPECT_TRUE(e.code() == EISDIR || e.code() == ENOTEMPTY || e.code() == EEXIST) << e.what();
  }
  EXPECT_EQ(test::read_file(dir / "target/inner"), "keep");
  EXPECT_TRUE(temp_files_in(dir.path()).empty());

  // A parent that is a file cannot become a directory.
  test::write_file(dir / "file", "x");
  EXPECT_THROW(write_file_atomically(dir / "file/child", "y"), OsError);
  // The explicit length keeps the NUL inside the path. System calls take C strings and would see
  // only "a", so the write has to fail rather than create that other file.
  EXPECT_THROW(write_file_atomically(std::string("a\0b", 3), "y"), OsError);
}

// Only the temp files no writer holds go: a killed write's, not a live one's
// (held under its flock), nor other names.
TEST(AtomicFile, StaleTemporariesAreRemovedAndHeldOnesKept) {
  TempDir dir;
  for (const char* name : {".tarv-Stale1.tmp", ".tarv-Held22.tmp", ".tarv-short.tmp", "other.tmp"}) {
    test::write_file(dir / name, "part");
  }
  // A flock belongs to the open file description, so it counts against other opens of the same
  // file even within one process. That lets this test play both the live writer and the cleaner.
  UniqueFd held(::open((dir / ".tarv-Held22.tmp").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  remove_stale_temp_files(dir.path());
  std::vector<std::string> left = temp_files_in(dir.path());
  std::sort(left.begin(), left.end());
  // The name .tarv-short.tmp stays although nobody holds it: its middle part has five characters,
  // where Stale1 and Held22 have six.
  EXPECT_EQ(left, (std::vector<std::string>{".tarv-Held22.tmp", ".tarv-short.tmp"}));
  EXPECT_TRUE(std::filesystem::exists(dir / "other.tmp"));
  // Closing the only descriptor drops the lock, so the second pass removes the file it had to
  // leave before.
  held.reset();
  remove_stale_temp_files(dir.path());
  EXPECT_EQ(temp_files_in(dir.path()), std::vector<std::string>{".tarv-short.tmp"});
}

TEST(JsonFile, ReadFailures) {
  TempDir dir;
  EXPECT_FALSE(read_json_file(dir / "missing.json").has_value());

  test::write_file(dir / "empty.json", "");
  auto path = (dir / "empty.json").native();
  try {
    read_json_file(path);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Invalid JSON in " + path);
    auto chain = error_chain(e);
    // The chain is the sentence naming the file, then the parser's message. The size is asserted
    // first because chain[1] is read next.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_NE(chain[1].find("end of input"), std::string::npos) << chain[1];
  }

  // A directory in the file's place is a failure, not "missing".
  std::filesystem::create_directory(dir / "dir.json");
  try {
    read_json_file(dir / "dir.json");
    FAIL();
  } catch (const NotRegularFile& e) {
    EXPECT_EQ(e.message(), (dir / "dir.json").native() + " is not a regular file");
  }

  test::write_file(dir / "null.json", "null");
  auto null_value = read_json_file(dir / "null.json");
  // A file holding null gives a filled optional with a null value in it, which keeps it distinct
  // from a missing file.
  ASSERT_TRUE(null_value);
  EXPECT_TRUE(null_value->is_null());
}

}  // namespace
}  // namespace tarv
