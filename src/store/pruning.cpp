#include "store/pruning.hpp"

#include <vector>

#include "store/record_rows.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "util/job_states.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace tarv {

namespace {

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
  const std::int64_t cut = sub_days(connection.now(), retention_days);
  run_transaction(connection, [&](Connection& c) {
    c.execute("DELETE FROM receipts WHERE received<? AND id NOT IN (SELECT id FROM events)", cut);
    // Only jobs that still carry a payload and were updated before the cut,
    // through the jobs_payload_updated index: the pruned history costs nothing.
    std::vector<Json> candidates;
    {
      static const std::string sql =
          "SELECT rowid, value, id FROM records INDEXED BY jobs_payload_updated WHERE kind='jobs' AND " +
          std::string(kJobHasPayload) + " AND json_extract(value,'$.updatedAt')<? ORDER BY rowid";
      auto stmt = c.prepare(sql);
      stmt.bind_all(cut);
      while (stmt.step()) {
        if (auto job = read_job_row(c, stmt)) candidates.push_back(std::move(*job));
      }
    }
    for (Json& job : candidates) {
      if (!is_final_job_state(json_str_field(job, "state")) || !updated_before(job, cut)) continue;
      json_remove_member(job, "report");
      json_remove_member(job, "patch");
      put_record(c, "jobs", required_str_field(job, "id"), job);
    }
  });
}

}  // namespace tarv
