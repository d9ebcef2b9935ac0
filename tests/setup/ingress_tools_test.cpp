#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "async_support.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/tool_standins.hpp"
#include "install/release_target.hpp"
#include "setup/ingress_tools.hpp"
#include "setup/setup_pty.hpp"
#include "test_support.hpp"

namespace tarv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ArgLists = std::vector<std::vector<std::string>>;

constexpr const char* kTarget = "http://127.0.0.1:8787";

// The parser takes the first free port in the order 8443, 10000, 443, unless the saved port may be
// kept. The rows pin what makes a port count as used, what lets it be kept and what makes the
// status invalid.
TEST(FunnelPort, ChoiceLeavesOthersRoutesAlone) {
  const Json ours = {{"Handlers", {{"/", {{"Proxy", kTarget}}}}}};
  // Keys are host and port joined by a colon, as in host.ts.net:8443. Starting from Json::object()
  // fixes the type, where a bare brace list leaves the JSON library to choose between array and
  // object.
  const auto web = [](std::initializer_list<std::pair<std::string, Json>> routes) {
    Json object = Json::object();
    for (const auto& [key, route] : routes) object[key] = route;
    return object;
  };
  const auto tcp = [](std::initializer_list<const char*> keys) {
    Json object = Json::object();
    // The key alone marks the port as used: with 8443 and 10000 here and no Web section at all,
    // the choice falls to 443.
    for (const char* key : keys) object[key] = {{"HTTPS", true}};
    return object;
  };
  const std::string all_used =
      "All supported Funnel ports are in use. Free one or choose another HTTPS provider; Tarv will not overwrite "
      "existing routes.";
  struct Case {
    Json status;
    std::optional<std::uint16_t> saved;
    std::string result;  // the port, or the error
  };
  // A free saved port wins over the usual order, so a saved 443 is returned on an empty status;
  // 8080 is not a supported port and falls back to 8443. Null sections count as empty. When two
  // hosts serve the saved 8443 it is given up although both point at our target, so the choice
  // moves to 10000, or fails if 10000 and 443 are taken too. A leading plus is accepted, so +10000
  // uses up port 10000, while a plus alone is skipped.
  const std::vector<Case> cases = {
      {Json::object(), std::nullopt, "8443"},
      {{{"TCP", nullptr}, {"Web", nullptr}}, std::nullopt, "8443"},
      {{{"TCP", tcp({"8443"})}, {"Web", web({{"host.ts.net:10000", ours}})}}, std::nullopt, "443"},
      {Json::object(), 443, "443"},
      {Json::object(), 8080, "8443"},
      {{{"TCP", tcp({"8443", "10000"})}}, 8080, "443"},
      // The saved port keeps only this service's own single root route.
      {{{"Web", web({{"host.ts.net:8443", ours}})}}, 8443, "8443"},
      {{{"Web", web({{"host.ts.net:8443", {{"Handlers", {{"/", {{"Proxy", kTarget}}}, {"/x", Json::object()}}}}}})}},
       8443, "10000"},
      {{{"Web", web({{"host.ts.net:8443", {{"Handlers", {{"/", {{"Proxy", "http://127.0.0.1:9"}}}}}}}})}}, 8443,
       "10000"},
      {{{"Web", web({{"host.ts.net:8443", {{"Handlers", {{"/api", {{"Proxy", kTarget}}}}}}}})}}, 8443, "10000"},
      {{{"Web", web({{"host.ts.net:8443", ours}, {"other.ts.net:8443", ours}})}}, 8443, "10000"},
      {{{"Web", web({{"host.ts.net:8443", ours}})}, {"TCP", tcp({"10000", "443"})}}, 8443, "8443"},
      {{{"Web", web({{"host.ts.net:8443", ours}, {"other.ts.net:8443", ours}})}, {"TCP", tcp({"10000", "443"})}},
       8443, all_used},
      {{{"TCP", tcp({"8443", "+10000", "443"})}}, std::nullopt, all_used},
      // Keys that are no port are skipped; the text after the last colon counts.
      {{{"TCP", tcp({"-1", "8443x", "65536", "+", "10000"})}}, std::nullopt, "8443"},
      {{{"Web", web({{"a:b:8443", ours}, {"host:", ours}, {"host", ours}})}}, std::nullopt, "10000"},
      {Json::array(), std::nullopt, "Invalid Tailscale Serve status"},
      {{{"TCP", Json::array()}}, std::nullopt, "Invalid Tailscale TCP routes"},
      {{{"Web", "x"}}, std::nullopt, "Invalid Tailscale web routes"},
      {{{"Web", web({{"host:8443", 1}})}}, std::nullopt, "Invalid Tailscale web route"},
      {{{"Web", web({{"host:8443", {{"Handlers", Json::array()}}}})}}, std::nullopt, "Invalid Tailscale handlers"},
      {{{"Web", web({{"host:8443", {{"Handlers", {{"/", "x"}}}}}})}}, std::nullopt, "Invalid Tailscale handler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.dump() + " saved " + (c.saved ? std::to_string(*c.saved) : "none"));
    try {
      // Port and error share one result column: the number becomes text here and a thrown message
      // is compared in the handler. A row that expects an error but gets a port fails on the text,
      // so no separate flag is needed.
      EXPECT_EQ(std::to_string(parse_tailscale_serve_status(c.status, c.saved, std::string(kTarget))), c.result);
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.result);
    }
  }
  // Without a target the saved, used port is never ours.
  EXPECT_EQ(parse_tailscale_serve_status({{"Web", web({{"host:8443", ours}})}}, 8443, std::nullopt), 10000);
}

// The tools on a PATH of stand-ins only, run from the terminal of a pty.
struct ToolRun {
  // Must stay above tools, which is built from paths inside it: members are initialised in the
  // order of their declaration.
  test::TempDir dir;
  test::ScopedEnvironment env;
  // gh and jq are not in this list, so installing them starts from a command that PATH cannot
  // find, while the listed tools exist and fail only by rule.
  test::ToolStandins tools{dir / "home", dir / "bin", {"sudo", "tailscale", "cloudflared", "apt-get", "dpkg", "git"}};
  test::Pty terminal;

  ToolRun() {
    // TMPDIR points here, so anything the code under test leaves behind shows up in tmp_empty. The
    // directory has to exist beforehand, since fs::is_empty throws on a missing path.
    fs::create_directories(dir / "tmp");
    env.set("PATH", tools.path_value());
    env.set("HOME", tools.home().string());
    env.set("TMPDIR", (dir / "tmp").string());
  }
  // A tool that fails `--version` until `marker` exists.
  void missing_until(const std::string& tool, const fs::path& marker) {
    tools.add_rule(tool, {{"args", {"--version"}}, {"unless_exists", marker.string()}, {"exit", 1}});
  }
  // Returns the error text, or an empty string on success. The coroutine's own result is dropped,
  // so a test that needs it must capture it. The answers are typed before the work starts and wait
  // in the pty until a prompt reads them; building the awaitable in the argument list runs nothing
  // early, because Asio starts it only when it is awaited.
  template <class T>
  std::string run(asio::awaitable<T> work, const std::string& answers = "") {
    terminal.type(answers);
    try {
      asio::io_context io;
      test::run_async(io, std::move(work));
    } catch (const std::exception& e) {
      // Output is collected on the failure path too, because tests inspect terminal.output after
      // errors as well.
      terminal.read_output();
      return e.what();
    }
    terminal.read_output();
    return "";
  }
  bool tmp_empty() const { return fs::is_empty(dir / "tmp"); }
};

TEST(RunTailscale, OffersSudoAfterAFailure) {
  struct Case {
    std::string answers;
    bool fails_under_sudo;
    std::string error;
    ArgLists sudo;
  };
  const ArgLists retried = {{"tailscale", "up"}};
  // The rows are a retry that works, a retry that fails, Enter taking the default No, and Ctrl-D
  // closing the input. After No the first failure is reported; after a failed retry it is the one
  // from sudo.
  const std::vector<Case> cases = {
      {"y\n", false, "", retried},
      {"y\n", true, "sudo exited exit status: 1", retried},
      {"\n", false, "tailscale exited exit status: 1", {}},
      {"\x04", false, "Setup requires interactive input. Run tarv setup in a terminal.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    ToolRun t;
    t.tools.add_rule("tailscale", {{"args", {"up"}}, {"exit", 1}});
    if (c.fails_under_sudo) t.tools.add_rule("sudo", {{"exit", 1}});
    std::string error = t.run(run_tailscale({"up"}, t.terminal.streams()), c.answers);
    // Only the start of the message is compared, which holds for any text when the expected error
    // is empty. The check on emptiness that follows covers that case.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_EQ(error.empty(), c.error.empty()) << error;
    EXPECT_NE(t.terminal.output.find("Tailscale could not complete the command. Check its message above.\n"
                                     "If it needs system permissions, retry with sudo? [y/N]"),
              std::string::npos)
        << t.terminal.output;
    // sudo gets the original arguments behind the tool's name, so up becomes tailscale up. In the
    // last two rows it must not be called.
    EXPECT_EQ(t.tools.call_args("sudo"), c.sudo);
  }
  // A command that succeeds asks nothing.
  ToolRun t;
  EXPECT_EQ(t.run(run_tailscale({"funnel", "--bg", "--https=8443", kTarget}, t.terminal.streams())), "");
  EXPECT_EQ(t.tools.call_args("tailscale"), (ArgLists{{"funnel", "--bg", "--https=8443", kTarget}}));
  EXPECT_EQ(t.terminal.output, "");
}

TEST(CloudflareTunnels, ListedInOrderOrRefused) {
  struct Case {
    std::string printed;
    std::string result;  // the ids joined, or the error
  };
  // One bad entry refuses the whole list: the fourth row starts with a valid a1, yet gives an
  // error and not a1 alone. Extra fields such as created_at are allowed, and an empty array is a
  // valid list.
  const std::vector<Case> cases = {
      {R"([{"id":"a1","name":"one","created_at":"x"},{"id":"b2","name":"two"}])", "a1 b2 "},
      {"[]", ""},
      {R"({"id":"a1","name":"one"})", "Invalid Cloudflare tunnel list"},
      {R"([{"id":"a1","name":"one"},{"id":7,"name":"two"}])", "Invalid Cloudflare tunnel"},
      {R"([{"id":"a1"}])", "Invalid Cloudflare tunnel"},
      {R"([1])", "Invalid Cloudflare tunnel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    ToolRun t;
    // The rule is tied to these exact arguments, so the JSON is printed only when the list is
    // requested in this form.
    t.tools.add_rule("cloudflared", {{"args", {"tunnel", "list", "--output", "json"}}, {"stdout", c.printed}});
    std::string ids;
    // The coroutine reaches its captures through the lambda, which is a temporary. It lives long
    // enough because run finishes within the same full expression; keeping the awaitable for a
    // later statement would leave the captures dangling.
    const std::string error = t.run([&]() -> asio::awaitable<void> {
      for (const Json& tunnel : co_await list_cloudflare_tunnels()) ids += tunnel["id"].get<std::string>() + " ";
    }());
    EXPECT_EQ(error.empty() ? ids : error, c.result);
  }
  ToolRun failing;
  failing.tools.add_rule("cloudflared", {{"stderr", "not logged in\n"}, {"exit", 1}});
  // A failed command must surface as an error and not look like an account without tunnels.
  EXPECT_NE(failing.run(list_cloudflare_tunnels()), "");
}

// An install runs a first --version check, a question, the install steps and a second --version
// check. The blocks leave that path at different points.
TEST(InstallIngressTool, PresentDeclinedOrFromTheDistribution) {
  {
    ToolRun t;  // answers --version: nothing asked, nothing installed
    EXPECT_EQ(t.run(install_ingress_tool("git", t.terminal.streams())), "");
    EXPECT_EQ(t.tools.call_args("git"), (ArgLists{{"--version"}}));
    EXPECT_EQ(t.terminal.output, "");
    EXPECT_TRUE(t.tools.calls("sudo").empty());
  }
  {
    ToolRun t;  // gh is not on PATH at all
    EXPECT_EQ(t.run(install_ingress_tool("gh", t.terminal.streams()), "n\n"), "Install gh, then rerun tarv setup.");
    EXPECT_NE(t.terminal.output.find("gh is missing. Install the official Linux package using sudo? [Y/n]"),
              std::string::npos);
    EXPECT_TRUE(t.tools.calls("sudo").empty());
  }
  {
    ToolRun t;
    const fs::path marker = t.dir / "git-installed";
    t.missing_until("git", marker);
    // Only the install step matches this rule and writes the marker, so git begins to answer after
    // it and not after apt-get update.
    t.tools.add_rule("sudo", {{"prefix", {"apt-get", "install"}}, {"write", {{marker.string(), ""}}}});
    // A bare Enter accepts, since the default is yes here, unlike the sudo retry in run_tailscale.
    EXPECT_EQ(t.run(install_ingress_tool("git", t.terminal.streams()), "\n"), "");
    EXPECT_EQ(t.tools.call_args("sudo"), (ArgLists{{"apt-get", "update"}, {"apt-get", "install", "-y", "git"}}));
    EXPECT_EQ(t.tools.call_args("git"), (ArgLists{{"--version"}, {"--version"}}));
    EXPECT_TRUE(t.tmp_empty());  // no download, no temporary directory
  }
  {
    ToolRun t;  // installed, yet still not answering: the last check's failure
    t.tools.add_rule("git", {{"args", {"--version"}}, {"exit", 1}});
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this text and may go on after it.
    EXPECT_EQ(t.run(install_ingress_tool("git", t.terminal.streams()), "y\n").rfind("git exited exit status: 1", 0), 0u);
  }
  {
    ToolRun t;  // the first failing step ends it
    t.tools.add_rule("sudo", {{"prefix", {"apt-get", "update"}}, {"exit", 100}});
    EXPECT_NE(t.run(install_ingress_tool("gh", t.terminal.streams()), "y\n"), "");
    EXPECT_EQ(t.tools.call_args("sudo"), (ArgLists{{"apt-get", "update"}}));
  }
  {
    ToolRun t;
    EXPECT_EQ(t.run(install_ingress_tool("jq", t.terminal.streams()), "y\n"),
              "Automatic installation is unavailable for jq.");
    EXPECT_TRUE(t.tmp_empty());
  }
}

TEST(InstallIngressTool, DownloadedInstallersRunUnderSudoOnlyWhenWhole) {
  test::FakeGitHub github;
  // Declared before the server, whose handler reads it by reference, so it outlives the handler.
  // Once set it stays true, which is why the block that needs the short script has to run earlier.
  std::atomic<bool> oversized{false};
  test::FakeHttpServer tailscale_site([&](const test::FakeRequest& request) {
    // 1 << 20 is 1,048,576, so this body of 1,048,577 bytes is one byte over 1 MiB.
    if (request.path == "/install.sh" && oversized) return test::FakeResponse{200, {}, std::string((1 << 20) + 1, '#')};
    if (request.path == "/install.sh") return test::FakeResponse{200, {}, "echo installing tailscale\n"};
    return test::FakeResponse{404, {}, "Not Found"};
  });
  {
    ToolRun t;
    t.env.set("TARV_GITHUB_WEB_URL", github.url());
    const fs::path marker = t.dir / "installed";
    t.missing_until("cloudflared", marker);
    t.tools.add_rule("sudo", {{"prefix", {"dpkg", "-i"}},
                              {"save_last_arg", (t.dir / "given.deb").string()},
                              {"write", {{marker.string(), ""}}}});
    EXPECT_EQ(t.run(install_ingress_tool("cloudflared", t.terminal.streams()), "y\n"), "");
    const ArgLists sudo = t.tools.call_args("sudo");
    ASSERT_EQ(sudo.size(), 1u);
    // The arguments are dpkg, -i and the path, so index 2 is the package. The size assertion
    // before this keeps the indexing within the list.
    EXPECT_EQ(sudo[0][2].rfind((t.dir / "tmp" / ".tmp").string(), 0), 0u) << sudo[0][2];
    EXPECT_EQ(fs::path(sudo[0][2]).filename(), "cloudflared.deb");
    EXPECT_EQ(test::read_file(t.dir / "given.deb"), "cloudflared package\n");
    EXPECT_EQ(github.requests("GET", "/cloudflare/cloudflared/releases/latest/download/cloudflared-linux-" +
                                         std::string(kCloudflaredArchWord) + ".deb").size(),
              1u);
    EXPECT_TRUE(t.tmp_empty());
  }
  {
    ToolRun t;
    t.env.set("TARV_TAILSCALE_WEB_URL", tailscale_site.url());
    // No rule creates this file, so tailscale fails its check both before and after the script has
    // run.
    t.missing_until("tailscale", t.dir / "never");
    t.tools.add_rule("sudo", {{"prefix", {"sh"}}, {"save_last_arg", (t.dir / "given.sh").string()}});
    // Installed, yet the tool still does not answer: the last check decides.
    EXPECT_EQ(t.run(install_ingress_tool("tailscale", t.terminal.streams()), "y\n").rfind("tailscale exited exit status: 1", 0),
              0u);
    ASSERT_EQ(t.tools.call_args("sudo").size(), 1u);
    EXPECT_EQ(t.tools.call_args("sudo")[0][0], "sh");
    EXPECT_EQ(test::read_file(t.dir / "given.sh"), "echo installing tailscale\n");
    EXPECT_TRUE(t.tmp_empty());
  }
  {
    ToolRun t;  // a missing package: nothing runs under sudo, nothing is left behind
    t.env.set("TARV_GITHUB_WEB_URL", github.url());
    t.missing_until("cloudflared", t.dir / "never");
    // The 404 sits on a versioned path and not on the latest one counted in the first block, so
    // the failure has to be noticed after the download has moved on to the versioned file.
    github.respond("GET", "/cloudflare/cloudflared/releases/download/2026.1.0/cloudflared-linux-" +
                              std::string(kCloudflaredArchWord) + ".deb",
                   test::FakeResponse{404, {}, "Not Found"});
    EXPECT_EQ(t.run(install_ingress_tool("cloudflared", t.terminal.streams()), "y\n"),
              "Release download failed (404 Not Found)");
    EXPECT_TRUE(t.tools.calls("sudo").empty());
    EXPECT_TRUE(t.tmp_empty());
  }
  {
    ToolRun t;  // a script over its size cap is never run
    t.env.set("TARV_TAILSCALE_WEB_URL", tailscale_site.url());
    t.missing_until("tailscale", t.dir / "never");
    oversized = true;
    EXPECT_EQ(t.run(install_ingress_tool("tailscale", t.terminal.streams()), "y\n"), "Release exceeds its size limit");
    EXPECT_TRUE(t.tools.calls("sudo").empty());
    EXPECT_TRUE(t.tmp_empty());
  }
  {
    ToolRun t;  // an https-only download refuses a plain origin elsewhere
    t.env.set("TARV_TAILSCALE_WEB_URL", "http://tailscale.example.test");
    t.missing_until("tailscale", t.dir / "never");
    // The text of this error is left open. What counts is that the run fails, sudo is not called
    // and TMPDIR is empty.
    EXPECT_NE(t.run(install_ingress_tool("tailscale", t.terminal.streams()), "y\n"), "");
    EXPECT_TRUE(t.tools.calls("sudo").empty());
    EXPECT_TRUE(t.tmp_empty());
  }
}

}  // namespace
}  // namespace tarv
