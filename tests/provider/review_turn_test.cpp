// A review turn against the Codex stand-in, which starts the real inspection
// server of the tarv executable over a fixture repository.
#include <boost/asio/io_context.hpp>

#include "provider/review_turn.hpp"
#include "provider_test_support.hpp"
#include "report/final_report.hpp"
#include "util/json_file.hpp"

namespace tarv::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const Json kReport{{"summary", "The change looks correct."}, {"findings", Json::array()}};

class ReviewTurnTest : public ReviewJobHomes {
 protected:
  fs::path run_dir() const { return home() / "reviews" / "job-1"; }

  // Runs the turn with sinks that log "session ID" and "progress TYPE SESSION"
  // lines; the session sink also cancels the turn when asked to.
  Json turn(const Json& the_job, bool cancel_on_session = false) {
    // The session sink captures a copy of this token, so cancelling from the sink reaches the turn
    // only because copies share one state.
    CancellationToken cancel;
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
    // closure must outlive each call. The argument is taken by value so that it lives in the
    // frame.
    SessionSink on_session = [this, cancel, cancel_on_session](Json id) -> asio::awaitable<void> {
      log.push_back("session " + id.get<std::string>());
      if (cancel_on_session) cancel.cancel();
      co_return;
    };
    ProgressSink on_progress = [this](Json event) -> asio::awaitable<void> {
      // `dump` keeps the JSON quotes, so a session ID appears quoted here but bare in the
      // "session" lines. An event that has a session is logged without its message.
      log.push_back("progress " + event["type"].get<std::string>() + " " +
                    (event.contains("session") ? event["session"].dump() : event["message"].dump()));
      co_return;
    };
    return run_async(run_review_turn(the_job, comparison, Json{{"files", Json::array()}, {"fingerprint", "f"}}, home(),
                                     cancel, on_session, on_progress),
                     std::chrono::seconds(60));
  }

  // Codex is also started for the checks that come before a review, so only calls with an "exec"
  // argument count as review runs. Calls add up over a test and are kept across `codex.set`, which
  // is why later turns are read with `at(1)`.
  std::vector<Json> exec_calls() const {
    std::vector<Json> result;
    for (const Json& call : codex.calls()) {
      const auto& args = call["args"];
      if (std::find(args.begin(), args.end(), "exec") != args.end()) result.push_back(call);
    }
    return result;
  }

  // Reads one JSON value per line in the order written. A line that is not JSON makes the parse
  // throw and fails the test.
  std::vector<Json> events() const {
    std::vector<Json> result;
    std::istringstream in(read_file(run_dir() / "events.jsonl"));
    std::string line;
    while (std::getline(in, line)) result.push_back(Json::parse(line));
    return result;
  }

  // Grows over all turns of a test, so a test that checks a later turn by position must clear it
  // first.
  std::vector<std::string> log;
};

// The turns build on each other in one run directory: a new session, a plain resume, a resume with
// other settings, and a refused session. The argument and history checks depend on this order.
TEST_F(ReviewTurnTest, ReviewsThroughTheInspectionServerAndResumesItsSession) {
  // A second tool server that is switched off does not count.
  rules["drift"] = Json::array({{{"key", "mcp_servers.other"}, {"value", {{"command", "x"}, {"enabled", false}}}}});
  codex.set(rules);
  EXPECT_EQ(turn(job), kReport);
  EXPECT_EQ(*read_json_file(run_dir() / "report.json"), kReport);

  // Codex called list_files and diff on the real inspection server.
  std::vector<Json> tools = codex.tool_results();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["tool"], "list_files");
  EXPECT_EQ(tools[1]["tool"], "diff");
  // An MCP tool reports its own failure as `isError` inside an otherwise normal result, so the
  // mere presence of an answer would not prove success.
  for (const Json& tool : tools) EXPECT_FALSE(tool["answer"]["result"].contains("isError")) << tool.dump();
  EXPECT_NE(tools[0]["answer"]["result"]["content"][0]["text"].get<std::string>().find("src/main.c"), std::string::npos);
  EXPECT_NE(tools[1]["answer"]["result"]["content"][0]["text"].get<std::string>().find("diff --git"), std::string::npos);

  Json session = *read_json_file(run_dir() / "session.json");
  const std::string id = session["id"];
  EXPECT_EQ(session, Json({{"id", id},
                           {"comparison", comparison},
                           {"settings", {{"model", "gpt-5.5"}, {"effort", "high"}, {"subagents", nullptr}}},
                           {"settingsHistory", Json::array()}}));
  const std::string quoted = "\"" + id + "\"";
  // Each tool call has a started and a completed event but gives one progress line. The nine
  // recorded events are one for the thread, one warning, two for the turn, four for the tools and
  // one message, of which three progress lines remain.
  EXPECT_EQ(log, (std::vector<std::string>{"session " + id, "progress mcp_tool_call " + quoted,
                                           "progress mcp_tool_call " + quoted, "progress agent_message " + quoted}));
  std::vector<std::string> types;
  for (const Json& event : events()) types.push_back(event["type"]);
  // Codex's warning item (of type "error") is only recorded.
  EXPECT_EQ(types, (std::vector<std::string>{"thread.started", "item.completed", "turn.started", "item.started",
                                             "item.completed", "item.started", "item.completed", "item.completed",
                                             "turn.completed"}));

  // The arguments before "exec" are left out of this comparison. The closing "-" tells Codex to
  // read the prompt from standard input.
  std::vector<std::string> args = exec_calls().at(0)["args"].get<std::vector<std::string>>();
  auto exec = std::find(args.begin(), args.end(), "exec");
  EXPECT_EQ(std::vector<std::string>(exec, args.end()),
            (std::vector<std::string>{"exec", "--ignore-user-config", "--ignore-rules", "--strict-config",
                                      "--skip-git-repo-check", "--json", "--output-schema",
                                      (run_dir() / "schema.json").native(), "--output-last-message",
                                      (run_dir() / "final.json").native(), "-"}));
  EXPECT_EQ(exec_calls().at(0)["env"]["HOME"], (home() / "provider-home").native());

  // The same job again: the saved session is resumed, and its owner learns it
  // before Codex starts.
  log.clear();
  EXPECT_EQ(turn(job), kReport);
  EXPECT_EQ(log.front(), "session " + id);
  ASSERT_EQ(exec_calls().size(), 2u);
  args = exec_calls().at(1)["args"].get<std::vector<std::string>>();
  // Assigning to `args` invalidated the old iterator, so "exec" must be looked up again.
  exec = std::find(args.begin(), args.end(), "exec");
  EXPECT_EQ(std::vector<std::string>(exec, exec + 3), (std::vector<std::string>{"exec", "resume", id}));
  EXPECT_EQ(codex.prompts().at(1)["resume"], id);

  // A changed model resumes too and records the change once.
  job["settings"]["model"] = "gpt-5.5-mini";
  job["settings"]["effort"] = "low";
  job["resumeEpoch"] = 3;
  EXPECT_EQ(turn(job), kReport);
  Json history = (*read_json_file(run_dir() / "session.json"))["settingsHistory"];
  // One entry after three turns: the second turn had unchanged settings and added none.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["resumeEpoch"], 3);
  EXPECT_EQ(history[0]["previous"]["model"], "gpt-5.5");
  EXPECT_EQ(history[0]["next"]["model"], "gpt-5.5-mini");

  // A session the job names must be the saved one.
  job["session"] = "a b";
  expect_provider_error([&] { turn(job); }, "restart",
                        "The saved session is unavailable on this worker. An explicit restart is required.");
}

// Host-managed settings can win over the ones Tarv passes, so the turn reads back the
// configuration Codex really uses and compares it. Each case changes one effective setting and
// expects the turn to stop with the message for that setting.
TEST_F(ReviewTurnTest, ConfigurationDriftStopsTheTurnBeforeExec) {
  struct Case {
    // One edit of the configuration that Codex reports: a key with a new value, or a key to
    // delete. Deleting `features` shows that a missing switch does not count as switched off.
    Json drift;
    std::string message;
  } cases[] = {
      {{{"key", "sandbox_mode"}, {"value", "workspace-write"}},
       "Codex could not apply Tarv subscription and inspection permissions. Check host-managed Codex requirements."},
      {{{"key", "model_provider"}, {"value", "other"}}, "Codex did not apply the configured Tarv transport."},
      {{{"key", "features"}, {"delete", true}},
       "Codex did not disable shell_tool. Update or repair the official runtime before reviewing."},
      {{{"key", "features.goals"}, {"value", true}},
       "Codex did not disable goals. Update or repair the official runtime before reviewing."},
      {{{"key", "features.multi_agent_v2"}, {"value", true}}, "Codex native delegation must be disabled."},
      {{{"key", "features.code_mode.excluded_tool_namespaces"}, {"value", Json::array()}},
       "Codex did not exclude host tools from its orchestration runtime."},
      {{{"key", "model_reasoning_effort"}, {"value", "low"}},
       "Host-managed Codex settings changed the requested review model or reasoning."},
      {{{"key", "mcp_servers.other"}, {"value", {{"command", "x"}}}},
       "Unexpected MCP servers are configured outside Tarv. Remove them from Tarv or host-wide Codex settings."},
      {{{"key", "mcp_servers.tarv_inspection.args"}, {"value", {"x"}}},
       "Codex did not apply the controlled Tarv inspection helper."},
      {{{"key", "mcp_servers.tarv_inspection.env_vars"}, {"value", {"SECRET"}}},
       "Codex did not apply the controlled Tarv inspection helper."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drift.dump());
    // Replaces the previous edit instead of adding to it, so each message comes from one drift
    // alone.
    rules["drift"] = Json::array({c.drift});
    codex.set(rules);
    expect_provider_error([&] { turn(job); }, "config", c.message);
  }
  // With the whole server table gone there is nothing to compare, and the turn fails with a plain
  // error instead of one of kind "config".
  rules["drift"] = Json::array({{{"key", "mcp_servers"}, {"delete", true}}});
  codex.set(rules);
  expect_plain_error([&] { turn(job); }, "Codex did not expose its MCP configuration");
  // Calls are kept across `codex.set`, so this covers all eleven turns above.
  EXPECT_TRUE(exec_calls().empty());
}

// Here the checks pass and the review run itself goes wrong. The kind matters as much as the text,
// because it separates failures such as a used-up quota, a needed restart and a bad report.
TEST_F(ReviewTurnTest, FailuresOfTheExecRun) {
  struct Case {
    Json exec;
    const char* kind;
    // In the usage limit case, three control characters (escape, bell and carriage return) each
    // become one U+FFFD. In the last case, column 22 is the stray x: the opening brace is column 1
    // and the quoted value takes columns 13 to 20.
    std::string message;
  } cases[] = {
      {{{"non_json", true}}, "output", "Codex emitted invalid JSON event data."},
      {{{"thread_id", "a.b"}}, "restart", "Codex did not provide a usable session ID."},
      {{{"second_thread_id", "other"}}, "restart",
       "Codex started a different session instead of resuming. An explicit restart is required."},
      {{{"no_completed", true}}, "transient",
       "Codex stopped without completing the review turn. Resume the saved session."},
      // The event's failure wins over the exit status.
      {{{"fail", "You've hit your usage limit."}}, "quota", "You've hit your usage limit."},
      // Codex's text keeps no control character.
      {{{"fail", "Usage limit\x1b]0;owned\x07\r"}}, "quota", "Usage limit\xEF\xBF\xBD]0;owned\xEF\xBF\xBD\xEF\xBF\xBD"},
      {{{"final", "{\"summary\": 5}"}}, "output", "Invalid final review response: Invalid final review report"},
      // A report that is not JSON is never quoted back.
      {{{"final", "{\"summary\": \"SECRET\" x}"}},
       "output",
       "Invalid final review response: Invalid JSON at line 1, column 22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec.dump());
    rules["exec"] = c.exec;
    codex.set(rules);
    // Without this a case would resume the session saved by the one before it. It also means that
    // the `second_thread_id` case fails on two different IDs within one run, with no saved session
    // involved.
    fs::remove_all(run_dir());
    expect_provider_error([&] { turn(job); }, c.kind, c.message);
    EXPECT_FALSE(fs::exists(run_dir() / "report.json"));
  }
  // The invalid report kept its session for the resume that mends it.
  EXPECT_TRUE(fs::exists(run_dir() / "session.json"));

  // Without final.json the last agent message is the report.
  rules["exec"] = Json{{"no_final_file", true}};
  codex.set(rules);
  // The run directory of the last case is still there, so this turn starts from the session whose
  // report was rejected.
  EXPECT_EQ(turn(job), kReport);
}

TEST_F(ReviewTurnTest, LargeUnicodeReportAfterARetriedStreamError) {
  // Close to the stored report's size limit, of characters of every width,
  // with line separators, quotes and backslashes, which Codex writes raw.
  const std::string piece = "\u00e9\U0001F600\u2028\"\\\u8a9e" "a\u0301";  // 9 UTF-16 units
  // Returns a text of exactly `units` UTF-16 units. A title of 300 with the head "0 " leaves 298,
  // which is 33 pieces and one x. The head must be ASCII, since its bytes are counted as units,
  // and no longer than `units`, or the unsigned subtraction wraps.
  auto text = [&piece](std::size_t units, std::string out) {
    units -= out.size();  // an ASCII head
    for (; units >= 9; units -= 9) out += piece;
    return out + std::string(units, 'x');
  };
  Json findings = Json::array();
  for (int i = 0; i < 3; ++i) {
    findings.push_back(Json{{"title", text(300, fmt::format("{} ", i))},
                            {"body", text(1000, "")},
                            {"path", "src/main.c"},
                            {"line", 2},
                            {"severity", "low"}});
  }
  const Json report{{"summary", text(16000, "")}, {"findings", findings}};
  // The turn returns and stores the validated form of the report, so the expectation goes through
  // the same validator.
  const Json expected = validate_final_report(report);
  // Guards the test's purpose, since a shortened report would no longer be a large one. A piece is
  // 17 bytes in UTF-8 and 19 with its quote and backslash escaped, so the 2209 pieces alone give
  // 41,971 bytes.
  ASSERT_GT(compact_json(expected).size(), 40000u);
  rules["exec"] = Json{{"final", report.dump()}, {"reconnect", true}};
  codex.set(rules);
  EXPECT_EQ(turn(job), expected);
  EXPECT_EQ(*read_json_file(run_dir() / "report.json"), expected);

  // The same report taken from the agent message event.
  fs::remove_all(run_dir());
  rules["exec"]["no_final_file"] = true;
  codex.set(rules);
  EXPECT_EQ(turn(job), expected);
}

TEST_F(ReviewTurnTest, ChecksBeforeTheRunDirectory) {
  // These rules replace the fixture's completely for this one turn, leaving an account that is
  // signed in with an API key.
  codex.set(Json{{"account", {{"type", "apiKey"}}}});
  expect_provider_error([&] { turn(job); }, "auth",
                        "Sign in to a ChatGPT subscription with tarv login. API-key authentication is not supported.");
  codex.set(rules);
  // The main model stays valid, so the refusal shows that a configured subagent's model and effort
  // are looked up in the catalogue as well.
  job["settings"]["subagents"] = Json{{"mode", "configured"}, {"model", "missing"}, {"effort", "high"}, {"max", 1}};
  expect_provider_error([&] { turn(job); }, "config",
                        "Configured model/reasoning combination is unavailable: \"missing\" / \"high\". Choose a "
                        "supported provider setting.");
  // Holds for both refusals, since neither turn got as far as preparing the review's files.
  EXPECT_FALSE(fs::exists(run_dir()));
}

TEST_F(ReviewTurnTest, CachedCatalogueWarnsTheOwner) {
  // The cached list must offer the job's own model and effort, or the turn would stop with a
  // configuration error instead of a warning.
  write_file(home() / "model-catalog.json",
             Json{{"models", {{{"model", "gpt-5.5"}, {"defaultReasoningEffort", "high"},
                               {"supportedReasoningEfforts", {{{"reasoningEffort", "high"}}}}}}},
                  {"retrievedAt", "then"}}
                 .dump());
  rules["pages"] = Json::array({{{"data", "broken"}}});
  codex.set(rules);
  EXPECT_EQ(turn(job), kReport);
  // The stored time is put into the message as JSON, with quotes, and the log dumps the message
  // once more, which is why `then` is wrapped in escaped quotes.
  EXPECT_EQ(log.at(0), "progress warning \"Current model list could not be retrieved. Showing cached list from "
                       "\\\"then\\\": Provider returned an invalid model catalog\"");
}

// An attached run stays in the process group of its parent, while a detached one leads a group of
// its own.
TEST_F(ReviewTurnTest, TimeLimitAndProcessGroup) {
  job["settings"]["detached"] = false;
  EXPECT_EQ(turn(job), kReport);
  Json call = exec_calls().at(0);
  EXPECT_EQ(call["pgid"], call["parent_pgid"]);

  job["settings"]["detached"] = true;
  job["settings"]["timeoutMs"] = 1500;
  rules["exec"] = Json{{"hang", true}};
  codex.set(rules);
  const auto start = std::chrono::steady_clock::now();
  expect_plain_error([&] { turn(job); }, "codex timed out");
  // The clock also covers the checks before the run, so only the lower bound is exact. It shows
  // that the turn did not give up before its limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_NE(exec_calls().at(1)["pgid"], exec_calls().at(1)["parent_pgid"]);
  // The ID of a process group is the process ID of its leader, so this asks whether the detached
  // Codex process itself has ended.
  EXPECT_TRUE(process_gone(exec_calls().at(1)["pgid"].get<pid_t>()));
}

TEST_F(ReviewTurnTest, CancellingLeavesNoProcessBehind) {
  rules["exec"] = Json{{"hang", true}};
  codex.set(rules);
  // The sink cancels as soon as Codex has named its session. At that moment the process is alive
  // and hanging, so the turn has to end it.
  expect_plain_error([&] { turn(job, true); }, "Interrupted");
  ASSERT_EQ(exec_calls().size(), 1u);
  EXPECT_TRUE(process_gone(exec_calls()[0]["pgid"].get<pid_t>()));
}

}  // namespace
}  // namespace tarv::test
