/*
 * Gives the operator tests a temporary host and runs the tarv binary on it. The constructor lays
 * out the directories and the release server, configure() writes config.json to point at the fake
 * service, and tarv() runs a command with the environment from env(). That environment is built
 * anew for each run, so changes to extra_env or the tools take effect at the next command. State
 * passes between test and binary through files under home and user_home and through the requests
 * the fake servers record.
 */
#include "operator_host.hpp"

#include <unistd.h>

#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "operations/systemd_unit.hpp"
#include "util/process_identity.hpp"

namespace tarv::test {

namespace fs = std::filesystem;

// The space in "tarv home" makes every test run with a path that breaks if it is used unquoted.
// The release server names 0.3.1 as the latest version, the same one that ready.json reports
// below.
OperatorHost::OperatorHost()
    : home(root.path() / "tarv home"),
      user_home(root.path() / "user"),
      tools(user_home, root.path() / "bin") {
  release_host.route("GET", "/latest.txt", text_response(200, "0.3.1\n"));
}

void OperatorHost::configure(const std::string& role, const Json& changes) {
  Json config = initial_config(home);
  config["role"] = role;
  config["adminToken"] = kAdminToken;
  config["serviceUrl"] = service.url();
  config["port"] = service.port();
  // Applied last, so a test's change wins over the role, token and address set above.
  for (const auto& [key, value] : changes.items()) json_set(config, key, value);
  save_config(home, config);
}

Json OperatorHost::config_file() const { return Json::parse(read_file(home / "config.json")); }

std::map<std::string, std::string> OperatorHost::env() const {
  std::map<std::string, std::string> env{{"HOME", user_home.string()},
                                         {"TARV_HOME", home.string()},
                                         {"PATH", tools.path_value()},
                                         {"TARV_RELEASE_BASE_URL", release_base_url},
                                         {"XDG_RUNTIME_DIR", "/run/user/test"}};
  // Entries in extra_env replace defaults of the same name, because they are written after them.
  for (const auto& [name, value] : extra_env) env[name] = value;
  return env;
}

TarvRun OperatorHost::tarv(const std::vector<std::string>& args) { return run_tarv(args, env()); }

// Makes the fake systemctl act like a service manager. Start and restart write the runtime's files
// and a marker, and stop removes the marker only.
void OperatorHost::runtime_appears_on_start() {
  const std::string pid = std::to_string(getpid());
  const fs::path started = user_home / ".fake-tools" / "started";
  const Json ready{{"pid", getpid()}, {"version", "0.3.1"}};
  // Uses the test process's own id and start time, so the lock describes a process that is really
  // alive for the whole test.
  const Json lock{{"pid", getpid()}, {"start", process_start_time(getpid()).value()}, {"nonce", std::string(32, '0')}};
  const Json files{{(home / "ready.json").string(), ready.dump()},
                   {(home / "runtime.lock").string(), lock.dump()},
                   {started.string(), ""}};
  const std::string unit = service_unit_name(home);
  for (const char* action : {"start", "restart"}) {
    tools.add_rule("systemctl", Json{{"args", {"--user", action, unit}}, {"write", files}});
  }
  tools.add_rule("systemctl", Json{{"args", {"--user", "stop", unit}}, {"remove", Json::array({started.string()})}});
  // The order of the two show rules matters. The first applies only while the marker exists and
  // prints the process id; otherwise the second answers 0, which systemd uses for no main process.
  tools.add_rule("systemctl", Json{{"prefix", {"--user", "show", unit}}, {"if_exists", started.string()},
                                   {"stdout", pid + "\n"}});
  tools.add_rule("systemctl", Json{{"prefix", {"--user", "show", unit}}, {"stdout", "0\n"}});
}

// Expects exactly one request since the fixture was built. GoogleTest's ASSERT macros cannot be
// used in a function that returns a value, so the empty case is returned as null by hand before
// the first element is read.
Json OperatorHost::only_request_body(const std::string& path) {
  const auto requests = service.requests();
  EXPECT_EQ(requests.size(), 1u);
  if (requests.empty()) return nullptr;
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, path);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + kAdminToken);
  return Json::parse(requests[0].body);
}

}  // namespace tarv::test
