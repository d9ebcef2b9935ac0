// Task files: the atomic compact save and the shape checks of a saved record.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "async_support.hpp"
#include "delegation/task_file.hpp"
#include "delegation_support.hpp"
#include "test_support.hpp"
#include "util/error.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;

// Lists every entry of the directory, so a temporary file left behind shows up. Sorted because
// directory iteration has no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Saves twice to one path, to cover both creating the file and replacing an existing one.
TEST(TaskFile, SavesCompactPrivateFilesAndReplacesThemWhole) {
  TempDir dir;
  const fs::path path = dir.path() / "0a1b.json";
  Json first = valid_task("0a1b");
  Json second = valid_task("0a1b", "completed");
  second["report"] = sample_report();
  // With a mask of 0 the process takes no permission bits away, so the 0600 checked below must
  // come from the save itself. The old mask is put back right after the saves.
  mode_t old_mask = ::umask(0);
  run_async(save_delegated_task(path, first));
  run_async(save_delegated_task(path, second));
  ::umask(old_mask);

  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"0a1b.json"});
  const std::string bytes = read_file(path);
  // Equal to the second record byte for byte, so nothing of the first remains.
  EXPECT_EQ(bytes, compact_json(second));
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(TaskFile, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  const fs::path path = dir.path() / "0a1b.json";
  // Occupies the target with a directory, which makes the final rename fail after the temporary
  // file has been written.
  fs::create_directory(path);
  fs::create_directory(path / "inside");  // a non-empty directory cannot be replaced by a file
  std::string message = error_message_of([&] { run_async(save_delegated_task(path, valid_task("0a1b"))); });
  EXPECT_EQ(message, "Is a directory");
  // Only the blocking directory is left, so the failed save removed its temporary file. The
  // listing is one level deep and does not show the nested directory.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"0a1b.json"});
}

TEST(TaskFile, ValidatesTheShapeOfASavedRecord) {
  // Applies one change to a valid record, so a rejected case can only be due to that change.
  auto with = [](auto change) {
    Json task = valid_task("0a1b");
    change(task);
    return task;
  };
  // Wraps one valid finding in a report and replaces a single key of it.
  auto finding = [](const char* key, Json value) {
    Json f{{"id", "f"}, {"title", "t"}, {"body", "b"}, {"path", "a.c"}, {"line", 3}, {"severity", "low"}};
    f[key] = std::move(value);
    return Json{{"summary", "s"}, {"findings", Json::array({f})}};
  };
  // A model may be null but not missing, whereas a null session or report is refused. The line of
  // a finding must be a number but is not range-checked: 0 and 2.5 pass, the text "3" does not.
  // Ids of 64 lowercase digits pass and uppercase ones fail.
  const struct {
    const char* name;
    Json task;
    bool valid;
  } cases[] = {
      {"minimal", valid_task("0a1b"), true},
      {"long lowercase id", valid_task(std::string(64, 'f')), true},
      {"uppercase id", valid_task("0A1B"), false},
      {"unknown state", with([](Json& t) { t["state"] = "done"; }), false},
      {"configured subagents", with([](Json& t) { t["settings"]["subagents"]["mode"] = "configured"; }), false},
      {"other retry mode", with([](Json& t) { t["settings"]["retry"]["mode"] = "linear"; }), false},
      {"without model", with([](Json& t) { json_remove_member(t["settings"], "model"); }), false},
      {"model null", with([](Json& t) { t["settings"]["model"] = nullptr; }), true},
      {"codex not text", with([](Json& t) { t["settings"]["codex"] = 1; }), false},
      {"session null", with([](Json& t) { t["session"] = nullptr; }), false},
      {"requiresOperator text", with([](Json& t) { t["requiresOperator"] = "true"; }), false},
      {"report null", with([](Json& t) { t["report"] = nullptr; }), false},
      {"counter text", with([](Json& t) { t["consecutiveFailures"] = "1"; }), false},
      {"report line zero", with([&](Json& t) { t["report"] = finding("line", 0); }), true},
      {"report line fraction", with([&](Json& t) { t["report"] = finding("line", 2.5); }), true},
      {"report line text", with([&](Json& t) { t["report"] = finding("line", "3"); }), false},
      {"report severity", with([&](Json& t) { t["report"] = finding("severity", "minor"); }), false},
      {"history entry",
       with([](Json& t) {
         // A full history entry; a null model is accepted here too.
         t["settingsHistory"] = Json::array({Json{{"resumeEpoch", 1},
                                                  {"changedAt", "x"},
                                                  {"previous", Json{{"model", nullptr}, {"effort", "e"}}},
                                                  {"next", Json{{"model", "m"}, {"effort", "e"}}}}});
       }),
       true},
      {"history without changedAt",
       with([](Json& t) {
         // The same shape without changedAt, which is required.
         t["settingsHistory"] = Json::array({Json{{"resumeEpoch", 1},
                                                  {"previous", Json{{"model", "m"}, {"effort", "e"}}},
                                                  {"next", Json{{"model", "m"}, {"effort", "e"}}}}});
       }),
       false},
      {"history next without effort",
       with([](Json& t) {
         // Both sides of a change need model and effort; here next has only the model.
         t["settingsHistory"] = Json::array({Json{{"resumeEpoch", 1},
                                                  {"changedAt", "x"},
                                                  {"previous", Json{{"model", "m"}, {"effort", "e"}}},
                                                  {"next", Json{{"model", "m"}}}}});
       }),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_saved_delegated_task(c.task), c.valid) << c.name;
}

}  // namespace
}  // namespace tarv::test
