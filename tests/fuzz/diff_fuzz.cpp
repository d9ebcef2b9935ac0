// Unified diffs from git and from the findings check: the findings check
// answers the same whatever the chunks git's output arrives in, reports only
// requested lines, and its small patch reads back through the added-line
// reader as exactly the lines it found.
#include <cstdint>
#include <map>
#include <set>

#include "async/cancellation_token.hpp"
#include "fuzz_support.hpp"
#include "git_stub.hpp"
#include "inspection/findings_check.hpp"
#include "report/review_comments.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

using namespace tarv;
using fuzz::git_script;

namespace {

// The patch, or the message of the error.
std::string check_once(const Json& findings, const std::string& diff, std::vector<std::size_t> chunks) {
  git_script() = {};
  git_script().replies = {diff};
  git_script().chunks = std::move(chunks);
  try {
    const Json comparison = {{"dir", "/nonexistent"}, {"head", std::string(40, 'a')}, {"base", std::string(40, 'b')}};
    return fuzz::run_to_end(check_findings_against_diff(comparison, findings, CancellationToken()));
  } catch (const Error& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  // Up to four findings "path\nline\n", then chunk sizes, then git's output.
  const int count = input.byte() % 5;
  Json findings = Json::array();
  std::map<std::string, std::set<std::uint64_t>> requested;
  for (int i = 0; i < count; ++i) {
    // Paths come from a parsed report, so they are text.
    const std::string path = utf8_lossy(input.until('\n'));
    const std::string digits(input.until('\n'));
    std::uint64_t line = 0;
    for (char c : digits.substr(0, 19)) line = line * 10 + static_cast<std::uint64_t>(c & 0x0F) % 10;
    findings.push_back(Json{{"path", path}, {"line", line}});
    requested[path].insert(line);
  }
  std::vector<std::size_t> chunks;
  for (int n = input.byte() % 8; n > 0; --n) chunks.push_back(input.byte());
  const std::string diff(input.rest());

  // The reader of posted patches takes any text.
  const AddedLines any = read_added_lines(diff);
  FUZZ_CHECK(any == read_added_lines(diff), diff);

  const std::string whole = check_once(findings, diff, {});
  const std::string chunked = check_once(findings, diff, chunks);
  FUZZ_CHECK(whole == chunked, whole + "\n<>\n" + chunked);
  if (whole.starts_with("error: ")) return 0;
  // One git run per distinct path.
  FUZZ_CHECK(git_script().runs.size() == requested.size(), whole);

  const AddedLines found = read_added_lines(whole);
  for (const auto& [path, lines] : found) {
    FUZZ_CHECK(requested.contains(path), path);
    FUZZ_CHECK(!lines.empty(), path);
    for (std::uint64_t line : lines) FUZZ_CHECK(requested[path].contains(line), path + ":" + std::to_string(line));
  }
  // Every line of the small patch is one of its three kinds.
  std::size_t sections = 0;
  for (std::size_t at = 0; at < whole.size();) {
    const std::size_t end = whole.find('\n', at);
    FUZZ_CHECK(end != std::string::npos, whole);
    const std::string_view line = std::string_view(whole).substr(at, end - at);
    if (line.starts_with("+++ b/")) ++sections;
    FUZZ_CHECK(line.starts_with("+++ b/") || line.starts_with("@@ -0,0 +") || line == "+", whole);
    at = end + 1;
  }
  FUZZ_CHECK(sections == found.size(), whole);
  return 0;
}
