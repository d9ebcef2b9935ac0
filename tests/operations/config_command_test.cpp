// `config` and `config KEY VALUE` on config.json.
#include <sys/stat.h>

#include "operator_host.hpp"

namespace tarv::test {
namespace {

using Args = std::vector<std::string>;

// Lists the keys in iteration order, so comparing two results checks their sequence as well as
// which keys are there.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class ConfigCommand : public OperatorHost {
 protected:
  void SetUp() override {
    // The app object adds two secrets, pem and webhookSecret, to the admin and worker tokens that
    // the configuration already has.
    configure("service", Json{{"app", Json{{"id", 1}, {"slug", "tarv-app"}, {"pem", "-----BEGIN-----"}, {"webhookSecret", "hook"}}}});
  }
};

TEST_F(ConfigCommand, ShowsTheConfigurationWithSecretsHidden) {
  const TarvRun run = tarv({"--format", "json", "config"});
  EXPECT_EQ(run.status, 0) << run.err;
  const Json shown = Json::parse(run.out);
  EXPECT_EQ(shown["adminToken"], "[hidden]");
  EXPECT_EQ(shown["worker"]["token"], "[hidden]");
  EXPECT_EQ(shown["app"]["pem"], "[hidden]");
  EXPECT_EQ(shown["app"]["webhookSecret"], "[hidden]");
  // Hiding replaces values and drops no top-level key, so the output still shows which settings
  // exist.
  EXPECT_EQ(keys_of(shown), keys_of(config_file()));
  const TarvRun text = tarv({"config"});
  EXPECT_EQ(text.status, 0);
  // The text layout is not fixed here. Searching for each real secret value proves that none is
  // printed, wherever it might have appeared.
  for (const std::string& secret : {kAdminToken, config_file()["worker"]["token"].get<std::string>(),
                                   std::string("-----BEGIN-----"), std::string("hook")}) {
    EXPECT_EQ(text.out.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ConfigCommand, SavesOneSettingInPlace) {
  const std::vector<std::string> order = keys_of(config_file());
  const std::vector<std::string> worker_order = keys_of(config_file()["worker"]);
  // Writing "2.0" shows the difference between the two outputs: the command echoes the value as
  // 2.0, while the file stores the integer 2.
  TarvRun run = tarv({"--format", "json", "config", "worker.concurrency", "2.0"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\n  \"key\": \"worker.concurrency\",\n  \"value\": 2.0\n}\n");
  Json saved = config_file();
  // Compared as text, because 2 and 2.0 are equal as JSON numbers and a plain comparison would
  // accept either form.
  EXPECT_EQ(saved["worker"]["concurrency"].dump(), "2");
  EXPECT_EQ(keys_of(saved), order);
  EXPECT_EQ(keys_of(saved["worker"]), worker_order);
  struct stat info {};
  ASSERT_EQ(stat((home / "config.json").c_str(), &info), 0);
  // The mask leaves just the permission bits: the file holds tokens, so only its owner may read or
  // write it, also after a save.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A plain model name becomes a string, "null" clears it; a service-only host
  // asks no provider.
  run = tarv({"config", "worker.model", "gpt large"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Saved worker.model.\nRun tarv service-restart to apply it.\n");
  EXPECT_EQ(config_file()["worker"]["model"], "gpt large");
  EXPECT_EQ(tarv({"config", "worker.model", "null"}).status, 0);
  // The word null is stored as JSON null, not as a string of four letters.
  EXPECT_EQ(config_file()["worker"]["model"], nullptr);

  EXPECT_EQ(tarv({"config", "retentionDays", "30"}).status, 0);
  EXPECT_EQ(config_file()["retentionDays"], 30);
  // Order is checked again after several saves, now including a key at the top level.
  EXPECT_EQ(keys_of(config_file()), order);
}

// Each case must fail with status 1, print nothing on standard output and leave config.json the
// same byte for byte.
TEST_F(ConfigCommand, RefusesAndLeavesTheFileAlone) {
  const std::string before = read_file(home / "config.json");
  const std::string keys =
      "worker.concurrency, worker.model, worker.effort, worker.subagents, worker.retry, worker.timeoutMs, "
      "catchUp.enabled, catchUp.threshold, auditIntervalMs, retentionDays";
  struct Case {
    Args args;
    std::string err_start;
  };
  // The cases cover the stages at which a value can fail. Key names are case-sensitive, and port
  // is refused although the file has it. "0" parses but is out of range, while "two" does not
  // parse, so a cause follows. A fixed retry without delayMs breaks a rule inside the object. A
  // lone quotation mark is refused even where plain text is allowed.
  const Case cases[] = {
      {{"config", "Worker.Model", "x"}, "Error: Choose a setting from: " + keys + ". See tarv config --help for examples.\n"},
      {{"config", "port", "9000"}, "Error: Choose a setting from: "},
      {{"config", "worker.concurrency", "0"}, "Error: worker.concurrency must be"},
      {{"config", "worker.concurrency", "two"},
       "Error: Invalid value for worker.concurrency. Use a number, true/false, or a JSON object. See tarv config "
       "--help\n  Cause: "},
      {{"config", "worker.retry", R"({"mode":"fixed","count":3})"}, "Error: retry.delayMs must be an integer between 1 and 86400000\n"},
      {{"config", "worker.model", "\""}, "Error: Use a model or reasoning level as plain text; see tarv models\n  Cause: "},
  };
  for (const auto& c : cases) {
    const TarvRun run = tarv(c.args);
    EXPECT_EQ(run.status, 1) << c.args[1];
    // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
    // parser's own wording after "Cause: " open.
    EXPECT_EQ(run.err.rfind(c.err_start, 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(home / "config.json"), before) << c.args[1];
  }
}

}  // namespace
}  // namespace tarv::test
