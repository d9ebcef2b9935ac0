// Files read whole stop at a limit fitting their kind: a huge (sparse) file
// is refused by its size, an endless one (/dev/zero) once the limit is passed
// (or at once where a state file or Codex's final message belongs), and
// neither makes this process hold much memory.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "cli/command_values.hpp"
#include "cli/inspection_route.hpp"
#include "config/config_file.hpp"
#include "provider/review_turn.hpp"
#include "provider_test_support.hpp"
#include "util/json_file.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;

constexpr off_t kOversized = off_t{256} << 20;

// The process's peak resident memory in bytes since the last reset.
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmHWM in /proc/self/status";
  return 0;
}

// The peak becomes the present resident size.
void reset_peak_resident() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void sparse_file(const fs::path& path, off_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

void device_link(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::create_symlink("/dev/zero", path);
}

// "kind: message" of the failure (kind empty for a plain error).
std::string failure_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const ProviderError& e) {
    return std::string(e.kind_word()) + ": " + e.message();
  } catch (const std::exception& e) {
    return ": " + std::string(e.what());
  }
  return "no failure";
}

class BoundedReadsTest : public ReviewJobHomes {};

TEST_F(BoundedReadsTest, OversizedFilesAreRefusedByNameWithLittleMemory) {
  const fs::path final_file = home() / "reviews" / "job-1" / "final.json";
  const fs::path source = dir_ / "source.json";
  write_file(source, comparison.dump());
  auto turn = [this] {
    run_async(run_review_turn(job, comparison, Json{{"files", Json::array()}, {"fingerprint", "f"}}, home(),
                              CancellationToken(), nullptr, nullptr),
              std::chrono::seconds(60));
  };
  auto codex_final = [this](Json fault) {
    return [this, fault] {
      rules["exec"] = fault;
      codex.set(rules);
    };
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> read;
    std::string failure;
  };
  const Case cases[] = {
      {"final message, sparse", codex_final({{"final_size", kOversized}}), turn,
       "output: Invalid final review response: File " + final_file.native() + " exceeds the 4 MiB limit"},
      {"final message, a device", codex_final({{"final_link", "/dev/zero"}}), turn,
       "output: Invalid final review response: " + final_file.native() + " is not a regular file"},
      {"config.json, sparse", [&] { sparse_file(home() / "config.json", kOversized); },
       [&] { load_config(home()); }, ": File " + (home() / "config.json").native() + " exceeds the 1 MiB limit"},
      {"state file, a device", [&] { device_link(home() / "worker-status.json"); },
       [&] { read_json_file(home() / "worker-status.json"); },
       ": " + (home() / "worker-status.json").native() + " is not a regular file"},
      {"SOURCE, a device", nullptr, [] { run_async(run_inspection_mcp_command(InspectionMcp{"/dev/zero", {}})); },
       ": /dev/zero is not a regular file"},
      {"CONTEXT, sparse", [&] { sparse_file(dir_ / "context.json", kOversized); },
       [&] { run_async(run_inspection_mcp_command(InspectionMcp{source, dir_ / "context.json"})); },
       ": File " + (dir_ / "context.json").native() + " exceeds the 4 MiB limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) c.arrange();
    reset_peak_resident();
    const std::size_t before = peak_resident_bytes();
    EXPECT_EQ(failure_of(c.read), c.failure);
    // Well below the oversized file: at most the limit was ever held.
    EXPECT_LT(peak_resident_bytes() - before, std::size_t{64} << 20);
  }
}

}  // namespace
}  // namespace tarv::test
