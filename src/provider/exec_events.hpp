// The event stream of `codex exec --json`: every line is recorded in
// events.jsonl, the session Codex names is saved in session.json and passed
// to the owner of the run, and what the review turn reads after Codex ended
// is collected in the turn's state.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "process/run_process.hpp"
#include "provider/provider_error.hpp"
#include "util/json.hpp"

namespace tarv {

// The owner's asynchronous receivers of the session id (a JSON string) and of
// progress events (objects); an error of either ends the turn.
using SessionSink = std::function<boost::asio::awaitable<void>(Json)>;
using ProgressSink = std::function<boost::asio::awaitable<void>(Json)>;

// Shared by a review turn and its event handler; fields only under `mutex`.
struct TurnState {
  std::mutex mutex;
  std::optional<std::string> last_message;
  std::optional<ProviderError> failure;
  std::optional<std::string> session;
  bool completed = false;
};

struct ExecEventContext {
  std::filesystem::path run_dir;
  std::optional<std::string> resumed;  // the session the turn resumes
  Json job;
  Json saved;  // session.json as it was before the turn, or null
  std::shared_ptr<TurnState> state;
  SessionSink session_sink;    // empty: none
  ProgressSink progress_sink;  // empty: none
};

// Non-empty, only ASCII letters, digits, "_" and "-".
bool usable_session_id(std::string_view id);

// Appends the flags every exec command line carries; the schema path follows.
void codex_exec_flags(std::vector<std::string>& args);

// Handles one line of Codex's standard output.
boost::asio::awaitable<void> handle_exec_event(std::shared_ptr<const ExecEventContext> context, std::string line);

// The run's line callback: handle_exec_event bound to the context.
LineCallback exec_event_handler(ExecEventContext context);

}  // namespace tarv
