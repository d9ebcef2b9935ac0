// Each inspection tool call through `tarv _inspection-mcp` beside the raw git
// command it runs (output drained), in one run: a diff page on a 50 MB diff,
// list_files on 200,000 paths, read_file of a 2 MiB file, search on a large
// tree, MCP ping round trips, and the server's peak resident memory during a
// 200 MB diff against its idle figure.
//
// Usage: bench_inspection [REPETITIONS]   (default 3; the median is shown)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakes/git_repo.hpp"
#include "fakes/mcp_session.hpp"
#include "process_memory.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

namespace tarv {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Files are spread over directories of 1,000, so this count gives src/m000 to src/m199.
constexpr int kSmallFiles = 200000;
constexpr std::size_t kMiB = 1024 * 1024;

// Gives exactly `bytes` bytes: whole copies of `line`, then a tail of 'x' without a newline. A
// 44-byte line in 1 MiB fits 23,831 times and leaves 12 bytes of tail. `line` must not be empty,
// or the loop would never end.
std::string lines_of(std::size_t bytes, const std::string& line) {
  std::string text;
  while (text.size() + line.size() <= bytes) text += line;
  text.append(bytes - text.size(), 'x');
  return text;
}

// Appends a blob to a `git fast-import` stream. The byte count lets git read the content without
// looking for an end marker, so it must match exactly; the mark is how later commits name the
// blob.
void add_blob(std::string& stream, int mark, const std::string& content) {
  stream += fmt::format("blob\nmark :{}\ndata {}\n", mark, content.size());
  stream += content;
  stream += '\n';
}

// Appends a commit whose message is the single byte "x". A `from` of 0 makes a root commit; any
// other value is the parent's mark, and the new tree starts as the parent's, so `files` lists only
// additions. The format wants the parent line before the file lines.
void add_commit(std::string& stream, const std::string& ref, int mark, int from, const std::string& files) {
  stream += fmt::format("commit {}\nmark :{}\ncommitter t <t@example.invalid> 1700000000 +0000\ndata 1\nx\n", ref,
                        mark);
  if (from != 0) stream += fmt::format("from :{}\n", from);
  stream += files;
  stream += '\n';
}

struct Repo {
  std::filesystem::path dir;
  std::string base, head50, head200;
};

// base: 200,000 small files, one holding the searched word, and a 2 MiB file;
// head50 and head200 add 50 and 200 copies of a 1 MiB file.
Repo make_repo(const std::filesystem::path& dir) {
  Repo repo{dir / "repo.git", {}, {}, {}};
  test::git_init_bare(repo.dir);
  std::string stream;
  add_blob(stream, 1, "int value = 1;\nreturn value;\n");
  add_blob(stream, 2, lines_of(kMiB, "added line of the pull request under review\n"));
  add_blob(stream, 3, lines_of(2 * kMiB, "a line of a large file that the agent reads\n"));
  add_blob(stream, 4, "the tarv-needle is here\n");
  std::string files;
  // Every path points at the blob with mark 1, so the tree is large while the stored content stays
  // tiny. For i = 1234 the path is src/m001/f001234.c.
  for (int i = 0; i < kSmallFiles; ++i) files += fmt::format("M 100644 :1 src/m{:03}/f{:06}.c\n", i / 1000, i);
  files += "M 100644 :3 large.txt\nM 100644 :4 src/needle.c\n";
  add_commit(stream, "refs/heads/base", 10, 0, files);
  std::string added50, added200;
  // Files 0 to 49 go to head50 and 50 to 199 to head200. Since head200 is a child of head50, its
  // diff against base still shows all 200.
  for (int i = 0; i < 200; ++i) (i < 50 ? added50 : added200) += fmt::format("M 100644 :2 added/a{:03}.txt\n", i);
  add_commit(stream, "refs/heads/head50", 11, 10, added50);
  add_commit(stream, "refs/heads/head200", 12, 11, added200);
  // Marks hold only within one import, so the blobs and all three commits travel in a single
  // stream.
  test::run_git(repo.dir, {"fast-import", "--quiet"}, stream);
  auto rev = [&](const char* ref) {
    std::string text = test::run_git(repo.dir, {"rev-parse", ref});
    return text.substr(0, text.find('\n'));
  };
  repo.base = rev("base");
  repo.head50 = rev("head50");
  repo.head200 = rev("head200");
  return repo;
}

// Needs at least one repetition, which main ensures. With an even count it takes the upper of the
// two middle values: the third smallest of four.
double median_ms(int repetitions, const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(Ms(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

Json tool_call(int id, const std::string& name, Json arguments) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
              {"params", Json{{"name", name}, {"arguments", std::move(arguments)}}}};
}

// The server's session for one comparison.
std::unique_ptr<test::McpSession> serve(const test::TempDir& dir, const Repo& repo, const std::string& head) {
  // The head is part of the file name, so the sessions for head50 and head200 don't overwrite each
  // other's source file.
  const auto source = dir / ("source-" + head + ".json");
  test::write_file(source, compact_json(Json{{"dir", repo.dir.string()}, {"head", head}, {"base", repo.base}}));
  const char* path = std::getenv("PATH");
  return std::make_unique<test::McpSession>(
      std::vector<std::string>{"_inspection-mcp", source.string()},
      std::map<std::string, std::string>{{"PATH", path != nullptr ? path : "/usr/bin:/bin"},
                                         {"HOME", dir.path().string()}});
}

// Searches the text instead of parsing it, as this check runs inside the timed span and replies
// can be large. The mere presence of an "isError" member counts as failure, whatever its value,
// and a protocol error fails for want of "result". Quotes inside a tool's text are escaped in the
// JSON, so file content can't match either pattern.
void expect_success(const std::string& reply, const char* what) {
  if (reply.find("\"isError\"") != std::string::npos || reply.find("\"result\"") == std::string::npos) {
    throw std::runtime_error(fmt::format("{} failed: {}", what, reply.substr(0, 300)));
  }
}

// One server on head50 answers the four tool comparisons and the pings; a second one on head200 is
// used only for memory. The first failed reply throws and ends the run, so the rows printed before
// it remain.
int run(int repetitions) {
  test::TempDir dir;
  const auto built = Clock::now();
  const Repo repo = make_repo(dir.path());
  fmt::print("repository: {} paths, built in {:.1f} s; median of {} runs each\n", kSmallFiles + 2,
             std::chrono::duration<double>(Clock::now() - built).count(), repetitions);

  auto mcp = serve(dir, repo, repo.head50);
  expect_success(mcp->request(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}}), "initialize");
  // Shared by the tool calls and the pings, so each request in this session has its own id after
  // the 0 of `initialize`.
  int id = 0;
  // A sample covers building the request, the round trip and the success check.
  auto tool_ms = [&](const char* what, const std::string& name, const Json& arguments) {
    return median_ms(repetitions, [&] { expect_success(mcp->request(tool_call(++id, name, arguments)), what); });
  };
  // One sample is the sum of all the commands, run one after another, for tools that need more
  // than one git call.
  auto git_ms = [&](const std::vector<std::vector<std::string>>& commands) {
    return median_ms(repetitions, [&] {
      for (const auto& args : commands) test::run_git(repo.dir, args);
    });
  };
  auto row = [](const char* what, double tool, double raw, double target) {
    fmt::print("{:<34} {:>9.1f} ms  raw git {:>9.1f} ms  {:>5.2f}x  (target <= {:.1f}x)\n", what, tool, raw,
               tool / raw, target);
  };

  // C++ leaves the order of the two measurements open, but one finishes before the other begins,
  // so they don't compete for the machine.
  row("diff page, 50 MB diff", tool_ms("diff", "diff", Json{{"count", 200000}}),
      git_ms({{"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--unified=5", repo.base, repo.head50}}), 1.2);
  row("list_files, 200,000 paths", tool_ms("list_files", "list_files", Json::object()),
      git_ms({{"ls-tree", "-r", "--name-only", "-z", repo.head50}}), 1.2);
  std::string entry = test::run_git(repo.dir, {"ls-tree", "-z", repo.head50, "--", "large.txt"});
  // An entry reads "100644 blob <id>", a tab, then the path. The id starts 5 characters after
  // "blob " begins, and it is as long as a commit id because the repository uses one hash for
  // both.
  const std::string blob = entry.substr(entry.find("blob ") + 5, repo.head50.size());
  row("read_file, 2 MiB file", tool_ms("read_file", "read_file", Json{{"path", "large.txt"}}),
      git_ms({{"ls-tree", "-z", repo.head50, "--", "large.txt"}, {"cat-file", "blob", blob}}), 1.3);
  row("search, 200,002 paths", tool_ms("search", "search", Json{{"text", "tarv-needle"}}),
      git_ms({{"grep", "-n", "-I", "-F", "-e", "tarv-needle", repo.head50, "--"}}), 1.2);

  std::vector<double> pings;
  for (int i = 0; i < 2000; ++i) {
    const auto start = Clock::now();
    expect_success(mcp->request(Json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "ping"}}), "ping");
    pings.push_back(Ms(Clock::now() - start).count());
  }
  std::sort(pings.begin(), pings.end());
  // With 2,000 sorted samples these are the entries at index 1000 and 1980.
  fmt::print("{:<34} p50 {:.3f} ms, p99 {:.3f} ms  (target p50 < 1 ms)\n", "ping round trip",
             pings[pings.size() / 2], pings[pings.size() * 99 / 100]);

  // A fresh process, so that memory used by the earlier calls doesn't count in the idle figure.
  auto large = serve(dir, repo, repo.head200);
  expect_success(large->request(Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}}), "initialize");
  // Read after `initialize` and before the first tool call, so start-up cost belongs to the idle
  // figure and the difference is down to the diff.
  const long idle_kb = bench::process_memory_kb(large->pid());
  expect_success(large->request(tool_call(1, "diff", Json{{"count", 200000}})), "diff of 200 MB");
  const long peak_kb = bench::process_memory_kb(large->pid());
  fmt::print("{:<34} idle {:.1f} MB, peak {:.1f} MB, +{:.1f} MB  (target within 20 MB)\n", "memory, 200 MB diff",
             idle_kb / 1024.0, peak_kb / 1024.0, (peak_kb - idle_kb) / 1024.0);
  return 0;
}

}  // namespace
}  // namespace tarv

int main(int argc, char** argv) {
  try {
    // `atoi` gives 0 for text that isn't a number, and the floor of 1 turns that, or a negative
    // count, into a single run, so the median has a sample to pick.
    return tarv::run(argc > 1 ? std::max(1, std::atoi(argv[1])) : 3);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_inspection: %s\n", e.what());
    return 1;
  }
}
