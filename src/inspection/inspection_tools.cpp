/*
 * Checks a tool's arguments, builds a git command from them and shapes the output into JSON.
 * call_inspection_tool picks the coroutine by name. Listings and diffs stream through PathPage or
 * DiffPage, which take the chunks in order, keep one page and are asked for their result once,
 * after the stream has ended. File reading and search instead gather git's output whole under a
 * byte limit and then cut out the part to return.
 */
#include "inspection/inspection_tools.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "inspection/comparison.hpp"
#include "inspection/git_runner.hpp"
#include "util/unicode.hpp"

namespace asio = boost::asio;

namespace tarv {
namespace {

// Also written as the maximum of `count` in inspection_tool_definitions; change both together.
constexpr std::uint64_t kListPageLimit = 10000;
// Counts Unicode characters, unlike the byte limit on a single path below.
constexpr std::uint64_t kListCharBudget = 200000;
constexpr std::size_t kMaxPathRecord = 65536;
// In characters; the schema of the diff tool repeats this number.
constexpr std::uint64_t kDiffPageLimit = 200000;
constexpr std::size_t kEntryOutputLimit = 131072;
// A larger file fails the read as a whole, even when only a few of its lines were asked for.
constexpr std::size_t kBlobOutputLimit = 2097152;
constexpr std::size_t kSearchOutputLimit = 2097152;
// Search output over the byte limit above fails the call, while output within it is cut to this
// many characters.
constexpr std::size_t kSearchResultChars = 100000;
constexpr std::uint64_t kDefaultLineCount = 200;
constexpr std::uint64_t kMaxLineCount = 500;

Json schema(Json properties, Json required) {
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

Json tool(const char* name, const char* description, Json input_schema) {
  return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(input_schema)}};
}

Json type_of(const char* type) { return Json{{"type", type}}; }

// Paths of git's NUL-ended listing, one page of them kept: those that begin
// with the prefix are counted, those from the offset on are kept until the
// page holds `count` paths or 200,000 characters.
class PathPage {
 public:
  PathPage(PageRequest page, std::string prefix) : page_(page), prefix_(std::move(prefix)) {}

  // Splits the stream at NUL bytes wherever the chunks happen to break. For "a.c\0b" followed by
  // ".c\0", the first call takes "a.c" and stores "b", and the second completes it and takes
  // "b.c". A path that lies whole within one chunk is taken without a copy.
  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      std::size_t end = chunk.find('\0');
      std::string_view piece = chunk.substr(0, end);
      // Tested before appending, so a stream without NUL bytes cannot grow the record beyond the
      // limit.
      if (record_.size() + piece.size() > kMaxPathRecord) throw Error("Repository path exceeds 64 KB");
      if (end == std::string_view::npos) {
        record_.append(piece);
        return;
      }
      if (record_.empty()) {
        take(piece);
      } else {
        record_.append(piece);
        take(record_);
        record_.clear();
      }
      chunk.remove_prefix(end + 1);
    }
  }

  Json result() const {
    // Bytes left here belong to a path whose NUL never came, so the listing was cut off.
    if (!record_.empty()) throw Error("Incomplete Git path listing");
    // total_ also counts the matches that did not fit, while files_.size() is what this page
    // really holds, which may be less than the count asked for.
    Json out = paging_result(total_, page_.offset, files_.size());
    out["files"] = files_;
    return out;
  }

 private:
  // With offset 2, count 2 and five matching paths, indexes 0 and 1 are passed over, 2 and 3 are
  // kept, and 4 sets full_; total_ ends at 5.
  void take(std::string_view raw) {
    if (raw.empty()) return;
    std::string lossy;
    std::string_view path = raw;
    // `lossy` is declared outside this statement because `path` may go on viewing it. The prefix
    // is compared with the decoded text, the same form that the agent sees.
    if (!is_valid_utf8(raw)) path = lossy = utf8_lossy(raw);
    if (!path.starts_with(prefix_)) return;
    // Counted before the page checks, so that the total covers every match.
    std::uint64_t index = total_++;
    if (index < page_.offset || full_) return;
    std::uint64_t chars = scalar_count(path);
    // The first path of a page always fits the character budget, since a path is at most 65,536
    // bytes and decoding yields no more characters than bytes.
    if (files_.size() >= page_.count || chars_ + chars > kListCharBudget) {
      // Stays set: if a shorter path were kept after one that did not fit, the page would have a
      // gap and offset plus size would no longer point to the next path.
      full_ = true;
      return;
    }
    chars_ += chars;
    files_.push_back(std::string(path));
  }

  PageRequest page_;
  std::string prefix_;
  // The start of a path whose NUL has not arrived yet; empty between paths.
  std::string record_;
  std::uint64_t total_ = 0;
  std::uint64_t chars_ = 0;
  bool full_ = false;
  Json files_ = Json::array();
};

// Arguments are checked before git starts, so a bad one costs no process.
asio::awaitable<Json> list_files(const Json& source, const Json& arguments) {
  PageRequest page = parse_paging_arguments(arguments, kListPageLimit);
  std::string prefix;
  if (const Json* value = json_find(arguments, "prefix")) {
    if (!value->is_string()) throw Error("prefix must be a string");
    prefix = value->get<std::string>();
  }
  bool changed_only = false;
  if (const Json* value = json_find(arguments, "changed_only")) {
    if (!value->is_boolean()) throw Error("changed_only must be a boolean");
    changed_only = value->get<bool>();
  }
  GitRun run;
  if (changed_only) {
    std::string base = inspection_source_revision(source, "base");
    std::string head = inspection_source_revision(source, "head");
    // Without rename detection, a moved file shows up as a deletion and an addition, so both of
    // its paths are listed. -z ends paths with NUL and leaves them unquoted, as PathPage expects.
    run.args = {"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--name-only", "-z", base, head};
  } else {
    run.args = tree_listing_args(inspection_source_revision(source, "head"));
  }
  run.dir = inspection_source_dir(source);
  PathPage paths(page, std::move(prefix));
  // The lambda refers to `paths`, which stays in this coroutine's frame until the run has ended.
  // An error thrown by feed ends the run.
  co_await stream_inspection_git(std::move(run), [&paths](std::string_view chunk) { paths.feed(chunk); });
  co_return paths.result();
}

// A line number argument: absent, or a number; zero means "the default".
// The value is truncated toward zero.
std::optional<double> line_number(const Json& arguments, std::string_view key) {
  const Json* value = json_find(arguments, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_number()) throw Error("Line start and count must be numbers");
  double number = value->get<double>();
  if (number == 0) return std::nullopt;
  return std::trunc(number);
}

// "MODE blob OBJECT\tPATH\0" for exactly this path and a regular file: the
// object name. Anything else is not a regular tracked file.
std::string regular_blob(std::string_view entry, std::string_view path) {
  const Error refusal("Only regular tracked files can be read");
  std::size_t tab = entry.find('\t');
  // Empty output means that the revision has no such path.
  if (entry.empty() || entry.back() != '\0' || tab == std::string_view::npos) throw refusal;
  // The rest must be the path and a single NUL, which also refuses a listing of more than one
  // entry.
  if (entry.substr(tab + 1) != std::string(path) + '\0') throw refusal;
  std::string_view fields = entry.substr(0, tab);
  std::size_t first = fields.find(' ');
  // Guards against first + 1 wrapping to 0 when there is no space at all.
  std::size_t second = first == std::string_view::npos ? first : fields.find(' ', first + 1);
  if (second == std::string_view::npos || fields.find(' ', second + 1) != std::string_view::npos) throw refusal;
  std::string_view mode = fields.substr(0, first);
  // In "100644 blob OBJECT" the spaces are at 6 and 11, so the type is the 4 characters from 7 and
  // the object name starts at 12.
  std::string_view type = fields.substr(first + 1, second - first - 1);
  // Symbolic links (120000), submodules (160000) and directories end here.
  if ((mode != "100644" && mode != "100755") || type != "blob") throw refusal;
  return check_git_revision(fields.substr(second + 1));
}

}  // namespace

// Works in two runs: ls-tree finds the entry, and cat-file reads the object named by that entry,
// so the content belongs to the very entry whose mode was checked. The strings are taken by value
// because the coroutine needs them across its waits.
asio::awaitable<std::string> read_tracked_text(std::string dir, std::string revision, std::string path) {
  GitRun entry_run;
  entry_run.dir = dir;
  entry_run.args = {"ls-tree", "-z", revision, "--", path};
  std::string entry = co_await run_inspection_git(std::move(entry_run), kEntryOutputLimit);
  std::string object = regular_blob(entry, path);

  GitRun blob_run;
  blob_run.dir = std::move(dir);
  blob_run.args = {"cat-file", "blob", object};
  std::string content = co_await run_inspection_git(std::move(blob_run), kBlobOutputLimit);
  // Searched in the raw bytes, before any decoding.
  if (content.find('\0') != std::string::npos) throw Error("Binary file cannot be read as text");
  // Most files are valid UTF-8: a 2 MiB copy is not free.
  if (is_valid_utf8(content)) co_return content;
  co_return utf8_lossy(content);
}

namespace {

// Returns the chosen lines as "NUMBER: text", numbered from 1 as in the whole file. A start beyond
// the last line gives an empty string.
asio::awaitable<Json> read_file(const Json& source, const Json& arguments) {
  const Json* path_value = json_find(arguments, "path");
  std::string path = check_repository_path(path_value != nullptr ? *path_value : Json(nullptr));
  std::string revision_key = "head";
  if (const Json* value = json_find(arguments, "revision")) {
    if (!value->is_string() || (*value != "head" && *value != "base")) throw Error("revision must be head or base");
    revision_key = value->get<std::string>();
  }
  std::optional<double> start_value = line_number(arguments, "start");
  std::optional<double> count_value = line_number(arguments, "count");
  std::uint64_t start = 1;
  if (start_value && *start_value > 1) {
    // Converting a double beyond the integer's range is undefined, so such a start becomes the
    // largest number. The constant rounds to 2^64 as a double, and everything below it fits.
    start = *start_value >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                  : static_cast<std::uint64_t>(*start_value);
  }
  std::uint64_t count = kDefaultLineCount;
  // Negative counts become 1, and counts above 500 become 500.
  if (count_value) count = static_cast<std::uint64_t>(std::clamp(*count_value, 1.0, double(kMaxLineCount)));

  // Looked up even when base is read, so both choices need a valid head in the description.
  std::string head = inspection_source_revision(source, "head");
  std::string revision = revision_key == "base" ? inspection_source_revision(source, "base") : head;
  std::string dir = inspection_source_dir(source);

  std::string text = co_await read_tracked_text(std::move(dir), std::move(revision), std::move(path));

  std::string out;
  std::uint64_t number = 1;
  std::uint64_t taken = 0;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = text.find('\n', pos);
    if (number >= start) {
      // Stops before the separator is added, so the result has no trailing line feed.
      if (taken == count) break;
      if (taken > 0) out += '\n';
      out += fmt::format("{}: ", number);
      out.append(text, pos, end == std::string::npos ? std::string::npos : end - pos);
      ++taken;
    }
    if (end == std::string::npos) break;
    pos = end + 1;
    ++number;
  }
  co_return Json(std::move(out));
}

// git's diff output decoded as it streams: an invalid sequence is one U+FFFD,
// a sequence cut by a chunk boundary waits for the next chunk.
class DiffPage {
 public:
  explicit DiffPage(PageRequest page) : slicer_{page.offset, page.count, 0, {}} {}

  // If a chunk ends with the first two bytes of a three-byte character, they wait in pending_ and
  // are joined with the third byte when it comes. Decoding each chunk alone would turn such a
  // character into replacement characters.
  void feed(std::string_view chunk) {
    std::string joined;
    // `joined` owns the bytes that `chunk` and `ready` view from here on, which is why pending_
    // can be reassigned at the end.
    if (!pending_.empty()) chunk = joined = std::move(pending_) + std::string(chunk);
    std::string_view ready = chunk.substr(0, chunk.size() - utf8_incomplete_tail(chunk));
    if (is_valid_utf8(ready)) {
      slice_chars(slicer_, ready);
    } else {
      slice_chars(slicer_, utf8_lossy(ready));
    }
    pending_.assign(chunk.substr(ready.size()));
  }

  Json result() {
    // A sequence still unfinished at the end of the stream can no longer be completed, so it is
    // decoded as invalid. The output is moved out below, so this works only once.
    slice_chars(slicer_, utf8_lossy(pending_));
    pending_.clear();
    Json out = paging_result(slicer_.index, slicer_.offset, slicer_.count);
    out["patch"] = std::move(slicer_.output);
    return out;
  }

 private:
  CharSlicer slicer_;
  std::string pending_;
};

asio::awaitable<Json> diff(const Json& source, const Json& arguments) {
  PageRequest page = parse_paging_arguments(arguments, kDiffPageLimit);
  std::optional<Json> path;
  if (const Json* value = json_find(arguments, "path")) {
    // Called for its check alone; the value itself goes on to comparison_diff_args.
    check_repository_path(*value);
    path = *value;
  }
  GitRun run;
  run.dir = inspection_source_dir(source);
  run.args = comparison_diff_args(source, path);
  DiffPage patch(page);
  co_await stream_inspection_git(std::move(run), [&patch](std::string_view chunk) { patch.feed(chunk); });
  co_return patch.result();
}

asio::awaitable<Json> search(const Json& source, const Json& arguments) {
  const Json* text = json_find(arguments, "text");
  // A NUL would end the C string git receives, so the search would look for
  // less than was asked.
  if (text == nullptr || !text->is_string() || text->get_ref<const std::string&>().find('\0') != std::string::npos) {
    throw Error("Search needs 1–1000 literal characters");
  }
  // Characters are counted, not bytes: 1000 two-byte letters are accepted.
  std::size_t chars = scalar_count(text->get_ref<const std::string&>());
  if (chars < 1 || chars > 1000) throw Error("Search needs 1–1000 literal characters");
  std::string head = inspection_source_revision(source, "head");
  GitRun run;
  // -F takes the text literally, -e keeps a text that starts with "-" from being read as an
  // option, and -I leaves out binary files. Naming `head` searches that commit and not a working
  // tree, and what follows "--" is a path.
  run.args = {"grep", "-n", "-I", "-F", "-e", text->get<std::string>(), head, "--"};
  if (const Json* path = json_find(arguments, "path")) run.args.push_back(check_repository_path(*path));
  run.dir = inspection_source_dir(source);
  std::string output;
  try {
    output = co_await run_inspection_git(std::move(run), kSearchOutputLimit);
  } catch (const GitFailure& failure) {
    // git grep uses status 1 for "no match"; other statuses are real failures and pass on
    // unchanged.
    if (failure.code() != 1) throw;
    co_return Json("");  // status 1: nothing matched
  }
  CharSlicer first{0, kSearchResultChars, 0, {}};
  slice_chars(first, utf8_lossy(output));
  co_return Json(std::move(first.output));
}

}  // namespace

// The schemas tell the agent what to send, but the tools check the arguments again themselves, so
// a change to an argument belongs in both places.
Json inspection_tool_definitions() {
  Json integer_from_zero = Json{{"type", "integer"}, {"minimum", 0}};
  return Json::array({
      tool("list_files",
           "List tracked files or every changed path including deletions. Follow nextOffset until null before "
           "treating the list as complete.",
           schema(Json{{"prefix", type_of("string")},
                       {"changed_only", type_of("boolean")},
                       {"offset", integer_from_zero},
                       {"count", Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 10000}}}},
                  Json::array())),
      tool("read_file", "Read numbered lines of a regular tracked file. Symlinks are never followed.",
           schema(Json{{"path", type_of("string")},
                       {"revision", Json{{"enum", Json::array({"head", "base"})}}},
                       {"start", type_of("integer")},
                       {"count", type_of("integer")}},
                  Json::array({"path"}))),
      tool("diff",
           "Read the PR diff against its merge base. offset/count count Unicode characters. Follow nextOffset until "
           "null to read the complete comparison. Discover paths independently with list_files changed_only=true.",
           schema(Json{{"path", type_of("string")},
                       {"offset", integer_from_zero},
                       {"count", Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 200000}}}},
                  Json::array())),
      tool("search", "Search tracked source using a literal string. Does not execute repository code.",
           schema(Json{{"text", type_of("string")}, {"path", type_of("string")}}, Json::array({"text"}))),
  });
}

// The tools take `arguments` by reference, so this coroutine awaits them itself: its frame keeps
// the object alive until the tool has ended.
asio::awaitable<Json> call_inspection_tool(const Json& source, std::string name, Json arguments) {
  if (!arguments.is_object()) throw Error("Inspection arguments must be an object");
  if (name == "list_files") co_return co_await list_files(source, arguments);
  if (name == "read_file") co_return co_await read_file(source, arguments);
  if (name == "diff") co_return co_await diff(source, arguments);
  if (name == "search") co_return co_await search(source, arguments);
  throw Error("Unknown inspection tool");
}

}  // namespace tarv
