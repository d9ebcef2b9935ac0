/*
 * Shared building blocks for the readable output: cleaning and cutting text, aligned rows and
 * tables, and labels for jobs, keys and states. Text is first brought onto one line and then
 * measured in Unicode scalars, not bytes, so that cutting does not split a character and padding
 * matches the count. Tables take two passes, since no line can be padded before the widths of all
 * rows are known.
 */
#include "output/text_blocks.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "output/value_display.hpp"
#include "util/job_states.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Covers the C0 range, DEL and the C1 range. The escape character is among them, so terminal
// sequences lose their first character.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Copies the source bytes of one character, which avoids encoding it again.
void append_scalar(std::string& out, std::string_view text, std::size_t from, std::size_t to) {
  out.append(text.substr(from, to - from));
}

// The text itself when it is valid UTF-8, else its repair kept in storage.
std::string_view repaired_utf8(std::string_view text, std::string& storage) {
  // The returned view may point into storage, so storage must live as long as the view is used.
  if (is_valid_utf8(text)) return text;
  storage = utf8_lossy(text);
  return storage;
}

}  // namespace

// Each run of blanks and control characters becomes one space, and none is left at either end: "\t
// a\n\n b " gives "a b".
std::string single_line_text(std::string_view text) {
  std::string storage;
  text = repaired_utf8(text, storage);
  std::string out;
  out.reserve(text.size());
  bool pending_blank = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = next_scalar(text, pos);
    if (is_control(c) || is_white_space(c)) {
      // A blank is only noted here and written before the next visible character. Leading blanks
      // are dropped because out is still empty, trailing ones because nothing follows.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    append_scalar(out, text, start, pos);
  }
  return out;
}

std::string cut_to_width(std::string_view text, std::size_t max) {
  if (scalar_count(text) <= max) return std::string(text);
  // A 12-character text with a max of 10 keeps 7 characters and gets three dots. Below 3 no text
  // is kept, but the dots are still written.
  std::size_t keep = max < 3 ? 0 : max - 3;
  std::size_t pos = 0;
  // Called only to move pos, so the cut falls between two characters.
  for (std::size_t i = 0; i < keep && pos < text.size(); ++i) next_scalar(text, pos);
  return fmt::format("{}...", text.substr(0, pos));
}

// Walks forward and remembers the end of the last visible character, which keeps inner blanks and
// gives an empty view for blank text. The result points into the caller's bytes.
std::string_view trim_trailing_white_space(std::string_view text) {
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = next_scalar(text, pos);
    if (!is_white_space(c)) end = pos;
  }
  return text.substr(0, end);
}

void write_setting_row(std::string& out, std::string_view label, std::string_view value) {
  out += "  ";
  out += label;
  // Pads the label to 19 characters, and one more space follows: "Role" gets 16 spaces in all. A
  // longer label is not cut and still has one space before its value.
  for (std::size_t n = scalar_count(label); n < 19; ++n) out += ' ';
  out += ' ';
  out += single_line_text(value);
  out += '\n';
}

// Needs a max_widths entry for each header and no row with more cells than there are headers. The
// rows are taken by value because their cells are cleaned and cut in place. The limits apply to
// cells only; a header wider than its limit widens the column.
void render_table(std::string& out, const std::vector<std::string>& headers,
                  std::vector<std::vector<std::string>> rows, const std::vector<std::size_t>& max_widths) {
  std::vector<std::size_t> widths;
  for (const auto& header : headers) widths.push_back(scalar_count(header));
  for (auto& row : rows) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      row[i] = cut_to_width(single_line_text(row[i]), max_widths[i]);
      widths[i] = std::max(widths[i], scalar_count(row[i]));
    }
  }
  auto write_line = [&](const std::vector<std::string>& cells) {
    out += "  ";
    for (std::size_t i = 0; i < cells.size(); ++i) {
      out += cells[i];
      // The last cell gets no padding, so lines do not end in spaces. The others are filled to the
      // column's width plus a gap of two.
      if (i + 1 < cells.size()) {
        for (std::size_t n = scalar_count(cells[i]); n < widths[i] + 2; ++n) out += ' ';
      }
    }
    out += '\n';
  };
  write_line(headers);
  for (const auto& row : rows) write_line(row);
}

void write_full_value_notes(std::string& out, const Json& array, std::string_view key, std::size_t limit,
                            std::string_view label) {
  if (!array.is_array()) return;
  for (const auto& element : array) {
    const Json* field = json_find(element, key);
    if (field == nullptr || !field->is_string()) continue;
    // Cleaned like a table cell before it is measured, so the test agrees with what the table cut.
    std::string text = single_line_text(field->get_ref<const std::string&>());
    if (scalar_count(text) > limit) out += fmt::format("\n  {}: {}\n", label, text);
  }
}

namespace {
// The repository text and number of a job, when both are usable.
bool job_repo_and_number(const Json& job, std::string* repo, std::uint64_t* number) {
  const Json* r = json_find(job, "repo");
  const Json* n = json_find(job, "number");
  // Both parts are required; on failure the outputs stay untouched and callers fall back to the
  // job's key.
  if (r == nullptr || !r->is_string() || n == nullptr || !json_is_non_negative_integer(*n)) return false;
  *repo = single_line_text(r->get_ref<const std::string&>());
  *number = n->get<std::uint64_t>();
  return true;
}
}  // namespace

std::string pull_request_label(const Json& job) {
  std::string repo;
  std::uint64_t number = 0;
  if (job_repo_and_number(job, &repo, &number)) return fmt::format("{} #{}", repo, number);
  const Json* key = json_find(job, "key");
  return display_value(key != nullptr ? *key : Json());
}

std::string pull_request_cell(const Json& job, std::size_t width) {
  std::string repo;
  std::uint64_t number = 0;
  if (!job_repo_and_number(job, &repo, &number)) return fit_text(pull_request_label(job), width);
  std::string suffix = fmt::format(" #{}", number);
  // The suffix is ASCII, so its byte size is its width. At width 40, " #123" takes 5 and leaves 35
  // for the repository, so the number stays whole when the name is shortened.
  std::size_t room = suffix.size() > width ? 0 : width - suffix.size();
  return fit_text(repo, room) + suffix;
}

// Turns a JSON key into a label: "lastSeen" gives "Last seen" and "max_age" gives "Max age".
std::string humanize_key(std::string_view key) {
  std::string storage;
  key = repaired_utf8(key, storage);
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  while (pos < key.size()) {
    std::size_t start = pos;
    char32_t c = next_scalar(key, pos);
    if (c == '-' || c == '_') {
      out += ' ';
    } else if (first && c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (!first && c >= 'A' && c <= 'Z') {
      out += ' ';
      out += static_cast<char>(c - 'A' + 'a');
    } else if (!first && c >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE)) {
      out += ' ';
      append_scalar(out, key, start, pos);
    } else {
      append_scalar(out, key, start, pos);
    }
    // Cleared after a separator too, so a key that begins with one does not get a capital letter.
    first = false;
  }
  return out;
}

// One table serves job, connection and worker states, so a word has the same label wherever it
// appears. The match is exact; an unlisted word or a value that is not text goes to display_value.
std::string job_state_label(const Json& state) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {job_state::kHeld, "Held for approval"},
      {job_state::kQueued, "Queued"},
      {job_state::kRetrying, "Waiting to retry"},
      {job_state::kReviewing, "Reviewing"},
      {job_state::kPublishing, "Posting review"},
      {job_state::kPaused, "Paused"},
      {"failed", "Failed"},
      {job_state::kCompleted, "Completed"},
      {job_state::kCancelled, "Cancelled"},
      {job_state::kSuperseded, "Replaced by newer code"},
      {"connected", "Connected"},
      {"connecting", "Connecting"},
      {"disconnected", "Disconnected"},
      {"running", "Running"},
      {"stopping", "Stopping"},
      {"stopped", "Stopped"},
      {"draining", "Finishing active reviews"},
  };
  if (state.is_string()) {
    const auto& word = state.get_ref<const std::string&>();
    for (const auto& [key, label] : kLabels) {
      if (word == key) return std::string(label);
    }
  }
  return display_value(state);
}

}  // namespace tarv
