/*
 * Supplies the delegation tests with contexts, saved task records and a turn runner that needs no
 * child process. A test shares one ScriptedTurns with the runner: it sets holds, failures and a
 * callback there, and reads back the jobs received. Records are checked from disk through
 * task_file.
 */
#include "delegation_support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "test_support.hpp"
#include "util/error.hpp"

namespace tarv::test {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Epoch 0 equals the one in valid_task, so loading such a record applies no operator resume unless
// a test raises it.
Json delegation_context(const std::filesystem::path& root, Json settings) {
  return Json{{"root", root.string()},
              {"job", Json{{"id", "job1"}, {"repo", "o/r"}, {"number", 7}, {"settings", std::move(settings)},
                           {"resumeEpoch", 0}}},
              {"source", Json{{"dir", "/nowhere"}}},
              {"guidance", Json{{"files", Json::array()}}}};
}

Json valid_task(const std::string& id, const std::string& state) {
  return Json{{"id", id},
              {"task", "Check the parser"},
              {"settings", Json{{"model", "m1"},
                                {"effort", "high"},
                                {"timeoutMs", 0},
                                {"retry", Json{{"mode", "fixed"}, {"count", 10}, {"delayMs", 5000}}},
                                {"subagents", Json{{"mode", "inherit"}, {"max", 0}}}}},
              {"state", state},
              {"createdAt", "2026-01-01T00:00:00Z"},
              {"operatorResumeEpoch", 0}};
}

Json sample_report() { return Json{{"summary", "Parser is fine."}, {"findings", Json::array()}}; }

namespace {
asio::awaitable<Json> scripted_turn(std::shared_ptr<ScriptedTurns> turns, Json job, CancellationToken cancel,
                                    DelegatedRecordSink session, DelegatedRecordSink progress) {
  turns->jobs.push_back(job);
  // Ends at the release or the cancellation, whichever comes first; the next line tells them
  // apart.
  if (turns->hold) co_await (turns->release.wait() || cancel.cancelled());
  if (cancel.is_cancelled()) throw Error("Interrupted");
  if (turns->during) co_await turns->during(session, progress);
  if (!turns->failures.empty()) {
    // Removed before the throw, so one turn uses one failure: with two queued, the third turn
    // returns the report.
    auto failure = turns->failures.front();
    turns->failures.pop_front();
    std::rethrow_exception(failure);
  }
  co_return sample_report();
}
}  // namespace

DelegatedTurnRunner scripted_runner(std::shared_ptr<ScriptedTurns> turns) {
  return [turns](Json job, Json, Json, std::filesystem::path, CancellationToken cancel, DelegatedRecordSink session,
                 DelegatedRecordSink progress) {
    return scripted_turn(turns, std::move(job), std::move(cancel), std::move(session), std::move(progress));
  };
}

Json task_file(const DelegationState& state, const std::string& id) {
  return Json::parse(read_file(state.tasks_dir / (id + ".json")));
}

}  // namespace tarv::test
