// A machine as an operator's commands see it: a Tarv home with config.json,
// the stand-ins for systemd and gh first (and alone) on PATH, a fake
// administrative service and a fake release host, all on loopback. Commands
// run through the real tarv executable.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_admin_service.hpp"
#include "fakes/routed_http_server.hpp"
#include "fakes/tarv_process.hpp"
#include "test_support.hpp"
#include "fakes/tool_standins.hpp"
#include "util/json.hpp"

namespace tarv::test {

inline const std::string kAdminToken(64, 'c');

class OperatorHost : public ::testing::Test {
 protected:
  OperatorHost();

  // Writes config.json: the initial configuration with this role, the fake
  // service's address and token, and `changes` laid over the top level.
  void configure(const std::string& role, const Json& changes = Json::object());
  Json config_file() const;

  TarvRun tarv(const std::vector<std::string>& args);
  // The environment of every tarv run.
  std::map<std::string, std::string> env() const;
  // Laid over the environment of every tarv run.
  std::map<std::string, std::string> extra_env;

  // Makes this test process look like the running runtime: ready.json and
  // runtime.lock name it, and systemctl reports it as the unit's MainPID
  // once `systemctl --user start` (or restart) ran.
  void runtime_appears_on_start();

  // The body of the single request the fake service received.
  Json only_request_body(const std::string& path);

  TempDir root;
  std::filesystem::path home;
  std::filesystem::path user_home;
  ToolStandins tools;
  FakeAdminService service{kAdminToken};
  RoutedHttpServer release_host;
  std::string release_base_url = release_host.url();
};

}  // namespace tarv::test
