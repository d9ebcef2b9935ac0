#include "store/pruning.hpp"

#include <limits>
#include <vector>

#include "store/store.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace tarv {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// now - days * one day, held at the ends of the signed 64-bit range.
std::int64_t cut_off(std::int64_t now, std::int64_t days) {
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  constexpr auto highest = std::numeric_limits<std::int64_t>::max();
  std::int64_t span = 0;
  if (__builtin_mul_overflow(days, kMsPerDay, &span)) return days > 0 ? lowest : highest;
  return sub_ms(now, span);
}

bool finished(const Json& job) {
  std::string state = json_str_field(job, "state");
  return state == "completed" || state == "superseded" || state == "cancelled";
}

bool updated_before(const Json& job, std::int64_t cut) {
  const Json* updated = json_find(job, "updatedAt");
  if (updated == nullptr || !updated->is_number_integer()) return false;
  if (updated->is_number_unsigned()) {
    return cut > 0 && updated->get<std::uint64_t>() < static_cast<std::uint64_t>(cut);
  }
  return updated->get<std::int64_t>() < cut;
}

}  // namespace

void prune_expired_records(Connection& connection, std::int64_t retention_days) {
  const std::int64_t cut = cut_off(connection.now(), retention_days);
  run_transaction(connection, [&](Connection& c) {
    c.execute("DELETE FROM receipts WHERE received<? AND id NOT IN (SELECT id FROM events)", cut);
    // Only jobs that still carry a payload and were updated before the cut,
    // through the jobs_payload_updated index: the pruned history costs nothing.
    std::vector<Json> candidates;
    {
      static const std::string sql =
          "SELECT value FROM records INDEXED BY jobs_payload_updated WHERE kind='jobs' AND " +
          std::string(kJobHasPayload) + " AND json_extract(value,'$.updatedAt')<? ORDER BY rowid";
      auto stmt = c.prepare(sql);
      stmt.bind_all(cut);
      while (stmt.step()) candidates.push_back(parse_json(stmt.column_text(0)));
    }
    for (Json& job : candidates) {
      if (!finished(job) || !updated_before(job, cut)) continue;
      json_remove_member(job, "report");
      json_remove_member(job, "patch");
      put_record(c, "jobs", required_str_field(job, "id"), job);
    }
  });
}

}  // namespace tarv
