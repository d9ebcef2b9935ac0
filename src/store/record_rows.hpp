// Rows of the table `records` as the code above the store may take them.
// SQLite holds text that the JSON reader refuses (a lone surrogate escape,
// bytes that are not UTF-8, deeper nesting), and a row may hold a value that
// lacks what every reader of its kind relies on. Such a row is fatal only to
// itself: every reader passes over it, the first meeting on a connection (the
// service keeps one) prints one notice naming its kind and id, and the row
// stays in the store byte for byte, where it may be the only trace of a review.
// So does a row whose value is longer than anything tarv writes: the readers
// pass over it without loading it, let alone parsing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/connection.hpp"
#include "util/json.hpp"

namespace tarv {

class Statement;

// The most bytes of a record's `value` that a reader takes. What tarv itself
// puts into a record stays far below: a job holds one report (at most
// kStoredReportMaxBytes, 45,000 bytes) and one patch out of a single request
// body (kWebhookBodyLimit, 2 MiB; at most kReportPatchMaxChars characters),
// beside settings from the configuration (kStateFileLimit, 1 MiB) and short
// texts; repositories, workers, status and completion records hold what one
// request or the configuration gives; a pull request's findings record gains
// at most kMaxFindings entries of an id, a title (kTitleMaxUnits) and a link
// per published review, some 2 KB each at the most, so only some eighty
// reviews that each bring a hundred new findings of the longest titles would
// fill it. A longer value was written by something else, and reading it (a
// 50 MB member takes seconds to parse and overfills the status answer) would
// stall every pass that meets it.
inline constexpr std::size_t kRecordValueMaxBytes = 16 * 1024 * 1024;

// The partial index `records_oversized`, which holds the rows whose value is
// over the bound: SQLite measures a value when it is written (for the rows
// already stored, once, when the index is made), so a reader looks only at
// this index, which is empty unless such a row exists.
const std::string& record_oversized_index_sql();

// SQL, of a row of `records` in the statement: true when its value is over
// the bound, read from the index alone (the value is never loaded). A term
// that reads the value comes after it, behind OR or CASE.
const std::string& record_oversized_sql();

// What a reader selects as its `value` column: `column` (an expression of
// `value`), or NULL for a row over the bound.
std::string record_value_column(std::string_view column = "value");

// The record of a row whose columns 0, 1 and 2 are its rowid, its `value` (or
// a part of it; NULL for a row over the bound, as record_value_column gives
// it) and its `id`; none, after the notice, when the row fails the checks of
// its kind:
// - every kind: a value within the bound, JSON the reader takes;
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

// The same for a row read earlier; no text for a row over the bound.
std::optional<Json> read_record_row(Connection& connection, std::string_view kind, std::int64_t rowid,
                                    std::string_view id, std::optional<std::string_view> text);

std::optional<Json> read_job_row(Connection& connection, const Statement& row);

}  // namespace tarv
