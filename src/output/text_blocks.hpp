// The small pieces every readable result is written from: one-line texts,
// label rows, column tables, cut-value notes, pull-request and state labels.
// Widths count Unicode scalar values, never bytes. None of them fails.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tarv {

// Column maximum for a column that is never cut.
inline constexpr std::size_t kNoWidthLimit = std::numeric_limits<std::size_t>::max();

// Control characters become blanks; runs of White_Space become one blank;
// no leading or trailing white space. Invalid UTF-8 is repaired first.
std::string single_line_text(std::string_view text);

// The first max characters of text; when it has more, its first max - 3
// followed by "..." (just "..." when max is below 3). No single-line step.
std::string cut_to_width(std::string_view text, std::size_t max);

// The text without trailing White_Space characters.
std::string_view trim_trailing_white_space(std::string_view text);

// "  " + label padded to 19 characters + " " + single_line_text(value) + "\n".
void write_setting_row(std::string& out, std::string_view label, std::string_view value);

// Headers (2 or 3), rows of as many cells, and one maximum per column.
void render_table(std::string& out, const std::vector<std::string>& headers,
                  std::vector<std::vector<std::string>> rows, const std::vector<std::size_t>& max_widths);

// One "\n  {label}: {text}\n" note per object of array whose text field key is
// longer than limit characters in its one-line form.
void write_full_value_notes(std::string& out, const Json& array, std::string_view key, std::size_t limit,
                            std::string_view label);

// "owner/repo #12", or the display of the job's key.
std::string pull_request_label(const Json& job);

// The label fitted to width; the number is never cut.
std::string pull_request_cell(const Json& job, std::size_t width);

// "activeJobs" -> "Active jobs", "catch-up" -> "Catch up".
std::string humanize_key(std::string_view key);

// Readable label of a job or worker state word; other values through
// display_value.
std::string job_state_label(const Json& state);

}  // namespace tarv
