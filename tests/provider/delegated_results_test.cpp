// The check of delegated tasks before a report is accepted.
#include "provider/delegated_results.hpp"
#include "provider_test_support.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;

class DelegatedResultsTest : public ::testing::Test {
 protected:
  // The file name is given apart from the id inside, so that a test can make the two disagree.
  void task(const std::string& name, const Json& value) {
    fs::create_directories(dir.path() / "tasks");
    write_file(dir.path() / "tasks" / name, value.dump());
  }
  void check() { check_delegated_tasks_complete(dir.path()); }
  TempDir dir;
};

const std::string kIncomplete =
    "Delegated inspection is incomplete. Resume or explicitly restart paused tasks and consolidate their complete "
    "results before returning the final review.";
const std::string kOperator = "A delegated inspection needs operator action before this review can finish.";

// The chain aa to bb to cc ends in a completed task, which settles the two superseded ones. The
// other entries must be passed over by name: their content is a bare JSON string with no id or
// state, so reading one as a task could not succeed.
TEST_F(DelegatedResultsTest, AcceptsFinishedChainsAndIgnoresOtherFiles) {
  check();  // no tasks directory
  task("aa.json", {{"id", "aa"}, {"state", "superseded"}, {"replacement", "bb"}});
  task("bb.json", {{"id", "bb"}, {"state", "superseded"}, {"replacement", "cc"}});
  task("cc.json", {{"id", "cc"}, {"state", "completed"}});
  task("AA.json", "not a task");
  task("aa.tmp", "not a task");
  task("notes.json", "not a task");
  fs::create_directories(dir.path() / "tasks" / "dd");
  check();
}

TEST_F(DelegatedResultsTest, Refusals) {
  // An operator error counts even on a superseded task whose replacement completed, as in the
  // "auth" row. Of two such tasks the kind of a1 is reported, not that of a2. The "transient" row
  // shows that requiresOperator alone is not enough: it ends as merely incomplete. Chains that
  // loop (aa to bb to aa), lead to a missing file or name no replacement must end in a refusal,
  // not in an endless walk.
  struct Case {
    std::vector<std::pair<std::string, Json>> files;
    const char* kind;  // nullptr: a plain error
    std::string message;
  } cases[] = {
      {{{"aa.json", {{"id", "ab"}, {"state", "completed"}}}}, "output", "Invalid saved delegated task identity"},
      {{{"aa.json", {{"id", 5}}}}, nullptr, "Invalid saved delegated task"},
      {{{"aa.json", {{"id", "aa"}, {"state", "paused"}, {"requiresOperator", true}, {"errorKind", "quota"}}}},
       "quota", kOperator},
      {{{"aa.json", {{"id", "aa"}, {"state", "paused"}, {"requiresOperator", true}, {"errorKind", "transient"}}}},
       "output", kIncomplete},
      {{{"aa.json", {{"id", "aa"}, {"state", "superseded"}, {"replacement", "bb"}, {"requiresOperator", true},
                     {"errorKind", "auth"}}},
        {"bb.json", {{"id", "bb"}, {"state", "completed"}}}},
       "auth", kOperator},
      {{{"a1.json", {{"id", "a1"}, {"state", "paused"}, {"requiresOperator", true}, {"errorKind", "config"}}},
        {"a2.json", {{"id", "a2"}, {"state", "paused"}, {"requiresOperator", true}, {"errorKind", "auth"}}}},
       "config", kOperator},
      {{{"aa.json", {{"id", "aa"}, {"state", "superseded"}, {"replacement", "bb"}}},
        {"bb.json", {{"id", "bb"}, {"state", "superseded"}, {"replacement", "aa"}}}},
       "output", kIncomplete},
      {{{"aa.json", {{"id", "aa"}, {"state", "superseded"}, {"replacement", "bb"}}}}, "output", kIncomplete},
      {{{"aa.json", {{"id", "aa"}, {"state", "superseded"}}}}, "output", kIncomplete},
      {{{"aa.json", {{"id", "aa"}, {"state", "running"}}}}, "output", kIncomplete},
  };
  for (const Case& c : cases) {
    // Task files left from the previous row would be checked along with the new ones.
    fs::remove_all(dir.path() / "tasks");
    for (const auto& [name, value] : c.files) task(name, value);
    SCOPED_TRACE(c.message);
    if (c.kind) {
      expect_provider_error([&] { check(); }, c.kind, c.message);
    } else {
      expect_plain_error([&] { check(); }, c.message);
    }
  }
  fs::remove_all(dir.path() / "tasks");
  fs::create_directories(dir.path() / "tasks");
  // Written directly, because task() dumps a Json value and so cannot produce broken text.
  write_file(dir.path() / "tasks" / "aa.json", "{");
  expect_plain_error([&] { check(); }, "Invalid JSON in " + (dir.path() / "tasks" / "aa.json").string());
}

}  // namespace
}  // namespace tarv::test
