// What the inspection tools and the worker's git steps share: the fields of
// a comparison description ({dir, head, base}), the revision and path checks,
// the git argument lists of the comparison diff and of the tree listing,
// paging, character slicing and UTF-16 order. Nothing here runs git.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace tarv {

// The one typed failure of the inspection area: the pull request's fetch
// raises kind "superseded" ("PR changed while fetching"). Shows the message.
class InspectionError : public Error {
 public:
  InspectionError(std::string kind, std::string message) : Error(std::move(message)), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

// The text of `key` when `object` is an object holding a string there, else
// "Missing inspection field {key}".
std::string inspection_string_field(const Json& object, std::string_view key);
std::string inspection_source_dir(const Json& source);
// `key` ("head" or "base") must also be a revision ("Invalid Git revision").
std::string inspection_source_revision(const Json& source, std::string_view key);

// A full object name: 40 to 64 characters of 0-9 and a-f, else "Invalid Git
// revision".
std::string check_git_revision(std::string_view text);
// A string that satisfies the repository path rule, else "Invalid repository
// path" (JSON null and other types included).
std::string check_repository_path(const Json& value);

// diff --no-ext-diff --no-textconv --no-renames --unified=5 BASE HEAD [-- PATH]
std::vector<std::string> comparison_diff_args(const Json& source, const std::optional<Json>& path);
// ls-tree -r --name-only -z REVISION
std::vector<std::string> tree_listing_args(std::string_view revision);

struct PageRequest {
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
};

// offset (default 0) and count (default `limit`, 1 … limit) from tool
// arguments: integral numbers up to 2^53 − 1 of any JSON number form; else
// "offset must be a nonnegative integer and count must be between 1 and
// {limit}". Arguments that are not an object give the defaults.
PageRequest parse_paging_arguments(const Json& arguments, std::uint64_t limit);

// {offset, total, nextOffset, truncated}; offset + count saturates.
Json paging_result(std::uint64_t total, std::uint64_t offset, std::uint64_t count);

// Collects the characters [offset, offset + count) of a text fed piece by
// piece; `index` ends as the number of characters fed.
struct CharSlicer {
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  std::uint64_t index = 0;
  std::string output;
};
// Feeds valid UTF-8 text.
void slice_chars(CharSlicer& slicer, std::string_view text);

// a sorts before b by UTF-16 code units (valid UTF-8 texts).
bool compare_utf16_order(std::string_view a, std::string_view b);

}  // namespace tarv
