/*
 * Turns JSON values into checked git arguments and page bounds, and cuts and orders UTF-8 text by
 * character and by UTF-16 unit. Both argument builders pass revisions and paths through the check
 * functions first, so a bad value throws before a list is returned. Paging is plain arithmetic on
 * offset, count and total, while slice_chars keeps its position in the caller's CharSlicer between
 * calls.
 */
#include "inspection/comparison.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/repo_path.hpp"
#include "util/unicode.hpp"

namespace tarv {

std::string inspection_string_field(const Json& object, std::string_view key) {
  const Json* value = json_find(object, key);
  if (value == nullptr || !value->is_string()) throw Error(fmt::format("Missing inspection field {}", key));
  return value->get<std::string>();
}

std::string inspection_source_dir(const Json& source) { return inspection_string_field(source, "dir"); }

std::string inspection_source_revision(const Json& source, std::string_view key) {
  return check_git_revision(inspection_string_field(source, key));
}

std::string check_git_revision(std::string_view text) {
  bool valid = text.size() >= 40 && text.size() <= 64;
  // Only lower-case hex digits pass, so a revision cannot begin with "-" and be read by git as an
  // option.
  for (char c : text) valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!valid) throw Error("Invalid Git revision");
  return std::string(text);
}

std::string check_repository_path(const Json& value) {
  if (!value.is_string() || !is_valid_repository_path(value.get_ref<const std::string&>())) {
    throw Error("Invalid repository path");
  }
  return value.get<std::string>();
}

std::vector<std::string> comparison_diff_args(const Json& source, const std::optional<Json>& path) {
  std::string base = inspection_source_revision(source, "base");
  std::string head = inspection_source_revision(source, "head");
  std::vector<std::string> args{"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--unified=5", base, head};
  if (path) {
    // After "--" git takes the next argument as a path, even when it begins with a dash or is
    // spelled like a revision.
    args.push_back("--");
    args.push_back(check_repository_path(*path));
  }
  return args;
}

std::vector<std::string> tree_listing_args(std::string_view revision) {
  // With -z git ends each name with a NUL and leaves unusual bytes unquoted, so the output must be
  // split on NUL, not on line feeds.
  return {"ls-tree", "-r", "--name-only", "-z", check_git_revision(revision)};
}

namespace {

constexpr double kMaxSafeInteger = 9007199254740991.0;  // 2^53 − 1

// An integral, non-negative number up to 2^53 − 1 in any JSON number form.
std::optional<std::uint64_t> paging_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  double number = value.get<double>();
  // The range is tested before the cast below, because converting a negative or too large double
  // to an integer is undefined. 3.0 passes and 3.5 does not; 2^53 + 1 is refused too, as it rounds
  // to 2^53, still above the limit.
  if (!std::isfinite(number) || number < 0 || number > kMaxSafeInteger || std::trunc(number) != number) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(number);
}

}  // namespace

PageRequest parse_paging_arguments(const Json& arguments, std::uint64_t limit) {
  PageRequest page{0, limit};
  if (!arguments.is_object()) return page;
  auto refuse = [limit] {
    return Error(fmt::format("offset must be a nonnegative integer and count must be between 1 and {}", limit));
  };
  // An explicit null counts as absent and keeps the default.
  if (const Json* offset = json_find(arguments, "offset"); offset != nullptr && !offset->is_null()) {
    auto number = paging_number(*offset);
    if (!number) throw refuse();
    page.offset = *number;
  }
  if (const Json* count = json_find(arguments, "count"); count != nullptr && !count->is_null()) {
    auto number = paging_number(*count);
    if (!number || *number < 1 || *number > limit) throw refuse();
    page.count = *number;
  }
  return page;
}

Json paging_result(std::uint64_t total, std::uint64_t offset, std::uint64_t count) {
  // The test subtracts first because offset + count could wrap round to a small end and report a
  // further page. With offset 10 and count 20, a total of 40 gives nextOffset 30, and a total of
  // 25 gives null.
  std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - count
                          ? std::numeric_limits<std::uint64_t>::max()
                          : offset + count;
  bool truncated = end < total;
  return Json{{"offset", offset}, {"total", total}, {"nextOffset", truncated ? Json(end) : Json(nullptr)},
              {"truncated", truncated}};
}

void slice_chars(CharSlicer& slicer, std::string_view text) {
  auto continuation = [&](std::size_t pos) { return (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80; };
  auto next = [&](std::size_t pos) {
    for (++pos; pos < text.size() && continuation(pos);) ++pos;
    return pos;
  };
  std::size_t pos = 0;
  // The index runs on across pieces, so each piece must hold whole characters. With offset 2 and
  // count 3, "abc" yields "c" and leaves index 3; "defg" then adds "de" and leaves index 7.
  for (; pos < text.size() && slicer.index < slicer.offset; ++slicer.index) pos = next(pos);
  const std::size_t taken = pos;
  // The position is tested first: if the text ran out while skipping, index may still be below
  // offset and the subtraction would wrap.
  for (; pos < text.size() && slicer.index - slicer.offset < slicer.count; ++slicer.index) pos = next(pos);
  slicer.output.append(text.substr(taken, pos - taken));
  slicer.index += scalar_count(text.substr(pos));  // past the page: only counted
}

bool compare_utf16_order(std::string_view a, std::string_view b) {
  // A scalar's first UTF-16 unit decides unless both begin alike; a supplementary
  // character's lead surrogate (0xD800–0xDBFF) sorts below U+E000–U+FFFF.
  auto units = [](std::string_view text) {
    std::u16string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      char32_t c = next_scalar(text, pos);
      if (c >= 0x10000) {
        // U+1F600 leaves 0xF600 here, which splits into 0xD83D and 0xDE00.
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
      } else {
        out.push_back(static_cast<char16_t>(c));
      }
    }
    return out;
  };
  return units(a) < units(b);
}

}  // namespace tarv
