// The event lines of `codex exec --json`, handled one after another as a run
// does until one fails: every handled event is recorded as it was read, a
// session is taken only when usable and saved where it reads back, a resumed
// run never takes another session, and a failure is the program's own error.
#include <cstdint>
#include <fstream>

#include "fuzz_support.hpp"
#include "provider/exec_events.hpp"
#include "util/json_file.hpp"
#include "util/unicode.hpp"

using namespace tarv;

namespace {

// A sink that keeps what it receives (g++ 12 misnames two coroutine lambdas
// of one extern "C" function, so the one lambda lives here).
std::function<boost::asio::awaitable<void>(Json)> collector(std::vector<Json>& into) {
  return [&into](Json value) -> boost::asio::awaitable<void> {
    into.push_back(std::move(value));
    co_return;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  const std::uint8_t flags = input.byte();

  auto context = std::make_shared<ExecEventContext>();
  context->run_dir = fuzz::fresh_scratch("exec");
  if (flags & 1) context->resumed = "thread-1";
  context->job = {{"settings", {{"model", "gpt-5"}, {"effort", "high"}, {"subagents", {{"enabled", false}}}}},
                  {"comparison", {{"head", std::string(40, 'a')}}},
                  {"resumeEpoch", flags & 4 ? Json(3) : Json("x")}};
  if (flags & 2) context->saved = {{"id", "thread-1"}, {"settings", {{"model", "other"}}}};
  context->state = std::make_shared<TurnState>();
  std::vector<Json> progress;
  std::vector<Json> sessions;
  context->progress_sink = collector(progress);
  context->session_sink = collector(sessions);
  std::shared_ptr<const ExecEventContext> shared = context;

  std::vector<Json> handled;
  while (!input.empty()) {
    const std::string line(input.until('\n'));
    if (!is_valid_utf8(line)) break;  // the run refuses such output before any handler sees it
    try {
      fuzz::run_to_end(handle_exec_event(shared, line));
    } catch (const Error& e) {
      FUZZ_CHECK(is_valid_utf8(e.message()), e.message());
      break;
    }
    if (!trim_white_space(line).empty()) handled.push_back(parse_json(line));
  }

  const std::string recorded = fuzz::read_whole(context->run_dir / "events.jsonl");
  std::size_t index = 0;
  for (std::size_t at = 0; at < recorded.size(); ++index) {
    const std::size_t end = recorded.find('\n', at);
    FUZZ_CHECK(end != std::string::npos && index < handled.size() + 1, recorded);
    // The failing line was recorded too when it was read before it failed.
    if (index < handled.size()) {
      FUZZ_CHECK(json_equal(parse_json(recorded.substr(at, end - at)), handled[index]), recorded);
    }
    at = end + 1;
  }
  FUZZ_CHECK(index >= handled.size(), recorded);

  const auto& session = context->state->session;
  if (session) {
    FUZZ_CHECK(usable_session_id(*session), *session);
    if (context->resumed) FUZZ_CHECK(*session == *context->resumed, *session);
    const std::optional<Json> saved = read_json_file(context->run_dir / "session.json");
    FUZZ_CHECK(saved && json_member(*saved, "id") == *session, *session);
    FUZZ_CHECK(!sessions.empty() && sessions.back() == *session, *session);
  } else {
    FUZZ_CHECK(sessions.empty(), "a session was passed on but not kept");
  }
  for (const Json& event : progress) {
    const std::string type = json_str_field(event, "type");
    FUZZ_CHECK(type == "agent_message" || type == "reasoning" || type == "mcp_tool_call" || type == "collab_tool_call",
               compact_json(event));
  }
  return 0;
}
