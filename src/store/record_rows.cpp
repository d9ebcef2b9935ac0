#include "store/record_rows.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "store/record_kinds.hpp"
#include "store/sqlite.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/repo_path.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {

// The index's condition and the readers' term are the same text, which is
// how SQLite finds that the index answers the term without reading a value.
const std::string& oversized_value_condition() {
  static const std::string condition = fmt::format("length(CAST(value AS BLOB))>{}", kRecordValueMaxBytes);
  return condition;
}

}  // namespace

const std::string& record_oversized_index_sql() {
  static const std::string sql =
      fmt::format("CREATE INDEX IF NOT EXISTS records_oversized ON records(kind) WHERE {};", oversized_value_condition());
  return sql;
}

const std::string& record_oversized_sql() {
  static const std::string sql = fmt::format(
      "rowid IN (SELECT rowid FROM records INDEXED BY records_oversized WHERE {})", oversized_value_condition());
  return sql;
}

std::string record_value_column(std::string_view column) {
  return fmt::format("CASE WHEN {} THEN NULL ELSE {} END", record_oversized_sql(), column);
}

namespace {

bool text_equal(const Json& record, std::string_view member, std::string_view text) {
  const Json* value = json_find(record, member);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool is_text(const Json& record, std::string_view member) {
  const Json* value = json_find(record, member);
  return value != nullptr && value->is_string();
}

std::optional<std::uint64_t> positive_integer(const Json& record, std::string_view member) {
  const Json* value = json_find(record, member);
  if (value == nullptr || !json_is_non_negative_integer(*value)) return std::nullopt;
  const auto n = value->get<std::uint64_t>();
  if (n == 0) return std::nullopt;
  return n;
}

bool is_repo_name(const Json& record, std::string_view member) {
  if (!is_text(record, member)) return false;
  const std::string& name = record.at(std::string(member)).get_ref<const std::string&>();
  try {
    return parse_repo_full_name(name) == name;
  } catch (const Error&) {
    return false;
  }
}

bool job_holds(const Json& job, std::string_view id) {
  if (!is_job_id(id) || !text_equal(job, "id", id) || !is_text(job, "state")) return false;
  if (const Json* worker = json_find(job, "worker"); worker != nullptr && !worker->is_null() && !worker->is_string()) {
    return false;
  }
  const std::optional<std::uint64_t> number = positive_integer(job, "number");
  if (!number || !is_repo_name(job, "repo")) return false;
  return text_equal(job, "key", fmt::format("{}#{}", job.at("repo").get_ref<const std::string&>(), *number));
}

bool record_holds(std::string_view kind, const Json& record, std::string_view id) {
  if (kind == kJobsKind) return record.is_object() && job_holds(record, id);
  if (kind == kReposKind) {
    return record.is_object() && text_equal(record, "name", id) && positive_integer(record, "installation");
  }
  if (kind == kWorkersKind) return record.is_object() && text_equal(record, "id", id) && is_text(record, "tokenDigest");
  return true;
}

// "Unreadable {kind} record passed over, kept in the store for the operator:
// {id}", a job's key after it when SQLite reads that as text; for a row over
// the bound, whose key is not read, "Oversized {kind} record passed over, kept
// in the store for the operator: {id} (over {bound} bytes)". The id and the
// key as inline_text gives them.
void notice_passed_over_record(Connection& connection, std::string_view kind, std::int64_t rowid, std::string_view id,
                               bool oversized) {
  if (!connection.first_notice(fmt::format("{} row {}", kind, rowid))) return;
  std::string line =
      fmt::format("{} {} record passed over, kept in the store for the operator: {}",
                  oversized ? "Oversized" : "Unreadable", kind, inline_text(id));
  if (oversized) {
    line += fmt::format(" (over {} bytes)", kRecordValueMaxBytes);
  } else if (kind == kJobsKind) {
    auto stmt = connection.prepare(
        "SELECT CASE WHEN NOT json_valid(value) THEN NULL WHEN json_type(value,'$.key')='text' THEN "
        "json_extract(value,'$.key') END FROM records WHERE rowid=?");
    stmt.bind_all(rowid);
    if (stmt.step() && stmt.column_is_text(0)) line += " (key " + inline_text(stmt.column_text(0)) + ")";
  }
  // The id and the key are stored bytes: the notice stays one line, with no
  // control character raw.
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::optional<Json> read_record_row(Connection& connection, std::string_view kind, std::int64_t rowid,
                                    std::string_view id, std::optional<std::string_view> text) {
  std::optional<Json> record;
  if (text) {
    try {
      record = parse_json(*text);
    } catch (const Error&) {
      record.reset();
    }
  }
  if (record && record_holds(kind, *record, id)) return record;
  notice_passed_over_record(connection, kind, rowid, id, !text);
  return std::nullopt;
}

std::optional<Json> read_record_row(Connection& connection, std::string_view kind, const Statement& row) {
  if (row.column_is_null(1)) return read_record_row(connection, kind, row.column_int64(0), row.column_text(2), std::nullopt);
  return read_record_row(connection, kind, row.column_int64(0), row.column_text(2), row.column_text(1));
}

std::optional<Json> read_job_row(Connection& connection, const Statement& row) {
  return read_record_row(connection, kJobsKind, row);
}

}  // namespace tarv
