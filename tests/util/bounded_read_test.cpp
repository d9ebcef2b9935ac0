// The one bounded reader: what is not a regular file is refused at once (a
// FIFO without a writer would otherwise wait for ever), and a regular file
// over the limit is refused by its size before a byte is read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>

#include "test_support.hpp"
#include "util/bounded_read.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace tarv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The reader's failure as text, or "read N bytes"; a read that has not ended
// after a generous wait is released by a writer and reported as a hang.
std::string bounded_read_outcome(const fs::path& path, FinalLink link = FinalLink::kFollow) {
  auto read = std::async(std::launch::async, [&]() -> std::string {
    try {
      const std::optional<std::string> text = read_file_bounded(path, 1024, link);
      return text ? "read " + std::to_string(text->size()) + " bytes" : "missing";
    } catch (const OsError& e) {
      return "errno " + std::to_string(e.code());
    } catch (const std::exception& e) {
      return e.what();
    }
  });
  if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // An open of a FIFO waits for a writer: one that comes and goes lets it
    // end (its read then finds the end of input).
    UniqueFd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    read.wait();
    return "hung";
  }
  return read.get();
}

TEST(BoundedRead, WhatIsNotARegularFileIsRefusedAtOnceByName) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_directory(dir / "directory.json");
  fs::create_symlink("/dev/zero", dir / "device.json");
  test::write_file(dir / "file.json", "{}");
  fs::create_symlink(dir / "file.json", dir / "link.json");

  struct Case {
    const char* name;
    FinalLink link;
    std::string outcome;
  };
  const Case cases[] = {
      {"fifo.json", FinalLink::kFollow, (dir / "fifo.json").native() + " is not a regular file"},
      {"directory.json", FinalLink::kFollow, (dir / "directory.json").native() + " is not a regular file"},
      {"device.json", FinalLink::kFollow, (dir / "device.json").native() + " is not a regular file"},
      {"link.json", FinalLink::kFollow, "read 2 bytes"},
      {"link.json", FinalLink::kRefuse, "errno " + std::to_string(ELOOP)},
      {"missing.json", FinalLink::kFollow, "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bounded_read_outcome(dir / c.name, c.link), c.outcome);
  }
}

// A descriptor that cannot be read at all (O_PATH) of a sparse file past the
// limit: only the size check refuses it without reading.
TEST(BoundedRead, ALargeRegularFileIsRefusedByItsSizeBeforeAnyRead) {
  TempDir dir;
  const fs::path path = dir / "sparse.json";
  {
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    ASSERT_EQ(::ftruncate(file.get(), 1025), 0);
  }
  UniqueFd unreadable(::open(path.c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(unreadable);
  try {
    read_fd_bounded(unreadable.get(), path, 1024);
    ADD_FAILURE() << "not refused";
  } catch (const FileTooLarge& e) {
    EXPECT_EQ(e.message(), "File " + path.native() + " exceeds the 1 KiB limit");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "read before the size was looked at: " << e.what();
  }
}

}  // namespace
}  // namespace tarv
