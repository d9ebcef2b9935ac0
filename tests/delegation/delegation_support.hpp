// In-process helpers for the delegation tests: contexts, valid records and a
// scripted stand-in for the review turn.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/notify.hpp"
#include "delegation/delegation_state.hpp"
#include "util/json.hpp"

namespace tarv::test {

// A delegation context for review `job1` under `root`.
Json delegation_context(const std::filesystem::path& root, Json settings = Json::object());

// A minimal valid record.
Json valid_task(const std::string& id, const std::string& state = "paused");

// The review turn as the runner sees it: each turn records its child job,
// optionally waits for `release` (or the token), runs `during` with the two
// sinks, then ends with the next scripted outcome (default: a report).
struct ScriptedTurns {
  std::vector<Json> jobs;
  bool hold = false;
  Notify release;
  std::deque<std::exception_ptr> failures;  // taken one per turn while non-empty
  std::function<boost::asio::awaitable<void>(DelegatedRecordSink&, DelegatedRecordSink&)> during;
};

DelegatedTurnRunner scripted_runner(std::shared_ptr<ScriptedTurns> turns);

Json sample_report();

// The record in the task file, parsed.
Json task_file(const DelegationState& state, const std::string& id);

}  // namespace tarv::test
