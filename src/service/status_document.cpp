/*
 * Builds the administrative status answer from the store. Repositories, workers and the drain flag
 * are read in one go; jobs come in two passes, first those not final through a cursor, then the
 * newest final ones by row number. Both passes share one GiveWay, and the store can change between
 * their batches, so the two lists may overlap and are merged by rowid before payloads are
 * stripped.
 */
#include "service/status_document.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "async/give_way.hpp"
#include "service/records.hpp"
#include "service/service_request.hpp"
#include "service/service_state.hpp"
#include "service/sliced_read.hpp"
#include "store/job_listing.hpp"
#include "store/store.hpp"

namespace tarv {

namespace {

constexpr std::size_t kStatusBatch = 256;

}  // namespace

boost::asio::awaitable<Json> status_document(std::shared_ptr<ServiceState> state, GiveWay::Clock::duration slice) {
  Store& store = *state->store;
  auto workers = strip_worker_tokens(list_records(store, kWorkersKind));
  auto repos = list_records(store, kReposKind);
  auto drain = get_record(store, kStateKind, kDrainStateId);
  GiveWay give_way(slice);

  // Open jobs must be read before the finished rows are chosen: in the other order, a job
  // finishing between the two reads would be in neither list.
  std::vector<StoredJob> open;
  JobReadCursor cursor;
  co_await read_in_slices(
      store, give_way, [&] { return !cursor.done; },
      [&](Connection& c, SliceEnd end) { return select_jobs_not_final(c, cursor, kStatusBatch, end); },
      append_to(open));

  // Chosen by time through the index, read in stored order.
  std::vector<std::int64_t> rows =
      store.with_lock([](Connection& c) { return select_newest_final_job_rows(c, kStatusFinishedJobLimit); });
  // The std::merge below needs its inputs ascending by rowid.
  std::sort(rows.begin(), rows.end());
  std::vector<StoredJob> finished;
  std::size_t from = 0;
  co_await read_in_slices(
      store, give_way, [&] { return from < rows.size(); },
      [&](Connection& c, SliceEnd end) { return select_job_summaries_at(c, rows, from, kStatusBatch, end); },
      append_to(finished));
  // Counts finished jobs beyond the limit too, so it can exceed the length of `jobs`.
  const std::int64_t stored = store.with_lock([](Connection& c) { return count_stored_jobs(c); });

  // A job that finished while the open ones were read is shown once, as it
  // was read first.
  std::vector<StoredJob> listed;
  listed.reserve(open.size() + finished.size());
  auto by_row = [](const StoredJob& a, const StoredJob& b) { return a.rowid < b.rowid; };
  std::merge(std::make_move_iterator(open.begin()), std::make_move_iterator(open.end()),
             std::make_move_iterator(finished.begin()), std::make_move_iterator(finished.end()),
             std::back_inserter(listed), by_row);
  // For equal rows std::merge puts the open copy first and std::unique keeps it: open 3, 7 and
  // finished 5, 7 merge to 3, 5, 7, 7 and end as 3, 5, 7.
  listed.erase(std::unique(listed.begin(), listed.end(),
                           [](const StoredJob& a, const StoredJob& b) { return a.rowid == b.rowid; }),
               listed.end());
  std::vector<Json> jobs;
  jobs.reserve(listed.size());
  for (StoredJob& job : listed) jobs.push_back(std::move(job.value));

  Json status = Json::object();
  status["repos"] = std::move(repos);
  status["workers"] = std::move(workers);
  status["jobs"] = strip_job_payloads(std::move(jobs));
  status["draining"] = drain.has_value() && drain->is_boolean() && drain->get<bool>();
  status["storedJobs"] = stored;
  co_return status;
}

}  // namespace tarv
