// The Funnel and Cloudflare ways of setup's public address, in-process against
// the tailscale, cloudflared, which and systemctl stand-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "async_support.hpp"
#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/tool_standins.hpp"
#include "setup/setup_ingress.hpp"
#include "setup_pty.hpp"
#include "test_support.hpp"
#include "util/json_file.hpp"

namespace tarv {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Args = std::vector<std::string>;

class SetupIngress : public ::testing::Test {
 protected:
  SetupIngress() {
    env.set("HOME", user_home.string());
    env.set("PATH", tools.path_value());
    config = initial_config(home);
    // A fixed id makes the derived names predictable: its first twelve characters, 0123456789ab,
    // return in the tunnel name and in the unit's file name.
    config["worker"]["id"] = "0123456789abcdef";
    save_config(home, config);
  }

  // Types the answers, then runs the address step and the tunnel unit step.
  std::string run(const std::string& answers, const Json& ingress_choice) {
    // The answers go in before the steps start, because the steps then occupy this thread; the
    // terminal holds them until a prompt reads. An answer needs its newline, as the slave side
    // delivers whole lines.
    terminal.type(answers);
    std::string error;
    try {
      asio::io_context io;
      test::run_async(io, choose_public_address(home, config, ingress_choice, terminal.streams()));
      // Reached only if the address step did not throw, so a returned error may come from either
      // step, and a failed address never leads to a unit.
      test::run_async(io, install_tunnel_unit(config, terminal.streams()));
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Read after a failure too. The text is appended to what earlier runs of the same test
    // printed.
    terminal.read_output();
    return error;
  }
  // If the read gives no value, a null Json takes its place, so an expectation reports a mismatch
  // instead of dereferencing an empty optional.
  Json saved() const { return read_json_file(home / "config.json").value_or(Json()); }

  // Must stay the first member: home, user_home and tools are initialised from it, and members are
  // built in declaration order.
  test::TempDir root;
  fs::path home = root / "home";
  fs::path user_home = root / "user";
  test::ToolStandins tools{user_home, root / "bin", {"systemctl", "tailscale", "cloudflared", "which", "sudo"}};
  test::ScopedEnvironment env;
  test::Pty terminal;
  Json config;
};

TEST_F(SetupIngress, FunnelRouteIsRecordedThenConfirmed) {
  tools.add_rule("tailscale", Json{{"args", {"status", "--json"}},
                                   {"stdout", R"({"BackendState":"Running","Self":{"DNSName":"box.tail9.ts.net.."}})"}});
  tools.add_rule("tailscale", Json{{"args", {"serve", "status", "--json"}}, {"stdout", "{}"}});
  ASSERT_EQ(run("", "funnel"), "");
  const Json expected_ingress{{"type", "funnel"}, {"port", 8443}, {"target", "http://127.0.0.1:8787"}};
  EXPECT_EQ(saved()["ingress"], expected_ingress);
  EXPECT_EQ(saved()["publicUrl"], "https://box.tail9.ts.net:8443");
  // The last tailscale call is the one that opens the route, after the status queries; it uses the
  // same port and target as the recorded ingress.
  EXPECT_EQ(tools.call_args("tailscale").back(), (Args{"funnel", "--bg", "--https=8443", "http://127.0.0.1:8787"}));
  // Funnel needs no tunnel unit, so the second step of run() leaves systemctl alone.
  EXPECT_TRUE(tools.call_args("systemctl").empty());

  // A route left pending is resumed without asking, on its recorded port.
  config["ingress"]["pending"] = true;
  save_config(home, config);
  ASSERT_EQ(run("", nullptr), "");
  // The whole object is compared, so this also shows that the pending mark is gone once the route
  // is confirmed.
  EXPECT_EQ(saved()["ingress"], expected_ingress);
  // The output covers both runs, so neither the explicit choice nor the resumed route printed the
  // question.
  EXPECT_EQ(terminal.output.find("How should GitHub reach this machine?"), std::string::npos);

  // A DNS name of dots only is no name.
  fs::remove(user_home / ".fake-tools" / "tailscale.json");
  // The old rule file is removed first, since the earlier status answer would otherwise still
  // match. Stripping the dots from "..." leaves an empty name, which must end in the error below
  // and not in an address without a host.
  tools.add_rule("tailscale", Json{{"args", {"status", "--json"}},
                                   {"stdout", R"({"BackendState":"Running","Self":{"DNSName":"..."}})"}});
  config = initial_config(home);
  EXPECT_EQ(run("", "funnel"),
            "Tailscale did not report this host's DNS name. Enable MagicDNS/HTTPS and retry.");
}

TEST_F(SetupIngress, CloudflareTunnelIsCreatedOnceRoutedAndRunByItsOwnUnit) {
  const fs::path marker = user_home / "created";
  const std::string credentials = R"({"AccountTag":"acct","TunnelSecret":"c2VjcmV0"})";
  test::write_file(user_home / ".cloudflared" / "cert.pem", "cert");
  // This conditional rule comes before the plain one, which answers until the marker exists. The
  // unrelated first entry makes sure the tunnel is picked by name and not by position.
  tools.add_rule("cloudflared", Json{{"prefix", {"tunnel", "list"}},
                                     {"if_exists", marker.string()},
                                     {"stdout", R"([{"id":"other","name":"x"},{"id":"abc-123","name":"tarv-0123456789ab"}])"}});
  tools.add_rule("cloudflared", Json{{"prefix", {"tunnel", "list"}}, {"stdout", "[]"}});
  // Creating the tunnel also leaves its credentials under the user's .cloudflared directory, named
  // after the tunnel id; setup must bring them into home.
  tools.add_rule("cloudflared",
                 Json{{"args", {"tunnel", "create", "tarv-0123456789ab"}},
                      {"write", {{marker.string(), ""}, {(user_home / ".cloudflared" / "abc-123.json").string(), credentials}}}});
  // The space in the path tests the quoting in the unit, and the newline must be trimmed from the
  // output.
  tools.add_rule("which", Json{{"args", {"cloudflared"}}, {"stdout", "/opt/cloud flare/cloudflared\n"}});

  // The host name is typed in mixed case and must come out in lower case in the tunnel
  // configuration, the public address and the DNS route.
  ASSERT_EQ(run("Tarv.Example.Test\n", "cloudflare"), "") << terminal.output;
  EXPECT_EQ(*read_json_file(home / "cloudflare-created.json"), (Json{{"id", "abc-123"}, {"name", "tarv-0123456789ab"}}));
  EXPECT_EQ(test::read_file(home / "cloudflare-credentials.json"), credentials);
  const Json tunnel_config = *read_json_file(home / "cloudflare.json");
  // Comparing the dumped text makes key order count as well as values. The rule without a host
  // name comes last, as cloudflared wants a catch-all there; it answers 404 for other hosts.
  EXPECT_EQ(tunnel_config.dump(),
            Json({{"tunnel", "abc-123"},
                  {"credentials-file", (home / "cloudflare-credentials.json").string()},
                  {"ingress", Json::array({Json{{"hostname", "tarv.example.test"}, {"service", "http://127.0.0.1:8787"}},
                                           Json{{"service", "http_status:404"}}})}})
                .dump());
  EXPECT_EQ(saved()["ingress"].dump(), Json({{"type", "cloudflare"},
                                            {"file", (home / "cloudflare.json").string()},
                                            {"tunnel", "abc-123"}})
                                          .dump());
  EXPECT_EQ(saved()["publicUrl"], "https://tarv.example.test");
  const auto cloudflared = tools.call_args("cloudflared");
  EXPECT_EQ(cloudflared.back(), (Args{"tunnel", "route", "dns", "abc-123", "tarv.example.test"}));

  const fs::path unit = user_home / ".config/systemd/user/tarv-tunnel-0123456789ab.service";
  // systemd splits ExecStart at spaces, so without the quotes the program would be read as
  // "/opt/cloud".
  const std::string unit_text =
      "[Unit]\nDescription=Tarv Cloudflare Tunnel\nAfter=network-online.target\n\n[Service]\n"
      "ExecStart=\"/opt/cloud flare/cloudflared\" tunnel --config \"" +
      (home / "cloudflare.json").string() +
      "\" run\nRestart=on-failure\nRestartSec=5\nUMask=0077\n\n[Install]\nWantedBy=default.target\n";
  EXPECT_EQ(test::read_file(unit), unit_text);
  // The reload comes first so that systemd knows the new file before it is enabled and started.
  EXPECT_EQ(tools.call_args("systemctl"),
            (std::vector<Args>{{"--user", "daemon-reload"}, {"--user", "enable", "--now", "tarv-tunnel-0123456789ab.service"}}));

  // A rerun asks nothing here, but writes and enables the unit again.
  fs::remove(unit);
  const std::size_t cloudflared_runs = tools.call_args("cloudflared").size();
  ASSERT_EQ(run("", "cloudflare"), "");
  EXPECT_EQ(test::read_file(unit), unit_text);
  // The recorded tunnel is enough for a rerun: cloudflared is not called again to list, create or
  // route.
  EXPECT_EQ(tools.call_args("cloudflared").size(), cloudflared_runs);
  // The call log keeps growing: two calls from the first run and two from the rerun.
  EXPECT_EQ(tools.call_args("systemctl").size(), 4u);

  // A relative cloudflared is refused.
  fs::remove(user_home / ".fake-tools" / "which.json");
  // A bare name has no directory, so it gives the unit no absolute program path.
  tools.add_rule("which", Json{{"args", {"cloudflared"}}, {"stdout", "cloudflared\n"}});
  EXPECT_EQ(run("", nullptr), "Cannot locate cloudflared");
}

}  // namespace
}  // namespace tarv
