// The delegation tools and the runner in one process, with the review turn
// scripted: starts, waits, refusals, the concurrency limit, failure
// bookkeeping, the operator gate, resume and restart, and the shutdown.
#include <gtest/gtest.h>

#include "async_support.hpp"
#include "delegation/delegation_tools.hpp"
#include "delegation/task_file.hpp"
#include "delegation/task_runner.hpp"
#include "delegation/task_status.hpp"
#include "delegation_support.hpp"
#include "provider/provider_error.hpp"
#include "test_support.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace tarv::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Fixture that holds the temporary directory, the turn script and the delegation state for one
// test. The helpers dereference state_, which is empty until load has run, so a test loads first
// or assigns state_ itself. The runner shares turns_ with the test, which can therefore change
// hold, failures and during after loading.
class DelegationToolsTest : public ::testing::Test {
 protected:
  // Not default arguments: g++ 12 rejects an initializer list in a default
  // argument of a coroutine awaited inside a lambda coroutine.
  asio::awaitable<void> load() {
    // The limit of 2 matters: the concurrency test fills it with two held tasks, and the shutdown
    // test expects two free slots at the end.
    return load(Json{{"subagents", Json{{"mode", "inherit"}, {"max", 2}}}}, Json::object());
  }
  asio::awaitable<void> load(Json settings) { return load(std::move(settings), Json::object()); }
  asio::awaitable<void> load(Json settings, Json job_extra) {
    Json context = delegation_context(dir_.path(), std::move(settings));
    // Extra keys overwrite those of the finished context's job, so {"delegated", true} makes the
    // loaded job look like a delegated review itself.
    for (auto& [key, value] : job_extra.items()) context["job"][key] = value;
    state_ = co_await load_delegation_state(std::move(context), scripted_runner(turns_));
  }

  // Both parameters are taken by value, so the coroutine frame keeps its own copies while the tool
  // call is suspended.
  asio::awaitable<Json> call(std::string name, Json arguments) {
    co_return co_await call_delegation_tool(state_, std::move(name), std::move(arguments));
  }

  // The message of a failing call ("no failure" when it succeeds).
  asio::awaitable<std::string> refusal(std::string name, Json arguments) {
    // Starts as a text that no refusal uses, so a call that wrongly succeeds shows up as a plain
    // string mismatch.
    std::string message = "no failure";
    try {
      co_await call_delegation_tool(state_, std::move(name), std::move(arguments));
    } catch (const std::exception& e) {
      message = e.what();
    }
    co_return message;
  }

  // Waits until the task's run has recorded its outcome.
  asio::awaitable<void> finished(const std::string& id) {
    // The receiver is copied out under the lock and awaited after the inner scope has released it,
    // because the wait can suspend and the lock must not be held meanwhile. A task without an
    // active run leaves this empty, and the function returns at once.
    std::optional<CompletionReceiver> done;
    {
      std::lock_guard lock(state_->lock);
      auto run = state_->active_runs.find(id);
      if (run != state_->active_runs.end()) done = run->second.done;
    }
    if (done) co_await done->wait();
  }

  // Stores a record as if it had been loaded.
  void put(const Json& task) {
    // Writes the file and the map entry from the same record, so memory and disk agree before a
    // test launches or inspects the task. An id that already exists is replaced, which the status
    // view test uses by storing every case as a1.
    save_delegated_task_now(state_->task_path(task["id"]), task);
    std::lock_guard lock(state_->lock);
    state_->tasks[task["id"]] = task;
  }

  // Reads from disk and not from state_->tasks, so expectations on it prove that a change was
  // saved.
  Json file(const std::string& id) { return task_file(*state_, id); }

  TempDir dir_;
  std::shared_ptr<ScriptedTurns> turns_ = std::make_shared<ScriptedTurns>();
  DelegationStatePtr state_;
};

// Follows one task from start to report and checks the same facts in four places: the tool's
// answer, the saved record, the job given to the turn and the status list.
TEST_F(DelegationToolsTest, StartRunsTheTaskAndWaitReturnsItsReport) {
  run_async([&]() -> asio::awaitable<void> {
    Json settings{{"model", "m"},
                  {"effort", "high"},
                  {"timeoutMs", 600000.0},
                  {"codex", "/opt/codex"},
                  {"codexProxy", Json{{"url", "http://proxy"}}},
                  {"subagents", Json{{"mode", "inherit"}, {"max", 2}}}};
    co_await load(settings);
    // Keeps the turn from ending, so the running status, the running record and the expired wait
    // below can be observed without a race.
    turns_->hold = true;
    Json args1 = Json{{"task", "Check the parser"}};
    Json status = co_await call("start_review_task", args1);
    const std::string id = status["id"];
    EXPECT_EQ(status, (Json{{"id", id},
                            {"state", "running"},
                            {"task", "Check the parser"},
                            {"model", "m"},
                            {"effort", "high"},
                            {"requiresOperator", false},
                            {"canResume", false},
                            {"canRestart", false}}));
    Json saved = file(id);
    EXPECT_EQ(saved["state"], Json("running"));
    // The saved settings differ from the job's own: timeoutMs goes from 600000 to 0, the subagent
    // max from 2 to 0 with the mode kept, and a fixed retry of 10 attempts 5000 ms apart is filled
    // in. codexProxy is left out of the record.
    EXPECT_EQ(saved["settings"], (Json{{"model", "m"},
                                       {"effort", "high"},
                                       {"timeoutMs", 0},
                                       {"retry", Json{{"mode", "fixed"}, {"count", 10}, {"delayMs", 5000}}},
                                       {"subagents", Json{{"mode", "inherit"}, {"max", 0}}},
                                       {"codex", "/opt/codex"}}));

    // A wait that runs out is no failure: after 1 ms the call returns the status of the task,
    // which is still running.
    Json args2 = Json{{"id", id}, {"timeoutMs", 1}};
    Json waited = co_await call("wait_review_task", args2);
    EXPECT_EQ(waited["state"], Json("running"));
    // Lets the held turn go on. With no failure scripted it ends with the sample report, which the
    // next wait picks up.
    turns_->release.notify_one();
    Json args3 = Json{{"id", id}, {"timeoutMs", 30000}};
    waited = co_await call("wait_review_task", args3);
    EXPECT_EQ(waited["state"], Json("completed"));
    EXPECT_EQ(waited["report"], sample_report());
    EXPECT_EQ(file(id)["report"], sample_report());

    EXPECT_EQ(turns_->jobs.size(), 1u);
    // A copy of the child job as the turn received it. Its id joins the parent's id and the task
    // id with an underscore, and its session is null because a fresh start has nothing to resume.
    const Json job = turns_->jobs.at(0);
    EXPECT_EQ(job["id"], "job1_" + id);
    EXPECT_EQ(job["parentId"], Json("job1"));
    EXPECT_EQ(job["taskId"], id);
    EXPECT_EQ(job["task"], Json("Check the parser"));
    EXPECT_EQ(job["session"], nullptr);
    EXPECT_EQ(job["delegated"], true);
    // The proxy reaches the turn although the saved record lacks it, so it must come from the
    // parent's settings at launch.
    EXPECT_EQ(job["settings"]["codexProxy"], settings["codexProxy"]);
    EXPECT_EQ(job["settings"]["detached"], false);
    EXPECT_EQ(job["repo"], Json("o/r"));

    // A null id asks for all tasks, as a missing id does further down; the answer is then an
    // array, even for a single task.
    Json args4 = Json{{"id", nullptr}};
    Json listed = co_await call("review_task_status", args4);
    EXPECT_EQ(listed, Json::array({waited}));
  }());
}

// Each bad call must fail with its exact message and leave neither a record in memory nor a file
// on disk. A second run covers a job that is itself delegated.
TEST_F(DelegationToolsTest, RefusesBadArgumentsAndCreatesNothing) {
  run_async([&]() -> asio::awaitable<void> {
    co_await load();
    const std::string unsupported = "Unsupported delegated-task arguments; model and reasoning are controlled by Tarv";
    const std::string bad_task = "A delegated task needs 1\u201316000 characters";
    const std::string bad_wait = "Wait must be between 1 and 30000 milliseconds";
    const std::string unknown = "Unknown delegated task ID";
    std::string two_byte;
    // 16001 characters of two bytes each, 32002 bytes in all. The length is one over the limit in
    // characters, so together with the accepted 16000 below it shows that the limit does not count
    // bytes.
    for (int i = 0; i < 16001; ++i) two_byte += "\u00e9";
    struct Refusal {
      const char* name;
      Json arguments;
      std::string message;
    };
    // Unknown argument keys and a non-object argument share one message. A task made only of
    // blanks counts as empty, and blanks include non-ASCII ones such as U+3000, U+00A0, U+2028 and
    // U+0085. The wait case with id ab and timeoutMs 0 is wrong in two ways and must report the
    // unknown id, so the id is checked before the range.
    const std::vector<Refusal> cases = {
        {"delete_review_task", Json::object(), "Unknown delegation tool"},
        {"start_review_task", Json{{"task", "x"}, {"model", "m"}}, unsupported},
        {"wait_review_task", Json{{"id", "x"}, {"timeout", 5}}, unsupported},
        {"review_task_status", Json::array(), unsupported},
        {"start_review_task", Json::object(), bad_task},
        {"start_review_task", Json{{"task", ""}}, bad_task},
        {"start_review_task", Json{{"task", " \n\t "}}, bad_task},
        {"start_review_task", Json{{"task", "\u3000"}}, bad_task},
        {"start_review_task", Json{{"task", "\u00a0\u2003 \u00a0"}}, bad_task},
        {"start_review_task", Json{{"task", "\u2028\u0085\u3000\n"}}, bad_task},
        {"start_review_task", Json{{"task", 5}}, bad_task},
        {"start_review_task", Json{{"task", two_byte}}, bad_task},
        {"wait_review_task", Json{{"id", "ab"}, {"timeoutMs", 0}}, unknown},
        {"review_task_status", Json{{"id", 5}}, unknown},
        {"review_task_status", Json{{"id", "ab"}}, unknown},
        {"resume_review_task", Json::object(), unknown},
        {"restart_review_task", Json{{"id", "ab"}}, unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(co_await refusal(c.name, c.arguments), c.message) << c.name;
    EXPECT_EQ(co_await call("review_task_status", Json::object()), Json::array());
    // Checked before the first valid start, while the directory must still be empty.
    EXPECT_TRUE(fs::is_empty(state_->tasks_dir));

    // 16000 two-byte characters are accepted; the waits outside the range are not.
    two_byte.resize(two_byte.size() - 2);
    Json args5 = Json{{"task", two_byte}};
    Json status = co_await call("start_review_task", args5);
    // 0 and 30001 lie just outside the accepted range of 1 to 30000. A fraction, a text and an
    // explicit null are refused with the same message, so null does not stand for a default here.
    for (Json wait : {Json(0), Json(30001), Json(1.5), Json("5"), Json(nullptr), Json(-1)}) {
      Json args6 = Json{{"id", status["id"]}, {"timeoutMs", wait}};
      EXPECT_EQ(co_await refusal("wait_review_task", args6), bad_wait);
    }
    // The turn is not held, so the run ends by itself; waiting for it keeps it from outliving this
    // coroutine.
    co_await finished(status["id"]);
  }());

  TempDir other;
  run_async([&]() -> asio::awaitable<void> {
    Json settings{{"subagents", Json{{"max", 1}}}};
    Json delegated{{"delegated", true}};
    // A max of 1 would leave room for this one task, so the refusal below can only come from the
    // delegated flag.
    co_await load(settings, delegated);
    Json args7 = Json{{"task", "x"}};
    EXPECT_EQ(co_await refusal("start_review_task", args7), Json("Delegated reviews cannot delegate further"));
  }());
}

// Held turns occupy their permits for as long as the test needs, which makes the limit exact: two
// starts fit and the third is refused.
TEST_F(DelegationToolsTest, StartsBeyondTheLimitAreRefusedAndLeaveNoRecord) {
  run_async([&]() -> asio::awaitable<void> {
    co_await load();
    turns_->hold = true;
    Json args8 = Json{{"task", "one"}};
    Json first = co_await call("start_review_task", args8);
    Json args9 = Json{{"task", "two"}};
    Json second = co_await call("start_review_task", args9);
    Json args10 = Json{{"task", "three"}};
    EXPECT_EQ(co_await refusal("start_review_task", args10),
              "The 2 concurrent delegated-task limit is reached. Wait for a task to finish.");
    // Still two records, so the refused third start left nothing behind.
    EXPECT_EQ((co_await call("review_task_status", Json::object())).size(), 2u);
    // A task whose run is active cannot launch again, even with a permit free.
    turns_->release.notify_one();
    co_await finished(first["id"]);
    std::string again;
    try {
      // Goes round the tools and launches the stored task directly, so the refusal comes from the
      // launch itself and not from a tool's argument or state checks.
      co_await launch_delegated_task(state_, second["id"], std::nullopt);
    } catch (const std::exception& e) {
      again = e.what();
    }
    EXPECT_EQ(again, Json("Delegated task is still running or saving its result"));
    Json args11 = Json{{"task", "three"}};
    Json third = co_await call("start_review_task", args11);
    EXPECT_EQ(third["state"], Json("running"));
    // The new third task is held as well as the second; the shutdown cancels their tokens, which
    // ends both waits.
    co_await shutdown_delegation_state(state_);
  }());

  TempDir other;
  run_async([&]() -> asio::awaitable<void> {
    // The new script must be in place before scripted_runner takes its pointer, otherwise the
    // runner would keep using the old one.
    turns_ = std::make_shared<ScriptedTurns>();
    turns_->hold = true;
    // No settings are passed here, so the default limit of 8 applies.
    state_ = co_await load_delegation_state(delegation_context(other.path()), scripted_runner(turns_));
    std::string message;
    Json args12 = Json{{"task", "t"}};
    // The first eight starts succeed and give "no failure"; each round overwrites the message, so
    // what remains is the ninth call's refusal.
    for (int i = 0; i < 9; ++i) message = co_await refusal("start_review_task", args12);
    EXPECT_EQ(message, Json("The 8 concurrent delegated-task limit is reached. Wait for a task to finish."));
    co_await shutdown_delegation_state(state_);
  }());
}

// One failed run of a paused task launched directly (the gate is its own test).
struct FailureCase {
  const char* name;
  Json before;  // keys set on the record first
  std::exception_ptr failure;
  std::string kind;
  // Both counters are the values expected after the run, with this failure already counted.
  std::uint64_t failures;
  std::uint64_t outputs;
  bool requires_operator;
  // Milliseconds expected between the moment of failure and nextAttemptAt.
  std::uint64_t delay;
};

// Runs every case through a real launch and compares the saved record. A launch called directly
// skips the operator gate, so records that a tool would refuse can still be run here.
TEST_F(DelegationToolsTest, FailedRunsKeepTheBookkeeping) {
  auto provider = [](ProviderErrorKind kind, std::uint64_t retry_after = 0) {
    return std::make_exception_ptr(ProviderError(kind, "it failed", retry_after));
  };
  // With a count of 2, the first failure in a row may be retried and the third needs the operator.
  const Json fixed{{"mode", "fixed"}, {"count", 2}, {"delayMs", 7000}};
  // The delay of 1 ms is not used in this mode. The wait follows the number of failures in a row:
  // 5000 ms after the first, 120000 after the fifth and 300000 after the tenth.
  const Json progressive{{"mode", "progressive"}, {"count", 20}, {"delayMs", 1}};
  // The operator is needed for three separate reasons: failures in a row beyond the retry count (2
  // before, 3 after, count 2), a third output failure even when it is the first in a row, or a
  // quota or config error at once. A provider's retry-after of 60000 ms beats the configured 5000.
  // Only an output error raises the output counter; a config error leaves it at 2. An interruption
  // that nobody asked for counts as transient, and so does a plain "network down" error.
  const std::vector<FailureCase> cases = {
      {"first transient", Json{{"retry", fixed}}, provider(ProviderErrorKind::kTransient), "transient", 1, 0, false,
       7000},
      {"third in a row", Json{{"retry", fixed}, {"consecutiveFailures", 2}}, provider(ProviderErrorKind::kTransient),
       "transient", 3, 0, true, 7000},
      {"retry-after wins", Json{{"retry", Json{{"mode", "fixed"}, {"count", 10}, {"delayMs", 5000}}}},
       provider(ProviderErrorKind::kTransient, 60000), "transient", 1, 0, false, 60000},
      {"progressive first", Json{{"retry", progressive}}, provider(ProviderErrorKind::kTransient), "transient", 1, 0,
       false, 5000},
      {"progressive fifth", Json{{"retry", progressive}, {"consecutiveFailures", 4}},
       provider(ProviderErrorKind::kTransient), "transient", 5, 0, false, 120000},
      {"progressive tenth", Json{{"retry", progressive}, {"consecutiveFailures", 9}},
       provider(ProviderErrorKind::kTransient), "transient", 10, 0, false, 300000},
      {"quota at once", Json{{"retry", fixed}}, provider(ProviderErrorKind::kQuota), "quota", 1, 0, true, 7000},
      {"third output", Json{{"retry", fixed}, {"outputFailures", 2}}, provider(ProviderErrorKind::kOutput), "output",
       1, 3, true, 7000},
      {"other kind keeps outputs", Json{{"retry", progressive}, {"outputFailures", 2}},
       provider(ProviderErrorKind::kConfig), "config", 1, 2, true, 5000},
      {"interrupted without cancel", Json{{"retry", fixed}}, provider(ProviderErrorKind::kInterrupted), "transient",
       1, 0, false, 7000},
      {"plain error classified", Json{{"retry", fixed}}, std::make_exception_ptr(Error("network down")), "transient",
       1, 0, false, 7000},
  };
  run_async([&]() -> asio::awaitable<void> {
    co_await load();
    int n = 0;
    for (const auto& c : cases) {
      // Gives each case its own id, c0, c1 and so on, so no run meets the record of an earlier
      // one.
      Json task = valid_task("c" + std::to_string(n++));
      task["diagnostic"] = "earlier";
      // A leftover report, planted so that the check below can prove a failed run removes it.
      task["report"] = sample_report();
      for (auto& [key, value] : c.before.items()) {
        // The retry policy lives inside the record's settings, while the counters are keys of the
        // record itself.
        if (key == "retry") {
          task["settings"]["retry"] = value;
        } else {
          task[key] = value;
        }
      }
      put(task);
      // Queued before the launch, because the turn takes the next failure from the front when it
      // ends.
      turns_->failures.push_back(c.failure);
      // The two clock readings bracket the failure, whose exact time is unknown. With before at
      // 1000, after at 1020 and a delay of 7000, nextAttemptAt must lie between 8000 and 8020.
      const std::uint64_t before = static_cast<std::uint64_t>(now_ms());
      co_await launch_delegated_task(state_, task["id"], std::nullopt);
      co_await finished(task["id"]);
      const std::uint64_t after = static_cast<std::uint64_t>(now_ms());
      Json saved = file(task["id"]);
      EXPECT_EQ(saved["state"], Json("paused")) << c.name;
      EXPECT_FALSE(saved.contains("report")) << c.name;
      EXPECT_EQ(saved["errorKind"], c.kind) << c.name;
      EXPECT_EQ(saved["consecutiveFailures"], c.failures) << c.name;
      EXPECT_EQ(saved["outputFailures"], c.outputs) << c.name;
      EXPECT_EQ(saved["requiresOperator"], c.requires_operator) << c.name;
      const std::uint64_t next = saved["nextAttemptAt"];
      EXPECT_GE(next, before + c.delay) << c.name;
      EXPECT_LE(next, after + c.delay) << c.name;
      // Memory and file must hold the same record once the run has finished.
      EXPECT_EQ(state_->tasks[task["id"]], saved) << c.name;
    }

    // A success resets the counters and keeps the diagnostic.
    Json task = valid_task("d0");
    task["consecutiveFailures"] = 4;
    task["outputFailures"] = 2;
    // The direct launch runs despite this flag, and the success must clear it.
    task["requiresOperator"] = true;
    task["diagnostic"] = "earlier";
    task["errorKind"] = "output";
    task["nextAttemptAt"] = 5;
    put(task);
    co_await launch_delegated_task(state_, "d0", std::nullopt);
    co_await finished("d0");
    Json saved = file("d0");
    EXPECT_EQ(saved["state"], Json("completed"));
    EXPECT_EQ(saved["consecutiveFailures"], 0);
    EXPECT_EQ(saved["outputFailures"], 0);
    EXPECT_EQ(saved["requiresOperator"], false);
    EXPECT_EQ(saved["diagnostic"], Json("earlier"));
    // Both keys must be gone, not merely null, since they describe a failure that no longer
    // applies.
    EXPECT_FALSE(saved.contains("errorKind") || saved.contains("nextAttemptAt"));
  }());
}

// Drives the two sinks from inside the turn and then lets the turn fail, to show which updates
// reach the record early and how they change the failure count.
TEST_F(DelegationToolsTest, SessionAndProgressAreSavedWhileTheTurnRuns) {
  run_async([&]() -> asio::awaitable<void> {
    co_await load();
    Json seen_during;
    turns_->during = [&](DelegatedRecordSink& session, DelegatedRecordSink& progress) -> asio::awaitable<void> {
      co_await session(Json("sess-1"));
      Json collab{{"type", "collab_tool_call"}};
      Json reasoning{{"type", "reasoning"}};
      co_await progress(collab);
      // A progress value that is not an object is ignored: the turn goes on and the counter stays
      // as it was.
      co_await progress(Json("not an object"));
      // Snapshot between the progress calls. The session is already stored, while the count is
      // still 3, so neither the collab item nor the text counted as progress. The reasoning item
      // that follows is the one that resets it.
      seen_during = state_->tasks["e0"];
      co_await progress(reasoning);
    };
    Json task = valid_task("e0");
    task["consecutiveFailures"] = 3;
    task["outputFailures"] = 1;
    put(task);
    // Thrown after during has returned, so the count goes from 3 to 0 by progress and then to 1 by
    // this failure.
    turns_->failures.push_back(std::make_exception_ptr(Error("later failure")));
    co_await launch_delegated_task(state_, "e0", std::nullopt);
    co_await finished("e0");
    EXPECT_EQ(seen_during["session"], Json("sess-1"));
    EXPECT_EQ(seen_during["consecutiveFailures"], 3);
    Json saved = file("e0");
    EXPECT_EQ(saved["session"], Json("sess-1"));
    EXPECT_EQ(saved["consecutiveFailures"], 1);  // progress reset it before the failure
    // Progress resets only the failures in a row; the output failures keep their count.
    EXPECT_EQ(saved["outputFailures"], 1);

    // A session that is not text ends the turn.
    turns_->during = [](DelegatedRecordSink& session, DelegatedRecordSink&) -> asio::awaitable<void> {
      // The sink rejects the number by throwing inside the turn. The run then ends as a failure
      // whose text is kept in the record's diagnostic.
      co_await session(Json(42));
    };
    put(valid_task("e1"));
    co_await launch_delegated_task(state_, "e1", std::nullopt);
    co_await finished("e1");
    EXPECT_EQ(file("e1")["diagnostic"], Json("Invalid delegated session"));
  }());
}

// Stores one paused record for each reason to refuse, checks the exact messages, and then takes
// the two ways on: resume with a session, restart without one.
TEST_F(DelegationToolsTest, TheGateResumeAndRestart) {
  run_async([&]() -> asio::awaitable<void> {
    co_await load();
    const std::string gate = "Delegated task requires operator action; automatic attempts are exhausted or unavailable.";
    // Builds a paused record that could resume; extra then overrides single keys, for example an
    // empty session to make it unusable for resuming.
    auto paused = [](const std::string& id, Json extra) {
      Json task = valid_task(id);
      task["session"] = "sess";
      task["errorKind"] = "transient";
      for (auto& [key, value] : extra.items()) task[key] = value;
      return task;
    };
    // One minute ahead, far enough that f3 is still delayed when its turn to be refused comes.
    const std::uint64_t soon = static_cast<std::uint64_t>(now_ms()) + 60000;
    // The retry time of 1 has long passed, so only the operator flag can stop this task.
    put(paused("f0", Json{{"requiresOperator", true}, {"nextAttemptAt", 1}}));
    // One failure more than f2. The pair marks the boundary: 11 in a row are refused, while 10 may
    // still resume.
    put(paused("f1", Json{{"consecutiveFailures", 11}}));
    put(paused("f2", Json{{"consecutiveFailures", 10}}));
    put(paused("f3", Json{{"nextAttemptAt", soon}}));
    put(paused("f4", Json{{"session", ""}}));
    put(valid_task("f5", "completed"));

    Json args13 = Json{{"id", "f0"}};
    EXPECT_EQ(co_await refusal("resume_review_task", args13), gate);
    EXPECT_TRUE(file("f0").contains("updatedAt"));
    Json args14 = Json{{"id", "f1"}};
    EXPECT_EQ(co_await refusal("resume_review_task", args14), gate);
    // The record was stored without this flag; the gate set and saved it when it found the
    // attempts used up.
    EXPECT_EQ(file("f1")["requiresOperator"], true);
    Json args15 = Json{{"id", "f3"}};
    EXPECT_EQ(co_await refusal("resume_review_task", args15),
              "Delegated task retry is delayed until " + std::to_string(soon) + ".");
    Json args16 = Json{{"id", "f4"}};
    EXPECT_EQ(co_await refusal("resume_review_task", args16),
              "No usable saved session; use restart_review_task");
    Json args17 = Json{{"id", "f2"}};
    // f2 still has its session, so it has to resume. The refusal must leave it paused, because the
    // same task is resumed below.
    EXPECT_EQ(co_await refusal("restart_review_task", args17),
              "Only a paused delegated task without a saved session can restart");
    Json args18 = Json{{"id", "f5"}};
    EXPECT_EQ(co_await refusal("resume_review_task", args18),
              "Only a paused delegated task can resume or restart");

    Json args19 = Json{{"id", "f2"}};
    Json resumed = co_await call("resume_review_task", args19);
    EXPECT_EQ(resumed["state"], Json("running"));
    co_await finished("f2");
    // The resumed turn is given the saved session, where a fresh start passes null.
    EXPECT_EQ(turns_->jobs.back()["session"], Json("sess"));
    EXPECT_EQ(file("f2")["state"], Json("completed"));

    // Restart: a replacement with the old counters; the old task is superseded.
    // Its turn is held: a success would reset the counters before they are read.
    turns_->hold = true;
    put(paused("f6", Json{{"session", ""}, {"consecutiveFailures", 2}, {"outputFailures", 1}}));
    Json args20 = Json{{"id", "f6"}};
    // Restart answers with the status of the new task, not of f6.
    Json replacement = co_await call("restart_review_task", args20);
    const std::string id = replacement["id"];
    EXPECT_NE(id, Json("f6"));
    Json record = file(id);
    EXPECT_EQ(record["replaces"], Json("f6"));
    // The counters move to the replacement, so restarting does not win back attempts that were
    // already used.
    EXPECT_EQ(record["consecutiveFailures"], 2);
    EXPECT_EQ(record["outputFailures"], 1);
    EXPECT_EQ(record["task"], Json("Check the parser"));
    EXPECT_EQ(file("f6")["state"], Json("superseded"));
    // The link goes both ways: the new record names the task it replaces and the old one names its
    // replacement.
    EXPECT_EQ(file("f6")["replacement"], id);
    turns_->release.notify_one();
    co_await finished(id);
    Json args21 = Json{{"id", "f6"}};
    Json old = co_await call("review_task_status", args21);
    EXPECT_EQ(old["replacement"], id);

    // A refused gate makes no replacement.
    put(paused("f7", Json{{"session", ""}, {"requiresOperator", true}}));
    // An unchanged count shows that the gate is passed before a replacement record is made.
    const std::size_t before = state_->tasks.size();
    Json args22 = Json{{"id", "f7"}};
    EXPECT_EQ(co_await refusal("restart_review_task", args22), gate);
    EXPECT_EQ(state_->tasks.size(), before);
  }());
}

// A shutdown during a held turn must leave a paused record that can be taken up later, return the
// permit and refuse new work, while status calls go on working.
TEST_F(DelegationToolsTest, ShutdownInterruptsRunsAndRefusesLaunches) {
  run_async([&]() -> asio::awaitable<void> {
    co_await load();
    turns_->hold = true;
    Json args23 = Json{{"task", "one"}};
    Json first = co_await call("start_review_task", args23);
    co_await shutdown_delegation_state(state_);
    // Read without waiting for the run, so the shutdown may only return once the interrupted
    // outcome is saved.
    Json saved = file(first["id"]);
    EXPECT_EQ(saved["state"], Json("paused"));
    EXPECT_EQ(saved["errorKind"], Json("interrupted"));
    // An interruption by shutdown is not a failed attempt and adds no count, unlike the
    // interruption without a cancel in the bookkeeping test.
    EXPECT_FALSE(saved.contains("consecutiveFailures"));
    Json args24 = Json{{"task", "two"}};
    EXPECT_EQ(co_await refusal("start_review_task", args24), Json("Review is stopping"));
    // Both permits are free again, so the refusal above came from the stopping state and not from
    // the limit.
    EXPECT_EQ(state_->slots.available(), 2u);
    Json args25 = Json{{"id", first["id"]}};
    Json status = co_await call("review_task_status", args25);
    EXPECT_EQ(status["error"], Json("Delegated review interrupted. Resume its saved session when available."));
    // The turn was stopped before it saved a session, so restart is the way on.
    EXPECT_EQ(status["canRestart"], true);
  }());
}

// Checks the wording and flags of the status view from stored records alone, without running a
// turn.
TEST_F(DelegationToolsTest, StatusViewSentences) {
  auto with = [](Json extra) {
    Json task = valid_task("a1");
    for (auto& [key, value] : extra.items()) task[key] = value;
    return task;
  };
  // Only the keys listed in expected are compared. An empty session counts as none and switches
  // the advice from resume to restart. Where the operator is required, both flags are false even
  // though a session exists. A record with an error but no errorKind is shown as transient.
  const struct {
    const char* name;
    Json task;
    Json expected;  // the keys checked
  } cases[] = {
      {"resumable", with(Json{{"errorKind", "transient"}, {"session", "s"}, {"nextAttemptAt", 9}}),
       Json{{"canResume", true}, {"canRestart", false}, {"nextAttemptAt", 9}, {"errorKind", "transient"},
            {"error", "Delegated review failed. Resume its saved session after nextAttemptAt."}}},
      {"no session", with(Json{{"errorKind", "transient"}, {"session", ""}}),
       Json{{"canResume", false}, {"canRestart", true},
            {"error", "Delegated review failed before saving a session. Use restart_review_task after nextAttemptAt."}}},
      {"operator", with(Json{{"errorKind", "output"}, {"requiresOperator", true}, {"session", "s"}}),
       Json{{"requiresOperator", true}, {"canResume", false}, {"canRestart", false},
            {"error", "Delegated review paused. Operator action is required before further attempts."}}},
      {"output", with(Json{{"errorKind", "output"}, {"session", "s"}}),
       Json{{"error", "Delegated review returned an invalid final report. Resume to correct it after nextAttemptAt."}}},
      {"error only", with(Json{{"error", "raw text"}, {"diagnostic", "hidden"}}),
       Json{{"errorKind", "transient"},
            {"error", "Delegated review failed before saving a session. Use restart_review_task after nextAttemptAt."}}},
      {"no model", with(Json{{"settings", Json{{"effort", "e"}}}}), Json{{"model", nullptr}, {"effort", "e"}}},
  };
  run_async([&]() -> asio::awaitable<void> {
    co_await load();
    for (const auto& c : cases) {
      put(c.task);
      Json status = delegated_task_status_view(*state_, "a1");
      for (auto& [key, value] : c.expected.items()) EXPECT_EQ(status[key], value) << c.name << " " << key;
      // Searches the whole serialized view, so the stored diagnostic or raw error text is caught
      // under whatever key it might appear.
      EXPECT_EQ(status.dump().find("hidden"), std::string::npos);
      EXPECT_EQ(status.dump().find("raw text"), std::string::npos);
    }
    // The record is still that of the last case, which has neither errorKind nor error, so the
    // view must leave both keys out.
    Json plain = delegated_task_status_view(*state_, "a1");
    EXPECT_FALSE(plain.contains("errorKind") || plain.contains("error"));

    // An active task hides what its record still holds from an earlier failure.
    put(with(Json{{"errorKind", "transient"}, {"report", sample_report()}, {"nextAttemptAt", 3},
                  {"requiresOperator", true}, {"replacement", "b2"}}));
    {
      std::lock_guard lock(state_->lock);
      // Marks a1 as active without a turn behind it. The view needs only the entry; nothing here
      // waits on its receiver.
      state_->active_runs.emplace("a1", DelegatedRunHandle{CancellationToken(), CompletionSender().receiver()});
    }
    // Compared as a whole, so a leftover report, errorKind or nextAttemptAt would fail it. The
    // stored operator flag is true but shown as false; only the replacement survives from the
    // record.
    EXPECT_EQ(delegated_task_status_view(*state_, Json("a1")), (Json{{"id", "a1"},
                                                                {"state", "running"},
                                                                {"task", "Check the parser"},
                                                                {"model", "m1"},
                                                                {"effort", "high"},
                                                                {"requiresOperator", false},
                                                                {"canResume", false},
                                                                {"canRestart", false},
                                                                {"replacement", "b2"}}));
    {
      std::lock_guard lock(state_->lock);
      // Removes the made-up entry, since no run exists that would ever complete it.
      state_->active_runs.clear();
    }
  }());
}

}  // namespace
}  // namespace tarv::test
