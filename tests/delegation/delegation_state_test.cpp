// Start-up of the delegation state: the context checks, the tasks directory,
// which files load, and the repairs a new server makes to saved records.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "async_support.hpp"
#include "delegation/delegation_state.hpp"
#include "delegation/task_file.hpp"
#include "delegation_support.hpp"
#include "test_support.hpp"
#include "util/error.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;

// Runs the loading coroutine to its end, so a refused context surfaces here as an exception. The
// scripted turns are only a placeholder, because these tests start no task.
DelegationStatePtr load(Json context) {
  return run_async(load_delegation_state(std::move(context), scripted_runner(std::make_shared<ScriptedTurns>())));
}

// The "job1" part must match the job id that delegation_context writes, or planted files would not
// be found.
fs::path tasks_dir(const TempDir& dir) { return dir.path() / "reviews" / "job1" / "tasks"; }

// The file name is given apart from the task, so a test can plant a record whose id disagrees with
// its name.
void put_task(const TempDir& dir, const std::string& name, const Json& task) {
  fs::create_directories(tasks_dir(dir));
  write_file(tasks_dir(dir) / name, compact_json(task));
}

// Each context passes the checks of the cases before it and fails the next one: root, then the
// id's presence and type, then its form, then the limit. A numeric id such as 42 counts as
// missing, while an empty string counts as invalid.
TEST(DelegationStartUp, RefusesContextsInTheirOrder) {
  TempDir dir;
  auto with_job = [&](Json job) { return Json{{"root", dir.path().string()}, {"job", std::move(job)}}; };
  const struct {
    Json context;
    const char* message;
  } cases[] = {
      {Json::object(), "Missing delegation root"},
      {Json{{"root", 7}}, "Missing delegation root"},
      {Json{{"root", "x"}}, "Missing review ID"},
      {with_job(Json{{"id", 42}}), "Missing review ID"},
      {with_job(Json{{"id", "abc/def"}}), "Invalid review ID"},
      {with_job(Json{{"id", ""}}), "Invalid review ID"},
      {with_job(Json{{"id", "job1"}, {"settings", Json{{"subagents", Json{{"max", 2305843009213693952ull}}}}}}),
       "Invalid delegated-task concurrency limit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_message_of([&] { load(c.context); }), c.message) << c.context.dump();
  }
  // The directory exists by the time the limit is checked; missing parents are private too.
  struct stat info {};
  // The last refused case got far enough to create these directories. The mask drops the file type
  // bits, leaving the permissions: 0700 gives access to the owner alone.
  for (const fs::path& made : {tasks_dir(dir), tasks_dir(dir).parent_path(), dir.path() / "reviews"}) {
    ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
  }
  // Capitals, digits, a hyphen and an underscore are accepted in an id, and absent settings give 8
  // slots.
  auto state = load(with_job(Json{{"id", "Job-42_a"}}));
  EXPECT_EQ(state->slots.available(), 8u);
  // A fraction or a string is neither rounded nor parsed nor refused: both fall back to 8.
  for (Json max : {Json(3.5), Json("4")}) {
    EXPECT_EQ(load(with_job(Json{{"id", "j"}, {"settings", Json{{"subagents", Json{{"max", max}}}}}}))
                  ->slots.available(),
              8u);
  }
}

TEST(DelegationStartUp, LoadsOnlyTaskFilesAndRefusesBadOnes) {
  TempDir dir;
  put_task(dir, "0a1b.json", valid_task("0a1b"));
  // These names have a wrong extension, capitals, an empty stem or a temporary suffix. Their
  // content is no JSON, so loading one would fail the start-up instead of passing unnoticed.
  for (const char* other : {"notes.txt", "ABC.json", ".json", "0a1b.json.tmp", "0a1b.4f00.tmp"}) {
    write_file(tasks_dir(dir) / other, "not a task");
  }
  fs::create_directory(tasks_dir(dir) / "0a1b");  // the task's own run directory
  auto state = load(delegation_context(dir.path()));
  ASSERT_EQ(state->tasks.size(), 1u);
  EXPECT_EQ(state->tasks.begin()->first, "0a1b");
  EXPECT_EQ(read_file(tasks_dir(dir) / "0a1b.json"), compact_json(valid_task("0a1b")));  // not rewritten

  // Both records are well-formed JSON: the first has an id that differs from its file name, the
  // second an unknown state.
  for (Json bad : {valid_task("0a1c"), valid_task("0a1b", "done")}) {
    put_task(dir, "0a1b.json", bad);
    EXPECT_EQ(error_message_of([&] { load(delegation_context(dir.path())); }),
              "Invalid saved delegated task: 0a1b.json");
    // A refused record must stay on disk byte for byte.
    EXPECT_EQ(read_file(tasks_dir(dir) / "0a1b.json"), compact_json(bad));
  }
  write_file(tasks_dir(dir) / "0a1b.json", "{\"task\":\"SECRET\" x");  // never quoted back
  // Counting from 1, the string "SECRET" with its quotes fills columns 9 to 16 and the space 17,
  // so the stray x is at 18.
  EXPECT_EQ(error_message_of([&] { load(delegation_context(dir.path())); }), "Invalid JSON at line 1, column 18");
}

TEST(DelegationStartUp, RepairsInterruptedRunsAndAppliesAnOperatorResume) {
  TempDir dir;
  // Saved at epoch 1, the same as the context below, so only the interrupted run is repaired and
  // the failure counters survive.
  Json running = valid_task("01", "running");
  running["consecutiveFailures"] = 2;
  running["requiresOperator"] = true;
  running["nextAttemptAt"] = 99;
  running["operatorResumeEpoch"] = 1;
  put_task(dir, "01.json", running);

  // Saved at epoch 0, so the context's epoch 1 counts as an operator resume and clears what
  // blocked the task.
  Json spent = valid_task("02");
  spent["requiresOperator"] = true;
  spent["consecutiveFailures"] = 11;
  spent["outputFailures"] = 3;
  spent["nextAttemptAt"] = 99;
  put_task(dir, "02.json", spent);

  // Already on m2 with high effort, so the resume changes no setting and must add no history
  // entry.
  Json same_model = valid_task("03");
  same_model["settings"]["model"] = "m2";
  put_task(dir, "03.json", same_model);

  // A finished task takes the new epoch but keeps its report and its old model m1.
  Json completed = valid_task("04", "completed");
  completed["report"] = sample_report();
  put_task(dir, "04.json", completed);

  Json context = delegation_context(dir.path(), Json{{"model", "m2"}, {"effort", "high"},
                                                     {"subagents", Json{{"mode", "inherit"}, {"max", 2}}}});
  context["job"]["resumeEpoch"] = 1;
  // The returned state is dropped; the checks read the files, which shows that the repairs were
  // saved.
  load(context);

  Json repaired = Json::parse(read_file(tasks_dir(dir) / "01.json"));
  EXPECT_EQ(repaired["state"], "paused");
  EXPECT_EQ(repaired["errorKind"], "interrupted");
  EXPECT_TRUE(repaired.contains("updatedAt"));
  EXPECT_EQ(repaired["consecutiveFailures"], 2);  // same epoch: nothing else changes
  EXPECT_EQ(repaired["requiresOperator"], true);
  EXPECT_EQ(repaired["nextAttemptAt"], 99);

  Json reset = Json::parse(read_file(tasks_dir(dir) / "02.json"));
  EXPECT_EQ(reset["operatorResumeEpoch"], 1);
  EXPECT_EQ(reset["requiresOperator"], false);
  EXPECT_EQ(reset["consecutiveFailures"], 0);
  EXPECT_EQ(reset["outputFailures"], 0);
  EXPECT_FALSE(reset.contains("nextAttemptAt"));
  EXPECT_EQ(reset["settings"]["model"], "m2");
  ASSERT_EQ(reset["settingsHistory"].size(), 1u);
  const Json& entry = reset["settingsHistory"][0];
  EXPECT_EQ(entry["resumeEpoch"], 1);
  // Only model and effort are recorded. With mode "inherit" the new pair comes from the job's own
  // settings, so m1 becomes m2 and high stays.
  EXPECT_EQ(entry["previous"], (Json{{"model", "m1"}, {"effort", "high"}}));
  EXPECT_EQ(entry["next"], (Json{{"model", "m2"}, {"effort", "high"}}));

  EXPECT_FALSE(Json::parse(read_file(tasks_dir(dir) / "03.json")).contains("settingsHistory"));

  Json final_state = Json::parse(read_file(tasks_dir(dir) / "04.json"));
  // The update time varies between runs, so it is removed before the whole record is compared.
  json_remove_member(final_state, "updatedAt");
  completed["operatorResumeEpoch"] = 1;
  EXPECT_TRUE(json_equal(final_state, completed)) << final_state.dump();
}

TEST(DelegationStartUp, ResolvesTheSubagentModel) {
  const Json base{{"model", "a"}, {"effort", "b"}};
  auto with_subagents = [&](Json subagents) {
    Json settings = base;
    settings["subagents"] = std::move(subagents);
    return settings;
  };
  // A configured model does not borrow the job's effort: "b" is left out and effort is null. With
  // "inherit" the subagent's own "c" is ignored, and null settings give two nulls instead of an
  // error.
  EXPECT_EQ(resolve_subagent_model(with_subagents(Json{{"mode", "configured"}, {"model", "c"}})),
            (Json{{"model", "c"}, {"effort", nullptr}}));
  EXPECT_EQ(resolve_subagent_model(with_subagents(Json{{"mode", "inherit"}, {"model", "c"}})), base);
  EXPECT_EQ(resolve_subagent_model(Json()), (Json{{"model", nullptr}, {"effort", nullptr}}));
}

}  // namespace
}  // namespace tarv::test
