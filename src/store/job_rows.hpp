// Job rows as the JSON reader takes them. SQLite holds text that the reader
// refuses (a lone surrogate escape, bytes that are not UTF-8, deeper
// nesting), and a row may hold a value that is not an object. Such a row is
// fatal only to itself: every reader of jobs passes over it, the first
// meeting on a connection prints one notice that names it, and the row stays
// in the store, where it may be the only trace of a review.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/connection.hpp"
#include "util/json.hpp"

namespace tarv {

// The job that the text (the row's `value`, or a part of it) holds; none,
// after the notice, when it is not a JSON object the reader takes.
std::optional<Json> read_job_row(Connection& connection, std::int64_t rowid, std::string_view text);

}  // namespace tarv
