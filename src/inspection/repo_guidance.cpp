/*
 * Streams the path listing of the target commit from git, picks out the instruction files, then
 * reads each one and hashes the collected result. The selector holds a reference to the reader's
 * byte count, so path bytes charged during the listing and body bytes charged afterwards add up to
 * one total. The listing must end before finish() is called, which checks it and hands over the
 * paths.
 */
#include "inspection/repo_guidance.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "inspection/comparison.hpp"
#include "inspection/git_runner.hpp"
#include "inspection/inspection_tools.hpp"
#include "util/ids.hpp"
#include "util/unicode.hpp"

namespace tarv {
namespace {

constexpr std::size_t kMaxListedPath = 65536;
constexpr std::size_t kGuidanceBudget = 256000;

// Paths and texts share one budget.
void charge(std::size_t& used, std::size_t bytes) {
  used += bytes;
  if (used > kGuidanceBudget) throw Error("Repository guidance exceeds 256 KB; reduce the instruction files");
}

// "docs/AGENTS.md" passes because a slash precedes the name; "MY-AGENTS.md" does not.
bool is_guidance_path(std::string_view path) {
  constexpr std::string_view kAgents = "AGENTS.md";
  return path == kAgents || path == ".tarv/review.md" ||
         (path.size() > kAgents.size() && path.ends_with(kAgents) && path[path.size() - kAgents.size() - 1] == '/');
}

// Splits the NUL-separated listing as it arrives and keeps only the
// selected paths.
class GuidanceSelector {
 public:
  explicit GuidanceSelector(std::size_t& budget) : budget_(budget) {}

  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t nul = chunk.find('\0');
      const std::string_view piece = chunk.substr(0, nul);
      // Checked before appending, so a listing without any NUL cannot grow the record past the
      // limit.
      if (record_.size() + piece.size() > kMaxListedPath) throw Error("Repository path exceeds 64 KB");
      record_.append(piece);
      // A piece without its NUL waits in the record for the next chunk.
      if (nul == std::string_view::npos) return;
      chunk.remove_prefix(nul + 1);
      // Converted only once complete, since a chunk may end inside a multi-byte character.
      take(utf8_lossy(record_));
      record_.clear();
    }
  }

  std::vector<std::string> finish() {
    // Leftover bytes mean the last path never got its NUL.
    if (!record_.empty()) throw Error("Incomplete Git path listing");
    // A fixed order keeps the fingerprint independent of the order git lists paths in.
    std::sort(selected_.begin(), selected_.end(), compare_utf16_order);
    return std::move(selected_);
  }

 private:
  void take(std::string path) {
    if (path.empty() || !is_guidance_path(path)) return;
    charge(budget_, path.size());
    selected_.push_back(std::move(path));
  }

  std::size_t& budget_;
  std::string record_;
  std::vector<std::string> selected_;
};

}  // namespace

boost::asio::awaitable<Json> read_repository_guidance(Json comparison) {
  const std::string target = check_git_revision(inspection_string_field(comparison, "targetSha"));
  const std::string dir = inspection_source_dir(comparison);

  std::size_t budget = 0;
  GuidanceSelector selector(budget);
  GitRun listing;
  listing.dir = dir;
  listing.args = tree_listing_args(target);
  GitChunkConsumer consume = [&selector](std::string_view chunk) { selector.feed(chunk); };
  co_await stream_inspection_git(std::move(listing), std::move(consume));
  const std::vector<std::string> paths = selector.finish();

  Json files = Json::array();
  for (const std::string& path : paths) {
    check_repository_path(Json(path));
    inspection_source_revision(comparison, "head");
    std::string body = co_await read_tracked_text(dir, target, path);
    charge(budget, body.size());
    Json file = Json::object();
    file["path"] = path;
    file["body"] = std::move(body);
    files.push_back(std::move(file));
  }

  // Hashed before the move below empties the array.
  std::string fingerprint = sha256_hex_of_json(files);
  Json guidance = Json::object();
  guidance["files"] = std::move(files);
  guidance["fingerprint"] = std::move(fingerprint);
  co_return guidance;
}

}  // namespace tarv
