/*
 * Registers a GitHub App from a pseudo-terminal and a browser visit, with a fake GitHub on the
 * other side. Registration::run drives the registration on the calling thread while a second
 * thread reads the terminal, picks the link out of the output and plays the browser. The visit
 * yields a state token, the callback carries it back with a code, and the code is exchanged at the
 * fake GitHub for the credentials saved in config.json. Terminal answers and scripted GitHub
 * responses must be in place before run starts. Two further tests call the URL and manifest
 * builders directly.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "async_support.hpp"
#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/raw_http.hpp"
#include "fakes/tarv_process.hpp"
#include "setup/app_registration.hpp"
#include "setup/setup_pages.hpp"
#include "test_support.hpp"
#include "util/json_file.hpp"
#include "util/unique_fd.hpp"

namespace tarv {
namespace {

namespace asio = boost::asio;
using test::http_exchange;
using test::RawResponse;
using test::FakeGitHub;
using test::FakeResponse;

// Binds to port 0, which the zeroed address holds, so the kernel picks an unused port, and
// getsockname tells which. The socket closes on return so that the registration can bind the port
// itself.
std::uint16_t free_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port");
  }
  return ntohs(address.sin_port);
}

// Tries to bind the port without listening and closes the socket on return. A listener that is
// still open makes the bind fail, which is how the tests notice a registration that did not shut
// its server down.
bool port_free(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // As the service's listener binds: closed connections in TIME_WAIT do not count.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The terminal the registration talks to: answers typed up front, output
// read by the test's browser thread while the run waits.
struct Terminal {
  // The test holds the master end; the registration gets the slave end as its terminal.
  UniqueFd master, slave;
  Terminal() {
    termios settings{};
    ::cfmakeraw(&settings);
    // cfmakeraw turns off echo and output processing, so typed answers do not show up in the
    // output and "\n" is not turned into "\r\n", which the searched texts rely on. Canonical mode
    // comes back so that input arrives line by line and the end-of-file character works.
    settings.c_lflag |= ICANON | ISIG;
    // Character 4 is Ctrl-D. The settings start zeroed, so it has to be set here for a typed
    // "\x04" to end the input.
    settings.c_cc[VEOF] = 4;
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, &settings, nullptr) != 0) throw std::runtime_error("openpty failed");
    master = UniqueFd(m);
    slave = UniqueFd(s);
  }
  // Can be called before anything reads: the terminal keeps the lines until the prompts ask for
  // them.
  void type(const std::string& text) { ASSERT_EQ(::write(master.get(), text.data(), text.size()), ssize_t(text.size())); }
  // Reads output until it holds `text` (blocking reads on the master).
  std::string output;
  bool wait_for(const std::string& text) {
    char buffer[4096];
    // Searches everything read so far, so a text split over two reads, or one that arrived along
    // with an earlier text, is still found.
    while (output.find(text) == std::string::npos) {
      const ssize_t n = ::read(master.get(), buffer, sizeof buffer);
      // Once the slave end is closed, a read on the master fails, and the wait ends with false
      // instead of blocking.
      if (n <= 0) return false;
      output.append(buffer, n);
    }
    return true;
  }
};

// One complete setup: a temporary home, the environment, a fake GitHub, a terminal and a
// configuration. An object serves a single run, because run closes the terminal's slave end for
// good.
struct Registration {
  test::TempDir home;
  test::ScopedEnvironment env;
  FakeGitHub github;
  Terminal terminal;
  Json config;
  std::uint16_t port = free_port();

  Registration() {
    // API calls and browser links both lead to the fake, so both addresses are redirected.
    env.set("TARV_GITHUB_API_URL", github.url());
    env.set("TARV_GITHUB_WEB_URL", github.url());
    config = initial_config(home.path());
    config["operator"] = "octocat";
    config["publicUrl"] = "https://tarv.example.test";
    config["port"] = port;
    // The first six digits end up in the default App name, "Tarv octocat 012345".
    config["worker"]["id"] = "0123456789abcdef";
  }

  // Runs the registration; `browser` runs on its own thread once the link is
  // printed, with the page path. The run's error, or "" on success.
  std::string run(const std::function<void(const std::string&)>& browser, AppRegistrationOptions options = {}) {
    options.streams = {terminal.slave.get(), terminal.slave.get()};
    std::thread visitor([&] {
      // False means the registration ended before it printed the link; the browser then never
      // runs, as in the cases refused at a prompt.
      if (!terminal.wait_for("Waiting for GitHub. Keep this terminal open.\n")) return;
      std::smatch link;
      // The newline in the pattern makes sure the whole 64-digit token was printed, and the group
      // keeps only the path, which the tests request from the local port.
      std::regex_search(terminal.output, link, std::regex("https://tarv\\.example\\.test(/setup/[0-9a-f]{64})\n"));
      try {
        browser(link[1]);
      } catch (const std::exception& e) {
        // An exception leaving a thread function would terminate the whole test program, so it
        // becomes a recorded failure.
        ADD_FAILURE() << "browser: " << e.what();
      }
    });
    std::string error;
    try {
      asio::io_context io;
      test::run_async(io, register_app_via_manifest(home.path(), config, options));
    } catch (const std::exception& e) {
      // The error is kept as text so that the thread is joined on this path too; destroying a
      // joinable thread would terminate the program.
      error = e.what();
    }
    ::close(terminal.slave.release());  // ends the visitor's reads if the link never came
    // Comes after the close, which unblocks a visitor still reading. Once joined, whatever the
    // browser callback wrote can be read by the test without locking.
    visitor.join();
    return error;
  }

  // The code goes into the path unchanged, so a caller has to pass it in the percent-encoded form
  // the registration will request.
  void answer_conversion(const std::string& code, unsigned status, const Json& body) {
    github.respond("POST", "/app-manifests/" + code + "/conversions", FakeResponse::json(status, body));
  }
  // Uses GitHub's member names. The client_id is an extra that must not reach config.json, and
  // webhook_secret is saved as webhookSecret.
  Json credentials() const {
    return Json{{"id", 777}, {"slug", "tarv-octocat"}, {"pem", github.app_block()["pem"]},
                {"webhook_secret", "hook-secret"}, {"client_id", "Iv1.x"}};
  }
};

void expect_page_headers(const RawResponse& response) {
  EXPECT_EQ(response.headers.at("cache-control"), "no-store");
  EXPECT_EQ(response.headers.at("referrer-policy"), "no-referrer");
  EXPECT_EQ(response.headers.at("x-content-type-options"), "nosniff");
}

// Nothing is encoded here; the values go into the query as they are.
std::string callback_target(const std::string& code, const std::string& state) {
  return "/setup/callback?code=" + code + "&state=" + state;
}

// The state token is only in the registration link of page 1.
std::string state_of(const std::string& page) {
  // With no match the result is an empty string, and a callback built from it is then refused.
  std::smatch state;
  std::regex_search(page, state, std::regex("state=([0-9a-f]{64})"));
  return state[1];
}

TEST(AppRegistration, BrowserRoundTripSavesTheApp) {
  Registration r;
  r.terminal.type("\n\n\n");  // personal, public, default name
  r.answer_conversion("c0de", 201, r.credentials());
  const std::uint16_t port = r.port;
  std::string state;
  // Runs on the visitor thread while the registration waits, so checks here are non-fatal and the
  // flow always reaches the final callback.
  const std::string error = r.run([&](const std::string& page_path) {
    struct Case {
      std::string method, target;
      int status;
      std::string body_part;
    };
    // The added query shows that only the path has to match the link.
    const RawResponse page = http_exchange(port, "GET", page_path + "?from=terminal");
    EXPECT_EQ(page.status, 200);
    expect_page_headers(page);
    EXPECT_EQ(page.headers.at("content-type"), "text/html");
    state = state_of(page.body);
    const std::string registration_link = r.github.url() + "/settings/apps/new?state=" + state;
    EXPECT_NE(page.body.find("<form action=\"" + registration_link + "\" method=\"post\">"), std::string::npos);
    const Json manifest = build_app_manifest(r.config, "Tarv octocat 012345");
    EXPECT_NE(page.body.find("value=\"" + escape_html(manifest.dump()) + "\""), std::string::npos);
    // Spelled out by hand, because the check above builds its expectation with the same functions
    // the page uses.
    EXPECT_NE(page.body.find("&quot;redirect_url&quot;:&quot;https://tarv.example.test/setup/callback&quot;"),
              std::string::npos);

    // Changing only the last digit keeps length and alphabet right, so nothing but a comparison
    // with the real token can refuse it.
    std::string wrong_state = state;
    wrong_state.back() = wrong_state.back() == 'a' ? 'b' : 'a';
    // A wrong method or path gives 404, while the callback path with a bad state or code gives
    // 400. The page path shortened or extended by one character must not match. None of these
    // requests may use up the state, since the real callback follows them.
    const std::vector<Case> cases = {
        {"GET", "/health", 200, R"({"ok":true,"setup":true})"},
        {"POST", "/health", 404, "Not found"},
        {"HEAD", "/health", 404, ""},
        {"POST", page_path, 404, "Not found"},
        {"GET", page_path + "/", 404, "Not found"},
        {"GET", page_path.substr(0, page_path.size() - 1), 404, "Not found"},
        {"GET", page_path + "0", 404, "Not found"},
        {"GET", "/", 404, "Not found"},
        {"POST", callback_target("c0de", state), 404, "Not found"},
        {"GET", callback_target("c0de", wrong_state), 400, "This setup link is no longer valid"},
        {"GET", "/setup/callback?code=c0de", 400, "This setup link is no longer valid"},
        {"GET", callback_target("", state), 400, "This setup link is no longer valid"},
        {"GET", "/setup/callback?state=" + state, 400, "This setup link is no longer valid"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target);
      test::RawHttpConnection connection(port);
      connection.send(test::format_request(c.method, c.target, {}, ""));
      // An answer to HEAD has no body, and the reader has to be told so.
      const RawResponse answer = connection.read_response(c.method == "HEAD");
      EXPECT_EQ(answer.status, c.status);
      EXPECT_NE(answer.body.find(c.body_part), std::string::npos);
      expect_page_headers(answer);
    }
    // The link is still usable after the refused callbacks; "+" and escapes decode as a form.
    const RawResponse done = http_exchange(port, "GET", "/setup/callback?state=" + state + "&code=c%30de&code=x");
    // "%30" is the digit 0, so "c%30de" becomes "c0de", the code with a scripted answer; the
    // second code, "x", is ignored.
    EXPECT_EQ(done.status, 200);
    expect_page_headers(done);
    EXPECT_NE(done.body.find("href=\"" + r.github.url() + "/apps/tarv-octocat/installations/new\""),
              std::string::npos);
    // The page links to the new App but must not show its webhook secret.
    EXPECT_EQ(done.body.find("hook-secret"), std::string::npos);
  });
  ASSERT_EQ(error, "");
  const Json expected_app = {{"id", 777}, {"pem", r.credentials()["pem"]}, {"webhookSecret", "hook-secret"},
                             {"slug", "tarv-octocat"}, {"botId", nullptr}};
  const Json saved = *read_json_file(r.home / "config.json");
  EXPECT_EQ(saved["app"].dump(), expected_app.dump());  // keys in this order
  EXPECT_EQ(saved["appRegistration"].dump(), R"({"ownerType":"personal","visibility":"public"})");
  // The caller's configuration is updated as well as the file.
  EXPECT_EQ(r.config, saved);
  const auto conversions = r.github.requests("POST", "/app-manifests/c0de/conversions");
  // One exchange in all: the refused callbacks above sent nothing to GitHub.
  ASSERT_EQ(conversions.size(), 1u);
  EXPECT_EQ(conversions[0].header("accept"), "application/vnd.github+json");
  // No App exists yet to authenticate as; the code alone stands for the request.
  EXPECT_FALSE(conversions[0].has_header("authorization"));
  EXPECT_TRUE(port_free(port));
  EXPECT_NE(r.terminal.output.find("Choose a number or name [personal]: "), std::string::npos);
  EXPECT_NE(r.terminal.output.find("Choose a number or name [public]: "), std::string::npos);
  EXPECT_NE(r.terminal.output.find("GitHub App name [Tarv octocat 012345]: "), std::string::npos);
}

// A real browser: headless Chromium opens the printed link, submits the form
// to the fake GitHub, whose redirect brings it back to the callback.
TEST(AppRegistration, HeadlessChromiumRegistersTheApp) {
  const std::filesystem::path client_dir = std::filesystem::path(TARV_SOURCE_DIR) / "tests" / "browser";
  // A missing browser or package fails the test instead of skipping it.
  ASSERT_TRUE(std::filesystem::exists(client_dir / "node_modules" / "puppeteer-core"))
      << "puppeteer-core is not installed: run npm ci in " << client_dir;
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "Debian's chromium is not installed";
  Registration r;
  r.terminal.type("\n\n\n");
  // Filled on the visitor thread and read after run has joined it.
  test::TarvRun browser;
  const std::string error = r.run([&](const std::string& page_path) {
    const char* path = std::getenv("PATH");
    // The link names the public address while the server listens on a local port, so the script is
    // given both.
    browser = test::run_program(
        "/usr/bin/env",
        {"node", (client_dir / "setup_registration.mjs").string(), "https://tarv.example.test" + page_path,
         "https://tarv.example.test", "http://127.0.0.1:" + std::to_string(r.port)},
        {{"PATH", path != nullptr ? path : "/usr/bin:/bin"}, {"HOME", r.home.path().string()}}, {},
        std::chrono::seconds(120));
  });
  ASSERT_EQ(error, "");
  ASSERT_EQ(browser.status, 0) << browser.err;
  const Json shown = Json::parse(browser.out);
  EXPECT_EQ(shown["status"], 200);
  EXPECT_EQ(shown["heading"], "Your GitHub App is ready");
  // Here the slug follows from the submitted name, "Tarv octocat 012345", rather than from a
  // scripted answer.
  EXPECT_EQ(shown["link"], r.github.url() + "/apps/tarv-octocat-012345/installations/new");
  EXPECT_EQ(shown["url"].get<std::string>().rfind("https://tarv.example.test/setup/callback?code=", 0), 0u);

  const Json saved = *read_json_file(r.home / "config.json");
  const Json& app = saved["app"];
  EXPECT_EQ(app["id"], 4242);
  EXPECT_EQ(app["pem"], r.github.app_block()["pem"]);
  // The fake chose this secret, so the test can only require that there is one.
  EXPECT_FALSE(app["webhookSecret"].get<std::string>().empty());
  EXPECT_EQ(app["slug"], "tarv-octocat-012345");
  EXPECT_TRUE(app["botId"].is_null());
  const auto forms = r.github.requests("POST", "/settings/apps/new");
  ASSERT_EQ(forms.size(), 1u);
  // The whole query must be the state, so the form passes nothing else in the address.
  EXPECT_TRUE(std::regex_match(forms[0].query, std::regex("state=[0-9a-f]{64}"))) << forms[0].query;
  EXPECT_TRUE(port_free(r.port));
}

TEST(AppRegistration, ConversionFailuresReachTheTerminal) {
  struct Case {
    unsigned status;
    Json answer;
    std::string error;  // "" for success
  };
  const std::string incomplete = "GitHub returned incomplete App credentials.";
  std::vector<Case> cases;
  {
    // Exists only to build a valid answer to vary; its block ends before the cases run.
    Registration probe;
    const Json good = probe.credentials();
    auto with = [&](const char* key, const Json& value) {
      Json answer = good;
      answer[key] = value;
      return answer;
    };
    Json no_slug = good;
    no_slug.erase("slug");
    // Most answers arrive with status 201 and are refused for their content: an id of zero, a
    // negative or empty id, an empty key, a missing slug or an array in place of an object. The
    // 422 reports GitHub's status instead, and a non-empty string id is accepted.
    cases = {
        {201, with("id", 0), incomplete},
        {201, with("id", -3), incomplete},
        {201, with("id", ""), incomplete},
        {201, with("pem", ""), incomplete},
        {201, no_slug, incomplete},
        {201, Json::array(), incomplete},
        {422, Json{{"message", "Validation Failed"}}, "GitHub App manifest conversion failed: 422 Unprocessable Entity"},
        {201, with("id", "app-77"), ""},
    };
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases.data());
    Registration r;
    r.terminal.type("\n\n\n");
    // A code of dots stays one path segment.
    r.answer_conversion("%2E%2E", c.status, c.answer);
    // Stays 0 if the browser gets no answer, which matches neither expected status.
    int page_status = 0;
    const std::string error = r.run([&](const std::string& page_path) {
      const std::string state = state_of(http_exchange(r.port, "GET", page_path).body);
      const RawResponse answer = http_exchange(r.port, "GET", callback_target("..", state));
      page_status = answer.status;
      expect_page_headers(answer);
    });
    EXPECT_EQ(error, c.error);
    // The browser sees a failure as 500 while the terminal gets the specific message.
    EXPECT_EQ(page_status, c.error.empty() ? 200 : 500);
    EXPECT_EQ(r.github.requests("POST", "/app-manifests/%2E%2E/conversions").size(), 1u);
    // A failed exchange leaves the app member null, so no partial credentials are stored.
    EXPECT_EQ(json_member(*read_json_file(r.home / "config.json"), "app").is_null(), !c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(r.config["app"]["id"], "app-77");
    }
    EXPECT_TRUE(port_free(r.port));
  }
}

TEST(AppRegistration, TwoCallbacksAtOnceOneWins) {
  Registration r;
  r.terminal.type("\n\n\n");
  r.answer_conversion("c0de", 201, r.credentials());
  // Keeps the first exchange open for 300 ms so that the second callback arrives while it is still
  // running.
  r.github.delay("POST", "/app-manifests/c0de/conversions", std::chrono::milliseconds(300));
  std::vector<int> statuses;
  const std::string error = r.run([&](const std::string& page_path) {
    const std::string target = callback_target("c0de", state_of(http_exchange(r.port, "GET", page_path).body));
    // The async policy forces a thread for each request; a deferred one would wait for get() and
    // the two would run in turn.
    auto first = std::async(std::launch::async, [&] { return http_exchange(r.port, "GET", target).status; });
    auto second = std::async(std::launch::async, [&] { return http_exchange(r.port, "GET", target).status; });
    statuses = {first.get(), second.get()};
  });
  EXPECT_EQ(error, "");
  // Either request may win, so the order of the statuses is not fixed.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 400}));
  EXPECT_EQ(r.github.requests("POST", "/app-manifests/c0de/conversions").size(), 1u);
}

TEST(AppRegistration, OrganizationChoicesAndRefusals) {
  const std::string state(64, 'a');
  struct Case {
    Json registration;
    std::string result;  // path after the web origin, or the error
  };
  // The limits are tried from both sides: 1 and 39 characters pass, 0 and 40 do not. A hyphen is
  // allowed inside the name but not at its ends, and underscores and dots are refused.
  const std::vector<Case> cases = {
      {{{"ownerType", "personal"}}, "/settings/apps/new?state=" + state},
      {{{"ownerType", "organization"}, {"organization", "a"}}, "/organizations/a/settings/apps/new?state=" + state},
      {{{"ownerType", "organization"}, {"organization", std::string(39, 'Z')}},
       "/organizations/" + std::string(39, 'Z') + "/settings/apps/new?state=" + state},
      {{{"ownerType", "organization"}, {"organization", "my-org"}}, "/organizations/my-org/settings/apps/new?state=" + state},
      {{{"ownerType", "organization"}, {"organization", ""}}, "Invalid GitHub organization name"},
      {{{"ownerType", "organization"}, {"organization", std::string(40, 'a')}}, "Invalid GitHub organization name"},
      {{{"ownerType", "organization"}, {"organization", "-org"}}, "Invalid GitHub organization name"},
      {{{"ownerType", "organization"}, {"organization", "org-"}}, "Invalid GitHub organization name"},
      {{{"ownerType", "organization"}, {"organization", "my_org"}}, "Invalid GitHub organization name"},
      {{{"ownerType", "organization"}, {"organization", "my.org"}}, "Invalid GitHub organization name"},
      {nullptr, "Invalid GitHub organization name"},
  };
  test::ScopedEnvironment env;
  // Without the override the links point to github.com, which the expected results assume.
  env.unset("TARV_GITHUB_WEB_URL");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registration.dump());
    try {
      // One field serves both outcomes: a URL returned where an error is expected fails this
      // comparison, and an error where a URL is expected fails the one in the handler.
      EXPECT_EQ(app_registration_url(c.registration, state), "https://github.com" + c.result);
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.result);
    }
  }
  // Too short, upper case, and one character outside hex; the personal registration is valid, so
  // only the state can be at fault.
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'A'), std::string(63, 'a') + "g"}) {
    EXPECT_THROW(app_registration_url(cases[0].registration, bad), Error);
  }

  // An organization with a bad login is refused before anything is saved; a
  // switch back to personal drops the old login.
  Registration r;
  // Picks the owner by name, gives the bad login, and accepts the default visibility.
  r.terminal.type("organization\nmy_org\n\n");
  EXPECT_EQ(r.run([](const std::string&) {}), "Invalid GitHub organization name");
  EXPECT_FALSE(std::filesystem::exists(r.home / "config.json"));
  Registration back;
  back.config["appRegistration"] = {{"ownerType", "organization"}, {"visibility", "private"}, {"organization", "acme"}};
  // Picks personal by number, and the empty line keeps the saved "private".
  back.terminal.type("1\n\n\x04");  // end of input at the name prompt
  EXPECT_EQ(back.run([](const std::string&) {}), "Setup requires interactive input. Run tarv setup in a terminal.");
  // The choices are saved before the name is asked for, so they survive the broken-off prompt.
  EXPECT_EQ((*read_json_file(back.home / "config.json"))["appRegistration"].dump(),
            R"({"ownerType":"personal","visibility":"private"})");
}

TEST(AppRegistration, ManifestVisibility) {
  Json config = {{"publicUrl", "https://tarv.example.test"}};
  EXPECT_EQ(build_app_manifest(config, "n").dump(),
            R"({"name":"n","url":"https://tarv.example.test","hook_attributes":{"url":"https://tarv.example.test/webhooks/github","active":true},"redirect_url":"https://tarv.example.test/setup/callback","public":true,"default_permissions":{"contents":"read","metadata":"read","pull_requests":"write","issues":"write"},"default_events":["pull_request","push","issue_comment"]})");
  // Only the exact text "private" hides the App. "Private" and a missing member both give a public
  // one.
  for (const auto& [visibility, expected] :
       std::vector<std::pair<Json, bool>>{{"private", false}, {"public", true}, {"Private", true}, {nullptr, true}}) {
    config["appRegistration"] = visibility.is_null() ? Json::object() : Json{{"visibility", visibility}};
    EXPECT_EQ(build_app_manifest(config, "n")["public"], expected);
  }
  // The ampersands of the replacements are not escaped a second time.
  EXPECT_EQ(escape_html("&<>\"'"), "&amp;&lt;&gt;&quot;&#39;");
}

TEST(AppRegistration, InterruptWhileWaitingFreesThePort) {
  Registration r;
  r.terminal.type("\n\n\n");
  const std::string error = r.run([&](const std::string& page_path) {
    // A served page shows that the registration is waiting in its server before the signal is
    // sent.
    EXPECT_EQ(http_exchange(r.port, "GET", page_path).status, 200);
    ::kill(::getpid(), SIGTERM);
  });
  EXPECT_EQ(error, "Setup interrupted. Run tarv setup to continue.");
  EXPECT_TRUE(port_free(r.port));
  // The file already exists at this point, with the choices saved but no App.
  EXPECT_TRUE(json_member(*read_json_file(r.home / "config.json"), "app").is_null());
}

}  // namespace
}  // namespace tarv
