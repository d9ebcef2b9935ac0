/*
 * Turns the output lines of a Codex run into a log, a saved session and the state a review turn
 * reads afterwards. exec_event_handler binds one shared context to a callback; for each line,
 * handle_exec_event parses it, logs it and then dispatches on its type. TurnState is touched under
 * its mutex, which is released before a sink is awaited. An exception from parsing, file writing
 * or a sink leaves through the returned coroutine.
 */
#include "provider/exec_events.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "util/bounded_read.hpp"
#include "util/json_file.hpp"
#include "util/os_error.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace asio = boost::asio;

namespace tarv {
namespace {

constexpr const char* kDifferentSession =
    "Codex started a different session instead of resuming. An explicit restart is required.";

// Writes the parsed event back as compact JSON, one object per line, so the log need not match
// Codex's output byte for byte.
void append_event(const std::filesystem::path& run_dir, const Json& event) {
  std::string text = compact_json(event);
  text += '\n';
  std::filesystem::path path = run_dir / "events.jsonl";
  const UniqueFd fd = open_regular_file(path, O_WRONLY | O_CREAT | O_APPEND);
  std::size_t done = 0;
  // write may take only part of the text; the loop goes on after the bytes already written and
  // repeats a call that a signal interrupted.
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_os_error();
    }
    done += static_cast<std::size_t>(n);
  }
}

// These three fields alone are saved and compared, so a change to another setting adds nothing to
// the history.
Json run_settings(const Json& job) {
  const Json& settings = json_member(job, "settings");
  return Json{{"model", json_member(settings, "model")},
              {"effort", json_member(settings, "effort")},
              {"subagents", json_member(settings, "subagents")}};
}

// Checks the id first, then writes session.json, then updates the state and tells the owner. By
// the time the owner hears of a session, its file has been written.
asio::awaitable<void> thread_started(const ExecEventContext& context, const Json& event) {
  const Json& thread_id = json_member(event, "thread_id");
  if (!thread_id.is_string() || !usable_session_id(thread_id.get<std::string>())) {
    throw provider_error(ProviderErrorKind::kRestart, "Codex did not provide a usable session ID.");
  }
  std::string id = thread_id.get<std::string>();
  if (context.resumed && *context.resumed != id) throw provider_error(ProviderErrorKind::kRestart, kDifferentSession);
  {
    std::lock_guard lock(context.state->mutex);
    // A repeated event with the same id is accepted; a second id within one turn is not.
    if (context.state->session && *context.state->session != id) {
      throw provider_error(ProviderErrorKind::kRestart, kDifferentSession);
    }
  }
  Json settings = run_settings(context.job);
  const Json& saved_history = json_member(context.saved, "settingsHistory");
  Json history = saved_history.is_array() ? saved_history : Json::array();
  const Json& previous = json_member(context.saved, "settings");
  // A change of effort from "low" to "high" adds one entry holding both settings. Without saved
  // settings nothing is added. Since context.saved stays as it was before the turn, a repeated
  // event rebuilds the history instead of adding a second entry.
  if (previous.is_object() && !json_equal(previous, settings)) {
    const Json& epoch = json_member(context.job, "resumeEpoch");
    history.push_back(Json{{"changedAt", now_rfc3339_offset()},
                           {"resumeEpoch", json_is_non_negative_integer(epoch) ? epoch : Json(0)},
                           {"previous", previous},
                           {"next", settings}});
  }
  write_json_file(context.run_dir / "session.json", Json{{"id", id},
                                                         {"comparison", json_member(context.job, "comparison")},
                                                         {"settings", std::move(settings)},
                                                         {"settingsHistory", std::move(history)}});
  {
    std::lock_guard lock(context.state->mutex);
    context.state->session = id;
  }
  if (context.session_sink) co_await context.session_sink(Json(id));
}

// Updates the last message before looking at the status, so even a failed agent message replaces
// it, and one without text clears it. Progress is reported for four item types, and not for failed
// items.
asio::awaitable<void> item_completed(const ExecEventContext& context, const Json& event) {
  const Json& item = json_member(event, "item");
  std::string type = json_str_field(item, "type");
  std::optional<std::string> session;
  {
    std::lock_guard lock(context.state->mutex);
    if (type == "agent_message") {
      const Json& text = json_member(item, "text");
      context.state->last_message =
          text.is_string() ? std::optional<std::string>(text.get<std::string>()) : std::nullopt;
    }
    // Copied under the lock because the sink is awaited after the lock is gone; a mutex held
    // across a suspension could block other handlers.
    session = context.state->session;
  }
  const Json& status = json_member(item, "status");
  if (status.is_string() && status.get<std::string>() == "failed") co_return;
  if (type != "agent_message" && type != "reasoning" && type != "mcp_tool_call" && type != "collab_tool_call") {
    co_return;
  }
  if (context.progress_sink) {
    Json progress{{"type", type}, {"session", session ? Json(*session) : Json(nullptr)}};
    co_await context.progress_sink(std::move(progress));
  }
}

}  // namespace

bool usable_session_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void codex_exec_flags(std::vector<std::string>& args) {
  for (const char* flag :
       {"--ignore-user-config", "--ignore-rules", "--strict-config", "--skip-git-repo-check", "--json", "--output-schema"}) {
    args.emplace_back(flag);
  }
}

// The context and the line are taken by value so that they live in the coroutine while it is
// suspended.
asio::awaitable<void> handle_exec_event(std::shared_ptr<const ExecEventContext> context, std::string line) {
  if (trim_white_space(line).empty()) co_return;
  Json event;
  try {
    event = parse_json(line);
  } catch (const Error&) {
    throw provider_error(ProviderErrorKind::kOutput, "Codex emitted invalid JSON event data.");
  }
  // Logged before the type is examined, so events that are not handled below are still recorded.
  // Blank lines and invalid JSON are not.
  append_event(context->run_dir, event);
  const Json& type = json_member(event, "type");
  if (!type.is_string()) co_return;
  const std::string& name = type.get_ref<const std::string&>();
  if (name == "item.completed") {
    co_await item_completed(*context, event);
  } else if (name == "turn.completed") {
    std::lock_guard lock(context->state->mutex);
    context->state->completed = true;
    // A completed turn clears an earlier failure: "error" followed by "turn.completed" leaves
    // none. In the opposite order both completed and failure are set.
    context->state->failure.reset();
  } else if (name == "turn.failed" || name == "error") {
    const Json& error_message = json_member(json_member(event, "error"), "message");
    const Json& own_message = json_member(event, "message");
    // Prefers the nested error.message, then the event's own message, then a fixed text, so
    // classification has text to work on.
    std::string message = error_message.is_string() ? error_message.get<std::string>()
                          : own_message.is_string() ? own_message.get<std::string>()
                                                    : std::string("Codex review failed");
    ProviderError failure = classify_provider_failure(Error(message));
    std::lock_guard lock(context->state->mutex);
    context->state->failure = std::move(failure);
  } else if (name == "thread.started") {
    co_await thread_started(*context, event);
  }
}

LineCallback exec_event_handler(ExecEventContext context) {
  auto shared = std::make_shared<const ExecEventContext>(std::move(context));
  return [shared](std::string line) { return handle_exec_event(shared, std::move(line)); };
}

}  // namespace tarv
