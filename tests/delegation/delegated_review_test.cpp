// Delegated tasks end to end: the Codex stand-in drives the real inspection
// server of the tarv executable, whose tasks run nested Codex turns over a
// fixture repository.
#include <signal.h>

#include "fakes/background_tarv.hpp"
#include "fakes/mcp_session.hpp"
#include "provider/provider_test_support.hpp"
#include "provider/review_turn.hpp"
#include "util/json_file.hpp"

namespace tarv::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const Json kTaskReport{{"summary", "The exit code path is covered."}, {"findings", Json::array()}};

class DelegatedReviewTest : public ReviewJobHomes {
 protected:
  DelegatedReviewTest() {
    job["settings"]["subagents"] = Json{{"mode", "inherit"}, {"max", 1}};
    rules["exec"] = Json{{"delegate", Json{{"task", "Check the exit code path"}}}};
    rules["nested_exec"] = Json{{"final", kTaskReport.dump()}};
    codex.set(rules);
  }

  fs::path tasks_dir() const { return home() / "reviews" / "job-1" / "tasks"; }

  std::vector<std::string> task_ids() const {
    std::vector<std::string> ids;
    if (!fs::exists(tasks_dir())) return ids;
    for (const auto& entry : fs::directory_iterator(tasks_dir())) {
      if (entry.path().extension() == ".json") ids.push_back(entry.path().stem());
    }
    return ids;
  }

  Json task_record(const std::string& id) const { return *read_json_file(tasks_dir() / (id + ".json")); }

  Json parent_turn() {
    CancellationToken cancel;
    SessionSink on_session = [](Json) -> asio::awaitable<void> { co_return; };
    ProgressSink on_progress = [](Json) -> asio::awaitable<void> { co_return; };
    return run_async(run_review_turn(job, comparison, Json{{"files", Json::array()}, {"fingerprint", "f"}}, home(),
                                     cancel, on_session, on_progress),
                     std::chrono::seconds(120));
  }

  // The calls of one tool by any exec run, in order.
  std::vector<Json> answers_of(const std::string& tool) const {
    std::vector<Json> answers;
    for (const Json& result : codex.tool_results()) {
      if (result["tool"] == tool) answers.push_back(result["answer"]["result"]);
    }
    return answers;
  }

  // The inspection server as the parent's Codex would start it, with its
  // files written by hand; HOME is the provider home, as Codex gives it.
  std::unique_ptr<McpSession> inspection_server(std::uint64_t resume_epoch) {
    const fs::path run_dir = home() / "reviews" / "job-1";
    fs::create_directories(run_dir);
    Json context{{"root", home().native()},
                 {"job", job},
                 {"source", comparison},
                 {"guidance", Json{{"files", Json::array()}, {"fingerprint", "f"}}}};
    context["job"]["resumeEpoch"] = resume_epoch;
    write_json_file(run_dir / "source.json", comparison);
    write_json_file(run_dir / "delegation-context.json", context);
    return std::make_unique<McpSession>(
        std::vector<std::string>{"_inspection-mcp", (run_dir / "source.json").native(),
                                 (run_dir / "delegation-context.json").native()},
        std::map<std::string, std::string>{{"PATH", bin().native() + ":/usr/bin:/bin"},
                                           {"HOME", (home() / "provider-home").native()}});
  }

  // A tool's value through the server; failed calls give their text.
  Json call(McpSession& mcp, const std::string& name, Json arguments) {
    const Json request{{"jsonrpc", "2.0"}, {"id", ++request_id}, {"method", "tools/call"},
                       {"params", Json{{"name", name}, {"arguments", std::move(arguments)}}}};
    const Json result = Json::parse(mcp.request(request))["result"];
    const std::string text = result["content"][0]["text"];
    return result.contains("isError") ? Json(text) : Json::parse(text);
  }

  int request_id = 0;
};

TEST_F(DelegatedReviewTest, ParentReportRelyingOnACompletedTaskIsAccepted) {
  EXPECT_EQ(parent_turn(), kTaskReport);
  EXPECT_EQ(*read_json_file(home() / "reviews" / "job-1" / "report.json"), kTaskReport);

  const std::vector<std::string> ids = task_ids();
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  Json record = task_record(id);
  EXPECT_EQ(record["state"], "completed");
  EXPECT_EQ(record["task"], "Check the exit code path");
  EXPECT_EQ(record["report"], kTaskReport);
  EXPECT_EQ(record["settings"]["model"], "gpt-5.5");
  EXPECT_TRUE(record["session"].is_string() && !record["session"].get<std::string>().empty());

  // The parent started the task and waited for it through the server.
  std::vector<Json> started = answers_of("start_review_task");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(started[0].contains("isError")) << started[0].dump();
  std::vector<Json> waits = answers_of("wait_review_task");
  ASSERT_FALSE(waits.empty());
  Json last = Json::parse(waits.back()["content"][0]["text"].get<std::string>());
  EXPECT_EQ(last["state"], "completed");
  EXPECT_EQ(last["report"], kTaskReport);

  // The nested Codex ran in the task's runtime directory, inside the parent
  // Codex's process group, and inspected the comparison through its own
  // server (list_files and diff twice: the parent's and the task's).
  const fs::path runtime = tasks_dir() / id / "runtime";
  std::vector<Json> prompts = codex.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0]["cwd"], (home() / "reviews" / "job-1" / "workspace").native());
  EXPECT_EQ(prompts[1]["cwd"], (runtime / "workspace").native());
  EXPECT_EQ(prompts[1]["resume"], nullptr);
  EXPECT_EQ(*read_json_file(runtime / "report.json"), kTaskReport);
  EXPECT_EQ((*read_json_file(runtime / "session.json"))["id"], record["session"]);
  std::vector<pid_t> exec_groups;
  for (const Json& c : codex.calls()) {
    const auto& args = c["args"];
    if (std::find(args.begin(), args.end(), "exec") != args.end()) exec_groups.push_back(c["pgid"]);
  }
  ASSERT_EQ(exec_groups.size(), 2u);
  EXPECT_EQ(exec_groups[0], exec_groups[1]);
  std::vector<Json> listings = answers_of("list_files");
  ASSERT_EQ(listings.size(), 2u);
  for (const Json& listing : listings) EXPECT_FALSE(listing.contains("isError")) << listing.dump();
}

TEST_F(DelegatedReviewTest, ParentThatDoesNotWaitIsRefusedAndLeavesNoChild) {
  rules["exec"]["delegate"]["wait"] = false;
  rules["nested_exec"] = Json{{"hang", true}};
  codex.set(rules);
  expect_provider_error([&] { parent_turn(); }, "output",
                        "Delegated inspection is incomplete. Resume or explicitly restart paused tasks and consolidate "
                        "their complete results before returning the final review.");
  EXPECT_FALSE(fs::exists(home() / "reviews" / "job-1" / "report.json"));

  // The server ended with the parent's Codex and recorded its running task.
  const std::vector<std::string> ids = task_ids();
  ASSERT_EQ(ids.size(), 1u);
  Json record = task_record(ids[0]);
  EXPECT_EQ(record["state"], "paused");
  EXPECT_EQ(record["errorKind"], "interrupted");
  EXPECT_TRUE(eventually([&] { return processes_naming(tasks_dir().native()).empty(); }));
}

TEST_F(DelegatedReviewTest, SigtermInterruptsARunningTaskWhichTheNextServerResumes) {
  rules["nested_exec"] = Json{{"hang", true}};
  codex.set(rules);
  std::string id;
  {
    std::unique_ptr<McpSession> mcp = inspection_server(0);
    Json status = call(*mcp, "start_review_task", Json{{"task", "Check the exit code path"}});
    ASSERT_TRUE(status.is_object()) << status.dump();
    EXPECT_EQ(status["state"], "running");
    id = status["id"];
    // The nested Codex has started its session and hangs.
    ASSERT_TRUE(eventually([&] { return task_record(id).contains("session"); }));
    ASSERT_FALSE(processes_naming(tasks_dir().native()).empty());

    ASSERT_EQ(::kill(mcp->pid(), SIGTERM), 0);
    EXPECT_EQ(mcp->wait_exit(), 0) << mcp->err();
  }
  Json record = task_record(id);
  EXPECT_EQ(record["state"], "paused");
  EXPECT_EQ(record["errorKind"], "interrupted");
  EXPECT_EQ(record["operatorResumeEpoch"], 0);
  const std::string session = record["session"];
  EXPECT_TRUE(eventually([&] { return processes_naming(tasks_dir().native()).empty(); }));

  // The operator resumed the review: the next server loads the task with the
  // new epoch, and the agent resumes its saved session through the gate.
  rules["nested_exec"] = Json{{"final", kTaskReport.dump()}};
  codex.set(rules);
  std::unique_ptr<McpSession> mcp = inspection_server(1);
  Json status = call(*mcp, "review_task_status", Json{{"id", id}});
  EXPECT_EQ(status["state"], "paused");
  EXPECT_EQ(status["canResume"], true);
  EXPECT_EQ(status["error"], "Delegated review interrupted. Resume its saved session when available.");
  EXPECT_EQ(task_record(id)["operatorResumeEpoch"], 1);

  EXPECT_EQ(call(*mcp, "resume_review_task", Json{{"id", id}})["state"], "running");
  // Short waits in a loop: one reply must come within the session's read deadline.
  Json done;
  for (int i = 0; i < 12 && (done.is_null() || done["state"] == "running"); ++i) {
    done = call(*mcp, "wait_review_task", Json{{"id", id}, {"timeoutMs", 10000}});
  }
  EXPECT_EQ(done["state"], "completed");
  EXPECT_EQ(done["report"], kTaskReport);
  EXPECT_EQ(codex.prompts().back()["resume"], session);
  mcp->close_input();
  EXPECT_EQ(mcp->wait_exit(), 0) << mcp->err();
}

}  // namespace
}  // namespace tarv::test
