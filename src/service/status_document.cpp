#include "service/status_document.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "async/give_way.hpp"
#include "service/records.hpp"
#include "service/service_request.hpp"
#include "service/service_state.hpp"
#include "store/job_reads.hpp"
#include "store/store.hpp"

namespace tarv {

namespace {

constexpr std::size_t kStatusBatch = 256;

std::vector<Json> values_of(std::vector<StoredJob> jobs) {
  std::vector<Json> values;
  values.reserve(jobs.size());
  for (StoredJob& job : jobs) values.push_back(std::move(job.value));
  return values;
}

}  // namespace

boost::asio::awaitable<Json> status_document(std::shared_ptr<ServiceState> state) {
  Store& store = *state->store;
  auto workers = strip_worker_tokens(list_records(store, kWorkersKind));
  auto repos = list_records(store, kReposKind);
  auto drain = get_record(store, kStateKind, kDrainStateId);
  GiveWay give_way;

  std::vector<StoredJob> open;
  for (JobReadCursor cursor; !cursor.done;) {
    auto batch = store.with_lock([&](Connection& c) { return select_unfinished_jobs(c, "", cursor, kStatusBatch); });
    std::move(batch.begin(), batch.end(), std::back_inserter(open));
    co_await give_way.when_due();
  }
  std::sort(open.begin(), open.end(), [](const StoredJob& a, const StoredJob& b) { return a.rowid < b.rowid; });

  const std::int64_t since = retention_start(state->config, state->clock());
  // A job that finished while the open ones were read is shown once.
  std::unordered_set<std::int64_t> shown;
  for (const StoredJob& job : open) shown.insert(job.rowid);
  std::vector<StoredJob> finished;
  for (JobReadCursor cursor; !cursor.done && finished.size() < kStatusFinishedJobLimit;) {
    const std::size_t room = std::min(kStatusBatch, kStatusFinishedJobLimit - finished.size());
    auto batch = store.with_lock([&](Connection& c) { return select_final_jobs_since(c, since, cursor, room); });
    for (StoredJob& job : batch) {
      if (!shown.contains(job.rowid)) finished.push_back(std::move(job));
    }
    co_await give_way.when_due();
  }
  // Newest first; equal times in stored order, as the text output lists them.
  std::sort(finished.begin(), finished.end(), [](const StoredJob& a, const StoredJob& b) {
    const std::int64_t at_a = json_i64_field(a.value, "updatedAt");
    const std::int64_t at_b = json_i64_field(b.value, "updatedAt");
    return at_a != at_b ? at_a > at_b : a.rowid < b.rowid;
  });

  std::vector<Json> jobs = values_of(std::move(open));
  for (Json& job : values_of(std::move(finished))) jobs.push_back(std::move(job));
  Json status = Json::object();
  status["repos"] = std::move(repos);
  status["workers"] = std::move(workers);
  status["jobs"] = strip_job_payloads(std::move(jobs));
  status["draining"] = drain.has_value() && drain->is_boolean() && drain->get<bool>();
  co_return status;
}

}  // namespace tarv
