// The exec event handler, one line at a time.
#include "provider/exec_events.hpp"
#include "provider_test_support.hpp"
#include "util/json_file.hpp"

namespace tarv::test {
namespace {

namespace asio = boost::asio;

// Fixture that plays one Codex turn into the handler. Tests change context between lines to set up
// a job, a saved session or a sink, then look at state, at the sinks and at the files in the
// temporary directory.
class ExecEventsTest : public ::testing::Test {
 protected:
  ExecEventsTest() { context.run_dir = dir.path(); context.state = state; }

  // Every call hands the handler a fresh copy of context. Changes a test makes to job, saved or
  // resumed therefore count from the next line on, while whatever the handler might write to its
  // own copy is lost. What carries over between lines is the TurnState, shared by pointer, and the
  // files in run_dir.
  void feed(const std::string& line) { run_async(handle_exec_event(std::make_shared<ExecEventContext>(context), line)); }
  // Checks for the file first, so a test may ask before anything has been recorded.
  std::string recorded() const {
    return std::filesystem::exists(dir.path() / "events.jsonl") ? read_file(dir.path() / "events.jsonl") : "";
  }

  TempDir dir;
  std::shared_ptr<TurnState> state = std::make_shared<TurnState>();
  ExecEventContext context;
};

TEST_F(ExecEventsTest, RecordsAndCollectsTheTurn) {
  std::vector<Json> progress;
  // The sink refers to a local of this test while context lives on in the fixture, so no line may
  // be fed after the body ends.
  context.progress_sink = [&progress](Json event) -> asio::awaitable<void> {
    progress.push_back(std::move(event));
    co_return;
  };
  // Blank lines leave no record, and blank includes Unicode white space: the next line is a lone
  // no-break space.
  feed(" \t ");
  feed("\u00a0");
  EXPECT_EQ(recorded(), "");
  feed("{ \"type\" : \"turn.started\" }");
  // Valid JSON that is no object is recorded like an event and raises no error.
  feed("[1, 2]");
  feed(R"({"type":"item.completed","item":{"type":"agent_message","text":"draft"}})");
  feed(R"({"type":"item.completed","item":{"type":"agent_message","text":"failed one","status":"failed"}})");
  feed(R"({"type":"item.completed","item":{"type":"command_execution"}})");
  EXPECT_EQ(state->last_message, "failed one");
  // A message without text clears the earlier one instead of leaving "failed one" standing as the
  // turn's answer.
  feed(R"({"type":"item.completed","item":{"type":"agent_message"}})");
  EXPECT_EQ(state->last_message, std::nullopt);
  // Three agent messages and one command completed, yet the sink got two events, both for
  // messages. The session is null because no thread.started came first.
  EXPECT_EQ(progress, (std::vector<Json>{{{"type", "agent_message"}, {"session", nullptr}},
                                         {{"type", "agent_message"}, {"session", nullptr}}}));

  feed(R"({"type":"error","message":"stream disconnected"})");
  ASSERT_TRUE(state->failure);
  // An error event is not final: a turn that completes after it drops the failure.
  feed(R"({"type":"turn.completed"})");
  EXPECT_FALSE(state->failure);
  EXPECT_TRUE(state->completed);
  // Without an error object the failure gets a default message. It does not take back completed,
  // so failure and completed can both be set.
  feed(R"({"type":"turn.failed"})");
  ASSERT_TRUE(state->failure);
  EXPECT_EQ(state->failure->message(), "Codex review failed");
  EXPECT_EQ(state->failure->kind_word(), "transient");
  EXPECT_TRUE(state->completed);

  std::string text = recorded();
  // The inner find gives the first newline, at index 23, the outer one the second, at 29, and the
  // last + 1 keeps it: the first 30 characters, which are two records. Both were fed with extra
  // spaces, so this shows that events are written again in compact form.
  EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1), "{\"type\":\"turn.started\"}\n[1,2]\n");
  EXPECT_EQ(mode_of(dir.path() / "events.jsonl"), 0600u);
  // A line that does not parse fails before it is recorded, so the file keeps its earlier text.
  expect_provider_error([&] { feed("{nope"); }, "output", "Codex emitted invalid JSON event data.");
  EXPECT_EQ(recorded(), text);
}

TEST_F(ExecEventsTest, TheRealCodexStreamOfATurnOverItsUsageLimit) {
  std::vector<Json> progress;
  context.progress_sink = [&progress](Json event) -> asio::awaitable<void> {
    progress.push_back(std::move(event));
    co_return;
  };
  const std::string limit =
      "You\u2019ve hit your usage limit. Upgrade to Pro (https://chatgpt.com/explore/pro), visit "
      "https://chatgpt.com/settings/usage to purchase more credits or try again at 10:26 PM.";
  const std::vector<std::string> lines = {
      R"({"type":"thread.started","thread_id":"01a28088-4a85-75a2-bf75-b6654f79dd0a"})",
      R"({"type":"item.completed","item":{"id":"item_0","type":"error","message":"Under-development features )"
      R"(enabled: code_mode, skip_host_skill_discovery."}})",
      R"({"type":"turn.started"})",
      R"({"type":"error","message":")" + limit + R"("})",
      R"({"type":"turn.failed","error":{"message":")" + limit + R"("}})",
  };
  for (const std::string& line : lines) feed(line);
  std::string expected;
  for (const std::string& line : lines) expected += line + "\n";
  EXPECT_EQ(recorded(), expected);  // already compact, Unicode kept raw
  EXPECT_TRUE(progress.empty());    // warning items are no progress
  EXPECT_EQ(state->session, "01a28088-4a85-75a2-bf75-b6654f79dd0a");
  EXPECT_FALSE(state->completed);
  ASSERT_TRUE(state->failure);
  // The kind is drawn from the wording: the event carries no code, but its text speaks of a usage
  // limit.
  EXPECT_EQ(state->failure->kind_word(), "quota");
  EXPECT_EQ(state->failure->message(), limit);
}

TEST_F(ExecEventsTest, SessionsAndSettingsHistory) {
  std::vector<Json> sessions;
  context.session_sink = [&sessions](Json id) -> asio::awaitable<void> {
    sessions.push_back(std::move(id));
    co_return;
  };
  context.job = Json{{"comparison", {{"head", "h"}}}, {"resumeEpoch", 4},
                     {"settings", {{"model", "new"}, {"effort", "high"}}}};
  // The earlier settings differ from the job's in the model alone. Their null subagents matters
  // below: the job has no such key, and the recorded next settings show it as null.
  Json earlier{{"model", "old"}, {"effort", "high"}, {"subagents", nullptr}};
  Json kept_entry{{"changedAt", "then"}};
  context.saved = Json{{"id", "old-session"}, {"settings", earlier}, {"settingsHistory", {kept_entry}}};
  // None of these IDs may reach the sink, which is why sessions later holds two entries, both from
  // the valid lines.
  for (const char* bad : {R"({"type":"thread.started"})", R"({"type":"thread.started","thread_id":"a.b"})",
                          R"({"type":"thread.started","thread_id":""})", R"({"type":"thread.started","thread_id":"a b"})"}) {
    expect_provider_error([&] { feed(bad); }, "restart", "Codex did not provide a usable session ID.");
  }
  feed(R"({"type":"thread.started","thread_id":"s-1_A"})");
  // The same ID again within a turn is accepted and passed to the sink again, but adds no second
  // history entry.
  feed(R"({"type":"thread.started","thread_id":"s-1_A"})");
  EXPECT_EQ(sessions, (std::vector<Json>{"s-1_A", "s-1_A"}));
  Json saved = *read_json_file(dir.path() / "session.json");
  EXPECT_EQ(saved["id"], "s-1_A");
  EXPECT_EQ(saved["comparison"], context.job["comparison"]);
  ASSERT_EQ(saved["settingsHistory"].size(), 2u);
  EXPECT_EQ(saved["settingsHistory"][0], kept_entry);
  Json entry = saved["settingsHistory"][1];
  EXPECT_EQ(entry["resumeEpoch"], 4);
  EXPECT_EQ(entry["previous"], earlier);
  EXPECT_EQ(entry["next"], Json({{"model", "new"}, {"effort", "high"}, {"subagents", nullptr}}));
  EXPECT_TRUE(entry["changedAt"].get<std::string>().ends_with("+00:00"));
  // The turn has already settled on s-1_A, so another ID is refused even though context.resumed is
  // not set yet.
  expect_provider_error([&] { feed(R"({"type":"thread.started","thread_id":"s-2"})"); }, "restart",
                        "Codex started a different session instead of resuming. An explicit restart is required.");

  // Unchanged settings add nothing; a resumed session must keep its id.
  context.saved["settings"] = saved["settings"];
  context.resumed = "s-1_A";
  // Forgets the ID seen so far, so that the check against context.resumed is what gets tested.
  state->session.reset();
  feed(R"({"type":"thread.started","thread_id":"s-1_A"})");
  // One entry again, not two: the history is built from context.saved, which still lists just the
  // kept entry, and not from the file written before.
  EXPECT_EQ((*read_json_file(dir.path() / "session.json"))["settingsHistory"], Json::array({kept_entry}));
  state->session.reset();
  expect_provider_error([&] { feed(R"({"type":"thread.started","thread_id":"s-3"})"); }, "restart",
                        "Codex started a different session instead of resuming. An explicit restart is required.");
}

}  // namespace
}  // namespace tarv::test
