#include "store/job_rows.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "store/sqlite.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {

// "Unreadable job passed over, kept in the store for the operator: record
// {id} (key {key})", the key only when SQLite reads it as text.
void notice_unreadable_job(Connection& connection, std::int64_t rowid) {
  if (!connection.first_notice(fmt::format("jobs row {}", rowid))) return;
  auto stmt = connection.prepare(
      "SELECT id, CASE WHEN NOT json_valid(value) THEN NULL WHEN json_type(value,'$.key')='text' THEN "
      "json_extract(value,'$.key') END FROM records WHERE rowid=?");
  stmt.bind_all(rowid);
  if (!stmt.step()) return;
  std::string line = "Unreadable job passed over, kept in the store for the operator: record " + stmt.column_text(0);
  if (stmt.column_is_text(1)) line += " (key " + stmt.column_text(1) + ")";
  // Both texts are stored bytes: no control character reaches the log raw.
  line = printable_text(line) + '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::optional<Json> read_job_row(Connection& connection, std::int64_t rowid, std::string_view text) {
  std::optional<Json> job;
  try {
    job = parse_json(text);
  } catch (const Error&) {
    job.reset();
  }
  if (job && job->is_object()) return job;
  notice_unreadable_job(connection, rowid);
  return std::nullopt;
}

}  // namespace tarv
