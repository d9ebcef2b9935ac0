/*
 * Runs one Codex review turn and ends it with a validated JSON report or an exception. The turn
 * checks the executable, the subscription and the model first, then builds the run directory, has
 * Codex state the configuration it would apply, decides whether a saved session is resumed, and
 * starts `codex exec` last. While the child runs, the line callback records its events in a shared
 * TurnState. Once it has ended, that state is consulted before the run's own exception, and
 * final.json after both. The outer wrapper sorts whatever was thrown for the caller.
 */
#include "provider/review_turn.hpp"

#include <fmt/format.h>

#include "process/run_process.hpp"
#include "provider/codex_environment.hpp"
#include "provider/delegated_results.hpp"
#include "provider/metadata_connection.hpp"
#include "provider/model_catalog.hpp"
#include "provider/provider_error.hpp"
#include "provider/review_prompt.hpp"
#include "provider/subscription.hpp"
#include "report/final_report.hpp"
#include "util/bounded_read.hpp"
#include "util/json_file.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace tarv {
namespace {

constexpr const char* kInspectionServer = "tarv_inspection";
constexpr std::chrono::milliseconds kStoppedTurnTreeGrace{13000};

[[noreturn]] void turn_config_failure(std::string message) {
  throw provider_error_owned(ProviderErrorKind::kConfig, std::move(message));
}

// A member path through nested objects; null wherever it leaves them.
const Json& walk(const Json& value, std::string_view dotted) {
  const Json* current = &value;
  std::size_t start = 0;
  for (;;) {
    // With "features.multi_agent" the first pass finds the dot at 8 and looks up "features"; the
    // second starts at 9, finds no further dot and returns the member "multi_agent". A key that
    // itself contains a dot cannot be reached this way.
    std::size_t dot = dotted.find('.', start);
    current = &json_member(*current, dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start));
    if (dot == std::string_view::npos) return *current;
    start = dot + 1;
  }
}

bool excludes_functions_namespace(const Json& features) {
  const Json& namespaces = json_member(json_member(features, "code_mode"), "excluded_tool_namespaces");
  // A missing or misshapen list counts as not excluding the namespace, so the caller refuses the
  // turn.
  if (!namespaces.is_array()) return false;
  for (const Json& name : namespaces) {
    if (name == "functions") return true;
  }
  return false;
}

// Compares the server entry Codex reports with the overrides that prepare_review_workspace set for
// it. A member added to this list must also be set there, or the two sides differ and the turn is
// refused.
void check_inspection_entry(const Json& entry, const CodexOverrides& overrides) {
  for (const char* member : {"command", "args", "required", "default_tools_approval_mode", "enabled_tools", "env_vars"}) {
    const Json* expected = overrides.find(std::string("mcp_servers.tarv_inspection.") + member);
    const Json& actual = json_member(entry, member);
    // An override that was not set is expected to read back as null, so a value that Codex
    // supplies by itself is a mismatch.
    Json wanted = expected ? *expected : Json(nullptr);
    // Codex leaves an empty env_vars list out of its answer.
    bool omitted_empty = std::string_view(member) == "env_vars" && json_find(entry, member) == nullptr &&
                         wanted.is_array() && wanted.empty();
    if (!omitted_empty && !json_equal(actual, wanted)) {
      turn_config_failure("Codex did not apply the controlled Tarv inspection helper.");
    }
  }
}

// Returning normally means the configuration is accepted, since each mismatch throws. The answer
// is compared with `workspace.settings`, the resolved settings the overrides were built from, and
// not with the job's raw ones.
void check_configuration_answer(const Json& answer, const ReviewWorkspace& workspace) {
  const Json& settings = workspace.settings;
  const Json& cfg = json_member(answer, "config");
  const Json& features = json_member(cfg, "features");
  // A proxy run does not sign in with a ChatGPT account, so the forced login method is demanded
  // just when no proxy object is set.
  bool proxy = json_member(settings, "codexProxy").is_object();
  if (json_member(cfg, "sandbox_mode") != "read-only" || json_member(cfg, "approval_policy") != "never" ||
      (!proxy && json_member(cfg, "forced_login_method") != "chatgpt")) {
    turn_config_failure(
        "Codex could not apply Tarv subscription and inspection permissions. Check host-managed Codex requirements.");
  }
  const CodexOverrides transport = transport_overrides(settings);
  // The transport keys are dotted override names, while Codex answers with nested objects; walk
  // bridges the two forms.
  for (const auto& [key, value] : transport.entries()) {
    if (!json_equal(walk(cfg, key), value)) turn_config_failure("Codex did not apply the configured Tarv transport.");
  }
  // Comparing with `false` also refuses a feature that is absent from the answer, because an
  // absent member reads as null and null is not false. Silence from Codex is therefore not taken
  // as disabled.
  for (std::string_view feature : kDisabledCodexFeatures) {
    if (json_member(features, feature) != false) {
      turn_config_failure(
          fmt::format("Codex did not disable {}. Update or repair the official runtime before reviewing.", feature));
    }
  }
  if (json_member(features, "multi_agent") != false || json_member(features, "multi_agent_v2") != false) {
    turn_config_failure("Codex native delegation must be disabled.");
  }
  if (!excludes_functions_namespace(features)) {
    turn_config_failure("Codex did not exclude host tools from its orchestration runtime.");
  }
  if (!json_equal(json_member(cfg, "model"), json_member(settings, "model")) ||
      !json_equal(json_member(cfg, "model_reasoning_effort"), json_member(settings, "effort"))) {
    turn_config_failure("Host-managed Codex settings changed the requested review model or reasoning.");
  }
  const Json& servers = json_member(cfg, "mcp_servers");
  if (!servers.is_object()) throw Error("Codex did not expose its MCP configuration");
  // The pointers refer into `answer`, which outlives this function's use of them.
  std::vector<std::pair<std::string, const Json*>> active;
  for (const auto& [name, server] : servers.items()) {
    // A server without an "enabled" member counts as active; just an explicit false leaves it out.
    if (json_member(server, "enabled") != false) active.emplace_back(name, &server);
  }
  // This fails in both directions: a second active server is refused, and so is an answer in which
  // the inspection server is missing or disabled.
  if (active.size() != 1 || active.front().first != kInspectionServer) {
    turn_config_failure(
        "Unexpected MCP servers are configured outside Tarv. Remove them from Tarv or host-wide Codex settings.");
  }
  check_inspection_entry(*active.front().second, workspace.overrides);
}

// A job carries its session either as a plain id string or as an object with an "id". The text is
// returned unchecked; run_review_turn tests whether it is usable and matches the saved one.
std::optional<std::string> requested_session_id(const Json& job) {
  const Json& session = json_member(job, "session");
  if (session.is_string()) return session.get<std::string>();
  const Json& id = json_member(session, "id");
  if (id.is_string()) return id.get<std::string>();
  return std::nullopt;
}

// A session belongs to one head, base and target. When session.json is absent, `saved` is null,
// has no comparison object and never matches.
bool same_comparison(const Json& saved, const Json& job) {
  const Json& saved_comparison = json_member(saved, "comparison");
  if (!saved_comparison.is_object()) return false;
  const Json& job_comparison = json_member(job, "comparison");
  for (const char* key : {"head", "base", "target"}) {
    if (!json_equal(json_member(saved_comparison, key), json_member(job_comparison, key))) return false;
  }
  return true;
}

// Gives a limit for positive integers alone: 600000 becomes 600000 ms, while 0, -5, 1.5, a string
// or a missing member give none and leave the run without a timeout from the settings.
std::optional<std::chrono::milliseconds> turn_timeout(const Json& settings) {
  const Json& timeout = json_member(settings, "timeoutMs");
  if (!timeout.is_number_unsigned() && !(timeout.is_number_integer() && timeout.get<std::int64_t>() > 0)) {
    return std::nullopt;
  }
  auto ms = timeout.is_number_unsigned() ? timeout.get<std::uint64_t>()
                                         : static_cast<std::uint64_t>(timeout.get<std::int64_t>());
  if (ms == 0) return std::nullopt;
  // The JSON number may be unsigned and larger than the signed count in milliseconds can hold.
  // Clamping comes before the cast, which could otherwise produce a negative timeout.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMax)));
}

// final.json as text; none when Codex wrote none.
std::optional<std::string> read_final_message(const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = read_file_bounded(path, kFinalMessageMaxBytes);
  } catch (const FileTooLarge& e) {
    // No valid report is that large; the resumed session is asked to mend it.
    throw provider_error_owned(ProviderErrorKind::kOutput, "Invalid final review response: " + e.message());
  } catch (const NotRegularFile& e) {
    // Nor is a pipe or device one: the same output failure, never retried.
    throw provider_error_owned(ProviderErrorKind::kOutput, "Invalid final review response: " + e.message());
  }
  if (text && !is_valid_utf8(*text)) throw Error(fmt::format("Invalid UTF-8 in {}", path.string()));
  return text;
}

void remove_final_message(const fs::path& path) {
  // ENOENT is expected, as the first turn in a directory has no final.json yet.
  if (::unlink(system_path(path)) != 0 && errno != ENOENT) throw OsError(errno, " at " + path.string());
}

// Malformed JSON and a well-formed report that breaks the schema rules both end as kOutput, so
// callers need not tell them apart.
Json validated_report(const std::string& text) {
  try {
    return validate_final_report(parse_json(text));
  } catch (const Error& e) {
    throw provider_error_owned(ProviderErrorKind::kOutput, "Invalid final review response: " + e.message());
  }
}

}  // namespace

asio::awaitable<void> check_effective_configuration(const ReviewWorkspace& workspace, const fs::path& home,
                                                    CancellationToken cancel) {
  // The connection gets the turn's overrides and working directory, so that Codex answers for the
  // same conditions the later `codex exec` runs under. The subscription query passes neither.
  MetadataConnection connection =
      co_await open_metadata_connection(workspace.settings, home, &workspace.overrides, workspace.workspace_dir, cancel);
  Json params{{"includeLayers", false}};
  Json answer = co_await metadata_request(connection, "config/read", std::move(params), cancel);
  check_configuration_answer(answer, workspace);
}

// The reference parameters are used after suspension points, so the caller must keep them alive
// until the coroutine finishes. run_classified_review_turn does this by owning copies.
asio::awaitable<Json> run_review_turn(const Json& job, const Json& comparison, const Json& guidance,
                                      const fs::path& home, CancellationToken cancel, SessionSink session_sink,
                                      ProgressSink progress_sink) {
  Json settings = json_member(job, "settings");
  // Before the first Codex child: a missing executable would otherwise read
  // as a subscription that cannot be checked.
  require_codex_executable(codex_environment(settings, home));

  // A failed query comes back as an unauthenticated status carrying its error kind, and
  // throw_unauthenticated restores that kind. Cancellation is thrown from here directly.
  Json status = co_await query_subscription_status(settings, home, cancel);
  if (json_member(status, "authenticated") != true) throw_unauthenticated(status);

  Json catalog = co_await read_model_catalog(settings, home, cancel);
  check_model_effort(catalog, json_member(settings, "model"), json_member(settings, "effort"));
  const Json& subagents = json_member(settings, "subagents");
  // Inherited subagents use the review's own model and effort, which were checked just above;
  // configured ones bring their own pair and need a second check.
  if (json_member(subagents, "mode") == "configured") {
    check_model_effort(catalog, json_member(subagents, "model"), json_member(subagents, "effort"));
  }
  const Json& warning = json_member(catalog, "warning");
  if (!warning.is_null() && progress_sink) {
    Json event{{"type", "warning"}, {"message", warning}};
    co_await progress_sink(std::move(event));
  }

  ReviewWorkspace workspace = prepare_review_workspace(job, comparison, guidance, home);
  // This needs the finished overrides and the created workspace directory, and must pass before
  // the child that does the review is started.
  co_await check_effective_configuration(workspace, home, cancel);

  Json saved = read_json_file(workspace.run_dir / "session.json").value_or(Json(nullptr));
  bool same = same_comparison(saved, job);
  std::optional<std::string> id = requested_session_id(job);
  const Json& saved_id = json_member(saved, "id");
  // When the job names no session, a saved one for the same comparison is adopted, and the sink is
  // told its id. If the head has moved since, `id` stays empty and a new session begins.
  if (!id && same && saved_id.is_string() && usable_session_id(saved_id.get<std::string>())) {
    id = saved_id.get<std::string>();
    if (session_sink) co_await session_sink(Json(*id));
  }
  // A session the job did name must be the saved one. With "abc" requested, a saved "abc" for the
  // same comparison resumes, while a saved "abd", a changed base or no session.json throws
  // kRestart instead of silently starting afresh.
  if (id && !(usable_session_id(*id) && saved_id.is_string() && saved_id.get<std::string>() == *id && same)) {
    throw provider_error(ProviderErrorKind::kRestart,
                         "The saved session is unavailable on this worker. An explicit restart is required.");
  }

  // The run directory is reused between turns. Without this, a turn that writes no final message
  // would have the previous turn's report read as its own.
  remove_final_message(workspace.final_path);

  // The order matters: overrides, `exec`, optionally `resume` with the id, the flags, and finally
  // the prompt source.
  std::vector<std::string> args = overrides_to_args(workspace.overrides);
  args.emplace_back("exec");
  if (id) {
    args.emplace_back("resume");
    args.push_back(*id);
  }
  codex_exec_flags(args);
  // The schema path is added without an option name, so codex_exec_flags must end with the option
  // that takes it.
  args.push_back(workspace.schema_path.native());
  args.emplace_back("--output-last-message");
  args.push_back(workspace.final_path.native());
  // The dash makes Codex read the prompt from standard input, which `options.stdin` supplies
  // below.
  args.emplace_back("-");

  // Shared between this coroutine and the event handler, hence the shared_ptr and the lock taken
  // when it is read after the run.
  auto state = std::make_shared<TurnState>();
  state->session = id;

  RunOptions options = default_run_options();
  options.env = workspace.env;
  options.cwd = workspace.workspace_dir;
  options.stdin = id ? resume_review_prompt(job) : new_review_prompt(job, comparison, guidance);
  options.timeout = turn_timeout(workspace.settings);
  options.cancel = cancel;
  // Both sinks are moved into the handler, so they must not be used in this function from here on.
  options.line_callback = exec_event_handler(ExecEventContext{workspace.run_dir, id, job, saved, state,
                                                              std::move(session_sink), std::move(progress_sink)});
  const Json& detached = json_member(workspace.settings, "detached");
  // Only an explicit `false` keeps the child in this process's group; a missing or non-boolean
  // "detached" gives it a group of its own.
  options.process_group = !(detached.is_boolean() && !detached.get<bool>());
  // Codex starts its tool server in a process group of its own, and that
  // server gives its delegated reviews 10 seconds to stop: a stopped turn
  // waits a little longer for all of them, so none outlives it by much.
  // (A delegated turn's own server stops what this Codex left.)
  if (options.process_group) options.tree_grace = kStoppedTurnTreeGrace;
  // The output is consumed line by line in the callback, so a second buffered copy is not needed.
  options.capture_stdout = false;
  options.parent_death_signal = kCodexParentDeathSignal;

  std::exception_ptr run_failure;
  try {
    co_await run_process(codex_executable(workspace.settings), std::move(args), std::move(options));
  } catch (...) {
    // Held back rather than passed on at once, because a failure recorded from the events takes
    // precedence over the way the process ended.
    run_failure = std::current_exception();
  }

  std::optional<std::string> last_message;
  {
    std::lock_guard lock(state->mutex);
    if (state->failure) throw *state->failure;
    if (run_failure) std::rethrow_exception(run_failure);
    // Even a clean exit is not success unless the events reported a completed turn.
    if (!state->completed) {
      throw provider_error(ProviderErrorKind::kTransient,
                           "Codex stopped without completing the review turn. Resume the saved session.");
    }
    last_message = state->last_message;
  }
  // The last message from the events stands in only when final.json is absent; a file that exists
  // but is empty is still used. With neither, the text is empty, which is not JSON and fails
  // validation as kOutput.
  std::string text = read_final_message(workspace.final_path).value_or(last_message.value_or(""));
  Json report = validated_report(text);
  // Runs before the write, so that a turn refused over unfinished delegated work leaves no new
  // report.json.
  check_delegated_tasks_complete(workspace.run_dir);
  write_json_file(workspace.run_dir / "report.json", report);
  co_return report;
}

// The parameters are taken by value so that they live in this coroutine's frame for as long as the
// inner turn refers to them.
boost::asio::awaitable<Json> run_classified_review_turn(Json job, Json comparison, Json guidance,
                                                        std::filesystem::path home, CancellationToken cancel,
                                                        SessionSink session_sink, ProgressSink progress_sink) {
  std::exception_ptr failure;
  try {
    co_return co_await run_review_turn(job, comparison, guidance, home, cancel, std::move(session_sink),
                                       std::move(progress_sink));
  } catch (...) {
    failure = std::current_exception();
  }
  // Tested first because stopping the child can surface as many different errors; once
  // cancellation was requested, they all mean "Interrupted".
  if (cancel.is_cancelled()) throw provider_error(ProviderErrorKind::kInterrupted, "Interrupted");
  // These causes are thrown with their own type, even when nested inside another exception, so a
  // caller can still catch them specifically. They must be looked for before the general
  // classification below.
  if (const auto* missing = find_cause<CodexNotFound>(failure)) throw *missing;
  if (const auto* linked = find_cause<LinkedReviewDirectory>(failure)) throw *linked;
  // A FIFO or device where a file belongs is the operator's to mend, not
  // Codex's failure: it stays typed up to the worker.
  if (const auto* not_regular = find_cause<NotRegularFile>(failure)) throw *not_regular;
  throw classify_provider_failure(failure);
}

}  // namespace tarv
