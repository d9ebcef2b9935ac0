// Rows of the table `records` as the code above the store may take them.
// SQLite holds text that the JSON reader refuses (a lone surrogate escape,
// bytes that are not UTF-8, deeper nesting), and a row may hold a value that
// lacks what every reader of its kind relies on. Such a row is fatal only to
// itself: every reader passes over it, the first meeting on a connection (the
// service keeps one) prints one notice naming its kind and id, and the row
// stays in the store byte for byte, where it may be the only trace of a review.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/connection.hpp"
#include "util/json.hpp"

namespace tarv {

class Statement;

// The record of a row whose columns 0, 1 and 2 are its rowid, its `value` (or
// a part of it) and its `id`; none, after the notice, when the row fails the
// checks of its kind:
// - every kind: JSON the reader takes;
// - "jobs": an object whose `id` is text equal to the row's id and of the
//   shape tarv gives (is_job_id: no worker takes another), whose `repo`
//   is a lower-cased "owner/name", `number` a positive integer and `key` the
//   text "{repo}#{number}", whose `state` is text and whose `worker`, unless
//   missing or null, is text;
// - "repos": an object whose `name` is text equal to the row's id and whose
//   `installation` is a positive integer;
// - "workers": an object whose `id` is text equal to the row's id and whose
//   `tokenDigest` is text.
// Members that only some paths use are checked on those paths.
std::optional<Json> read_record_row(Connection& connection, std::string_view kind, const Statement& row);

// The same for a row read earlier.
std::optional<Json> read_record_row(Connection& connection, std::string_view kind, std::int64_t rowid,
                                    std::string_view id, std::string_view text);

std::optional<Json> read_job_row(Connection& connection, const Statement& row);

}  // namespace tarv
