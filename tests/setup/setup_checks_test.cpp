/*
 * Checks the three guards that setup runs before it changes an installation: the listening port,
 * the role change and the quoting of a systemd argument. Port and role cases are tables of inputs
 * with the exact error text, where an empty text means the call must succeed. Each row works on
 * its own copy or build of the configuration, so rows cannot affect one another. The role cases
 * also write records to a real store in a temporary home, because there the answer depends on
 * stored repositories and jobs.
 */
#include <gtest/gtest.h>

#include "setup/setup_checks.hpp"
#include "store/store.hpp"
#include "test_support.hpp"

namespace tarv {
namespace {

namespace fs = std::filesystem;

// Turns a throwing call into a comparable string: the message of a std::exception, or "" when fn
// returns normally. Anything thrown that is not a std::exception passes through and fails the
// test.
std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const std::string kBadPort = "Provide a numeric setup port between 1 and 65535";
const std::string kMigration =
    "Choose --port before HTTPS or GitHub App onboarding. An existing installation needs an explicit route migration."
    "\nKeep port 8787 by leaving out --port, or set publicUrl and app to null in config.json and rerun tarv setup "
    "--port 8080 to redo the address and App steps for the new port.";

TEST(SetupChecks, Port) {
  const Json fresh = {{"role", "both"}, {"port", 8787}, {"serviceUrl", "http://127.0.0.1:8787"}, {"app", nullptr}};
  Json onboarded = fresh;
  onboarded["publicUrl"] = "https://tarv.example.test";
  Json with_app = fresh;
  with_app["app"] = {{"id", 7}};
  const Json worker = {{"role", "worker"}, {"serviceUrl", "https://service.example.test"}};
  struct Case {
    // The two *_after values are read only when error is empty; rows that expect a refusal leave
    // them null.
    Json config, port;
    std::string error;
    Json port_after = {}, url_after = {};
  };
  // Ports may come as JSON numbers or as text. Text may have one plus sign and leading zeros, so
  // "+08080" gives 8080, while a space, a second sign or an empty text is refused. Once publicUrl
  // or app is set, only the port already saved is accepted.
  const std::vector<Case> cases = {
      {fresh, "+08080", "", 8080, "http://127.0.0.1:8080"},
      {fresh, 65535, "", 65535, "http://127.0.0.1:65535"},
      {fresh, 1, "", 1, "http://127.0.0.1:1"},
      {fresh, "65536", kBadPort},
      {fresh, 65536, kBadPort},
      {fresh, 0, kBadPort},
      {fresh, "0", kBadPort},
      {fresh, -1, kBadPort},
      {fresh, 80.5, kBadPort},
      {fresh, "", kBadPort},
      {fresh, "+", kBadPort},
      {fresh, "++1", kBadPort},
      {fresh, " 80", kBadPort},
      {fresh, "99999999999999999999999", kBadPort},
      {fresh, true, kBadPort},
      {worker, 8080, "Worker-only setup has no listening port."},
      {onboarded, 8787, "", 8787, "http://127.0.0.1:8787"},
      {with_app, "8787", "", 8787, "http://127.0.0.1:8787"},
      {onboarded, 8080, kMigration},
      {with_app, 8080, kMigration},
      // No port given: serviceUrl follows the saved port, a worker keeps its service's address.
      {Json{{"role", "both"}, {"port", 9000}, {"serviceUrl", "http://127.0.0.1:8787"}}, nullptr, "", 9000,
       "http://127.0.0.1:9000"},
      {worker, nullptr, "", nullptr, "https://service.example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump() + " " + c.port.dump());
    // check_setup_port edits the configuration it is given, so it gets a copy and c.config stays
    // available for comparison.
    Json config = c.config;
    EXPECT_EQ(failure([&] { check_setup_port(config, c.port); }), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(json_member(config, "port"), c.port_after);
      EXPECT_EQ(json_member(config, "serviceUrl"), c.url_after);
    } else {
      // A refused port must leave the configuration exactly as it was, not half updated.
      EXPECT_EQ(config, c.config);
    }
  }
}

TEST(SetupChecks, RoleSwitch) {
  const std::string to_service =
      "Cannot switch to service-only: repositories or unfinished reviews still require this machine's local worker. "
      "Keep role both. tarv pair creates a new worker and does not migrate repositories or saved sessions.";
  const std::string to_worker =
      "Cannot switch to worker-only: repositories or unfinished reviews still require this machine's connection "
      "service. Set up a fresh worker installation; changing roles does not migrate service data.";
  struct Case {
    std::string from;  // "" for no role
    std::string to;
    std::vector<std::pair<std::string, Json>> records;  // kind, value
    std::string error;
  };
  const Json other_queued = {{"worker", "w-other"}, {"state", "queued"}};
  const Json own_retrying = {{"worker", "w-own"}, {"state", "retrying"}};
  const Json own_completed = {{"worker", "w-own"}, {"state", "completed"}};
  const Json own_no_state = {{"worker", "w-own"}};
  const Json repo_elsewhere = {{"worker", "w-other"}};
  // Leaving the worker role behind is blocked only by records of w-own, and a job without a state
  // counts as unfinished. Leaving the service role behind is blocked by records of any worker.
  // Completed and superseded jobs block neither, and a change to both is not blocked.
  const std::vector<Case> cases = {
      {"both", "service", {{"jobs", other_queued}}, ""},
      {"both", "service", {{"jobs", own_retrying}}, to_service},
      {"both", "service", {{"jobs", own_completed}}, ""},
      {"both", "service", {{"jobs", own_no_state}}, to_service},
      {"both", "service", {{"repos", {{"worker", "w-own"}}}}, to_service},
      {"both", "service", {{"repos", repo_elsewhere}}, ""},
      {"both", "worker", {{"repos", repo_elsewhere}}, to_worker},
      {"service", "worker", {{"repos", repo_elsewhere}}, to_worker},
      {"", "worker", {{"jobs", other_queued}}, to_worker},
      {"both", "worker", {{"jobs", {{"worker", "w-other"}, {"state", "superseded"}}}}, ""},
      {"service", "both", {{"repos", repo_elsewhere}, {"jobs", own_retrying}}, ""},
      {"worker", "both", {{"repos", repo_elsewhere}}, ""},
      {"worker", "worker", {{"repos", repo_elsewhere}}, ""},
      {"both", "both", {{"jobs", own_retrying}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to + " " + c.records.front().second.dump());
    test::TempDir home;
    {
      // The inner scope releases this store handle before check_role_switch looks at the same
      // home.
      auto store = open_store(home / "service.sqlite");
      store->with_lock([&](Connection& db) {
        int n = 0;
        for (const auto& [kind, value] : c.records) put_record(db, kind, "r" + std::to_string(++n), value);
      });
    }
    // This id decides which records count as the machine's own; it matches the "w-own" records
    // above.
    Json config = {{"worker", {{"id", "w-own"}}}};
    if (!c.from.empty()) config["role"] = c.from;
    EXPECT_EQ(failure([&] { check_role_switch(config, c.to, home.path()); }), c.error);
  }

  // A fresh home allows every change; a store that cannot be read fails with the database's error.
  test::TempDir fresh;
  for (const char* to : {"service", "worker", "both"}) {
    EXPECT_EQ(failure([&] { check_role_switch(Json{{"role", "both"}}, to, fresh.path()); }), "");
  }
  // Written after the loop, which needs a home without a store file.
  test::write_file(fresh / "service.sqlite", "not a database, just text that is long enough to have a header");
  EXPECT_NE(failure([&] { check_role_switch(Json{{"role", "both"}}, "worker", fresh.path()); }), "");
}

TEST(SetupChecks, SystemdArgument) {
  EXPECT_EQ(check_systemd_argument("/home/100% me/.local/bin/tarv"), "\"/home/100%% me/.local/bin/tarv\"");
  // Backslash and quote each gain a backslash, while $ and % are doubled so that systemd does not
  // expand $HOME or %d. The outer quotes keep spaces inside one argument.
  EXPECT_EQ(check_systemd_argument(R"(a\b"c$HOME%d)"), R"("a\\b\"c$$HOME%%d")");
  EXPECT_EQ(check_systemd_argument(""), "\"\"");
  // The explicit length 3 keeps the NUL byte; built from the literal alone, the string would stop
  // at "a".
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    EXPECT_EQ(failure([&] { check_systemd_argument(bad); }), "Invalid character in systemd argument");
  }
}

}  // namespace
}  // namespace tarv
