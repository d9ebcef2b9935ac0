// `doctor` through the binary: the checks of each role against the fake
// service, a fake GitHub, the Codex and systemctl stand-ins.
#include "config/config_file.hpp"
#include "fakes/fake_codex.hpp"
#include "fakes/test_keys.hpp"
#include "operations/systemd_unit.hpp"
#include "operations/tool_command.hpp"
#include "operator_host.hpp"
#include "util/json_file.hpp"

namespace tarv::test {
namespace {

using Names = std::vector<std::string>;

// Keeps the order of the report, so comparisons with the result also fix the order in which the
// checks are listed.
Names check_names(const Json& report) {
  Names names;
  for (const Json& check : report["checks"]) names.push_back(check["name"]);
  return names;
}

// Returns JSON null when no check has the name; tests use that to prove that a check was left out,
// or to stop before reading its fields.
Json check_named(const Json& report, const std::string& name) {
  for (const Json& check : report["checks"]) {
    if (check["name"] == name) return check;
  }
  return nullptr;
}

class Doctor : public OperatorHost {
 protected:
  void SetUp() override {
    FakeCodex::link_into(tools.bin());
    healthy();
  }
  // Every stand-in answers as on a healthy host.
  void healthy() {
    // Sets the account again as well, so that a later call to healthy() undoes an API-key account
    // or omitted flags from an earlier case.
    codex.set(Json{{"account", {{"type", "chatgpt"}, {"email", "dev@example.com"}}}});
    const Json healthy_answer{{"service", "tarv"}, {"configured", true}};
    service.route("GET", "/health", FakeResponse::json(200, healthy_answer));
    // The public address must give the same answer as the local one; a configured value of false
    // here fails the public HTTPS check.
    public_site.route("GET", "/health", FakeResponse::json(200, healthy_answer));
    github.route("GET", "/app",
                 FakeResponse::json(200, Json{{"slug", "tarv-app"},
                                              {"permissions", {{"contents", "read"}, {"pull_requests", "write"}, {"issues", "write"}}},
                                              {"events", {"pull_request", "push", "issue_comment"}}}));
    // Has to agree with the publicUrl that configure_host() writes, plus the webhook path, or the
    // GitHub App check fails.
    hook_points_at(public_site.url() + "/webhooks/github");
    extra_env["TARV_GITHUB_API_URL"] = github.url();
    // Makes the tarv process accept the certificate of public_site, which is signed by the test
    // authority and by no root that the system knows.
    extra_env["SSL_CERT_FILE"] = (root.path() / "ca.pem").string();
    write_file(root.path() / "ca.pem", ca.cert_pem());
    // Both verbs are answered for this home's unit name only, so a query for another unit does not
    // match these rules.
    startup_rules({{{"args", {"--user", "is-enabled", unit()}}, {"stdout", "enabled\n"}},
                   {{"args", {"--user", "is-active", unit()}}, {"stdout", "active\n"}}});
  }

  // Writes a complete configuration for the role, with a real RSA key so that the App's JWT can be
  // signed. The ping route comes after configure() because it reads the worker id back from the
  // file just written.
  void configure_host(const std::string& role) {
    configure(role, Json{{"publicUrl", public_site.url()},
                         {"app", {{"id", 1}, {"slug", "tarv-app"}, {"pem", test_rsa_key().pkcs1_pem}, {"webhookSecret", "hook"}}}});
    service.route("POST", "/worker/ping", FakeResponse::json(200, Json{{"id", config_file()["worker"]["id"]}}));
  }
  void hook_points_at(const std::string& url) {
    github.route("GET", "/app/hook/config",
                 FakeResponse::json(200, Json{{"url", url}, {"content_type", "json"}, {"insecure_ssl", "0"}}));
  }
  std::string unit() const { return service_unit_name(home); }
  // Replaces the systemctl stand-in's rules.
  void startup_rules(const Json& rules) { write_json_file(user_home / ".fake-tools" / "systemctl.json", Json{{"rules", rules}}); }

  // Runs doctor with JSON output and checks its exit status and standard error on the way. The
  // report is read from standard output even when the status is 1, since a failed check is a
  // result and does not suppress the report.
  Json doctor(const std::vector<std::string>& extra, int expected_status) {
    std::vector<std::string> args{"--format", "json", "doctor"};
    args.insert(args.end(), extra.begin(), extra.end());
    const TarvRun run = tarv(args);
    EXPECT_EQ(run.status, expected_status) << run.err;
    EXPECT_EQ(run.err, expected_status == 0 ? "" : "Error: Doctor found problems\n");
    return Json::parse(run.out);
  }

  FakeCodex codex{home};
  RoutedHttpServer github;
  // Declared before public_site, whose certificate it issues; members are built in the order of
  // declaration.
  TestCertificateAuthority ca;
  RoutedHttpServer public_site{nullptr, ca.issue({"localhost"}, {"127.0.0.1"})};
};

TEST_F(Doctor, HealthyHostPassesEveryCheckOfItsRole) {
  configure_host("both");
  Json report = doctor({"--runtime"}, 0);
  EXPECT_EQ(report["ok"], true);
  // The "both" role joins the service checks and the worker checks in one list, with persistent
  // startup last.
  EXPECT_EQ(check_names(report), (Names{"local connection service", "public HTTPS", "GitHub App", "worker pairing",
                                        "subscription authentication", "review runtime", "persistent startup"}));
  for (const Json& check : report["checks"]) {
    EXPECT_EQ(check["ok"], true) << check.dump();
    // Exactly name, ok and detail; a fourth field would change the format that scripts read.
    EXPECT_EQ(check.size(), 3u);
  }
  EXPECT_EQ(check_named(report, "local connection service")["detail"],
            Json::parse(R"({"repositories":0,"workers":0,"jobs":0,"activeJobs":0,"draining":false})"));
  EXPECT_EQ(check_named(report, "public HTTPS")["detail"], Json({{"service", "tarv"}, {"configured", true}}));
  EXPECT_EQ(check_named(report, "GitHub App")["detail"], "tarv-app");
  EXPECT_EQ(check_named(report, "worker pairing")["detail"], config_file()["worker"]["id"]);
  // Only the email is compared, so the detail may carry further account fields.
  EXPECT_EQ(check_named(report, "subscription authentication")["detail"]["email"], "dev@example.com");
  EXPECT_EQ(check_named(report, "review runtime")["detail"]["ok"], true);
  EXPECT_EQ(check_named(report, "persistent startup")["detail"], "enabled, active");

  // The ping carries the worker's token; the App's requests its JWT.
  bool pinged = false;
  // The service also receives the health and admin requests of other checks, so the ping is picked
  // out by its path. The flag catches the case where the loop finds none and would check nothing.
  for (const FakeRequest& request : service.requests()) {
    if (request.path != "/worker/ping") continue;
    pinged = true;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("authorization"), "Bearer " + config_file()["worker"]["token"].get<std::string>());
    EXPECT_EQ(request.body, "{}");
  }
  EXPECT_TRUE(pinged);
  // One request for the App itself and one for its webhook settings, as routed in healthy().
  ASSERT_EQ(github.requests().size(), 2u);
  // A JWT starts with the base64 form of a JSON object, and the opening {" always encodes to "ey".
  // This tells it from an opaque token without checking the signature.
  EXPECT_EQ(github.requests()[0].header("authorization").rfind("Bearer ey", 0), 0u);

  // Without --runtime the Codex capability check is left out, not skipped.
  report = doctor({}, 0);
  // Null means that the entry is absent, so the report has six checks where the first run had
  // seven.
  EXPECT_EQ(check_named(report, "review runtime"), nullptr);
  EXPECT_EQ(report["checks"].size(), 6u);

  const TarvRun text = tarv({"doctor"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("[OK] persistent startup"), std::string::npos) << text.out;
}

TEST_F(Doctor, EachRoleRunsItsOwnChecks) {
  struct Case {
    std::string role;
    Names names;
  };
  const Case cases[] = {
      {"service", {"local connection service", "public HTTPS", "GitHub App", "persistent startup"}},
      {"worker", {"connection service reachable", "worker pairing", "subscription authentication", "review runtime",
                  "persistent startup"}},
  };
  for (const Case& c : cases) {
    configure_host(c.role);
    const std::size_t codex_runs = codex.calls().size();
    const std::size_t github_requests = github.requests().size();
    std::size_t admin_requests = 0;
    // The comparison yields 0 or 1, so the sum is the number of requests whose path starts with
    // /admin/.
    for (const FakeRequest& request : service.requests()) admin_requests += request.path.rfind("/admin/", 0) == 0;

    const Json report = doctor({"--runtime"}, 0);
    EXPECT_EQ(check_names(report), c.names) << c.role;
    std::size_t admin_after = 0;
    for (const FakeRequest& request : service.requests()) admin_after += request.path.rfind("/admin/", 0) == 0;
    if (c.role == "worker") {
      // A worker host may use the service's public and worker routes, but not its admin routes,
      // and it has no reason to ask GitHub.
      EXPECT_EQ(admin_after, admin_requests);
      EXPECT_EQ(github.requests().size(), github_requests);
    } else {
      // A service host has no worker, so --runtime must not start Codex there.
      EXPECT_EQ(codex.calls().size(), codex_runs);
    }
  }
}

TEST_F(Doctor, AStoppedServiceFailsFirstAndTheRestStillRun) {
  // Holds the address of a server that lives only inside the block below, so that nothing is left
  // there to answer.
  std::string gone_url;
  {
    RoutedHttpServer gone;
    gone_url = gone.url();
  }
  configure_host("service");
  Json config = config_file();
  config["serviceUrl"] = gone_url;
  // Only serviceUrl changes. The public site, GitHub and systemctl still answer as on a healthy
  // host, so the local connection is the one check that can fail.
  save_config(home, config);

  const TarvRun run = tarv({"doctor"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Doctor found problems\n");
  EXPECT_NE(run.out.find("[FAIL] local connection service"), std::string::npos) << run.out;
  // The last check in the list passes, which shows that the first failure did not end the run.
  EXPECT_NE(run.out.find("[OK] persistent startup"), std::string::npos) << run.out;

  const Json report = doctor({}, 1);
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(check_names(report), (Names{"local connection service", "public HTTPS", "GitHub App", "persistent startup"}));
  const std::string detail = check_named(report, "local connection service")["detail"];
  const std::string expected =
      "Could not reach Tarv at " + gone_url + ". Run tarv start on the service machine, then tarv doctor.: ";
  EXPECT_EQ(detail.rfind(expected, 0), 0u) << detail;
  // The expected text ends in ": ", so a longer detail means that the underlying connection error
  // follows the advice.
  EXPECT_GT(detail.size(), expected.size());
  for (const char* later : {"public HTTPS", "GitHub App", "persistent startup"}) {
    EXPECT_EQ(check_named(report, later)["ok"], true) << later;
  }

  // Where no user manager could start it, the check names tarv run as well.
  startup_rules({{{"prefix", {"--user"}}, {"stderr", "Failed to connect to bus: No medium found\n"}, {"exit", 1}}});
  // The prefix rule matches every systemctl call that starts with --user, as on a machine without
  // a user manager. The connection check is read by its index because it comes first in the
  // report.
  const std::string unmanaged = doctor({}, 1)["checks"][0]["detail"];
  const std::string hinted = "Could not reach Tarv at " + gone_url +
                             ". Run tarv start on the service machine, then tarv doctor.\n" + kForegroundRunHint + ": ";
  EXPECT_EQ(unmanaged.rfind(hinted, 0), 0u) << unmanaged;
}

// Each case breaks one thing on an otherwise healthy host and names the check that must report it.
// The loop then requires the other checks to pass, so a failure that spreads is caught too.
TEST_F(Doctor, FailuresExplainThemselves) {
  struct Case {
    std::string role;
    std::function<void()> arrange;
    std::string check;
    std::string detail;  // its beginning; empty: any text
    std::string last_systemctl = "";  // the verb of the last systemctl run, when it matters
  };
  const Case cases[] = {
      {"service",
       [this] {
         // The service answers over HTTPS but says it is not configured, so a successful status
         // alone is not enough.
         public_site.route("GET", "/health", FakeResponse::json(200, Json{{"service", "tarv"}, {"configured", false}}));
       },
       "public HTTPS", "HTTPS does not reach this configured Tarv service"},
      {"worker",
       [this] { service.route("GET", "/health", FakeResponse::json(503, Json::object())); },
       "connection service reachable", "HTTP status 503 Service Unavailable"},
      {"service",
       [this] {
         // Works on the file that configure_host() has just written, which is why arrange() runs
         // after it.
         Json config = config_file();
         config["app"] = nullptr;
         save_config(home, config);
       },
       "GitHub App", "GitHub App registration incomplete"},
      {"service", [this] { hook_points_at("https://elsewhere.example/webhooks/github"); }, "GitHub App",
       "The GitHub App webhook must use "},
      {"worker", [this] { service.route("POST", "/worker/ping", FakeResponse::json(200, Json{{"id", "other"}})); },
       "worker pairing", "Pairing belongs to another worker"},
      {"worker", [this] { service.route("POST", "/worker/ping", FakeResponse::json(401, Json::object())); },
       "worker pairing", "HTTP status 401 Unauthorized"},
      {"worker", [this] { codex.set(Json{{"account", {{"type", "apiKey"}}}}); }, "subscription authentication",
       "Sign in to a ChatGPT subscription with tarv login. API-key authentication is not supported."},
      {"worker", [this] { codex.set(Json{{"account", {{"type", "chatgpt"}}}, {"omit_flags", {"--ignore-rules"}}}); },
       "review runtime", "{\"ok\":false,"},
      {"service",
       [this] {
         // Exit status 1 with nothing on standard error: the detail can name only the status,
         // followed by the hint for a silent systemctl.
         startup_rules({{{"prefix", {"--user", "is-enabled"}}, {"stdout", "disabled\n"}, {"exit", 1}}});
       },
       // is-active runs once more, only to ask whether a user manager answers.
       "persistent startup", "systemctl exited exit status: 1\n" + std::string(kSilentSystemctlHint), "is-active"},
      {"service",
       [this] {
         // Enabled but not running. Status 3 in the detail shows that the failure comes from
         // is-active and that is-enabled was accepted.
         startup_rules({{{"prefix", {"--user", "is-enabled"}}, {"stdout", "enabled\n"}},
                          {{"prefix", {"--user", "is-active"}}, {"stdout", "inactive\n"}, {"exit", 3}}});
       },
       "persistent startup", "systemctl exited exit status: 3\n" + std::string(kSilentSystemctlHint), "is-active"},
      {"service",
       [this] {
         // Here is-active exits with 0 but prints "activating", so the check must read the word
         // and not rely on the status.
         startup_rules({{{"prefix", {"--user", "is-enabled"}}, {"stdout", "enabled\n"}},
                          {{"prefix", {"--user", "is-active"}}, {"stdout", "activating\n"}}});
       },
       "persistent startup", "Tarv service is not active"},
      // Without a user manager (is-enabled reads unit files without one, and
      // says nothing on standard error), setup cannot help: the advice is
      // the route without systemd.
      {"service",
       [this] {
         startup_rules({{{"prefix", {"--user"}}, {"stderr", "Failed to connect to bus: No medium found\n"}, {"exit", 1}}});
       },
       "persistent startup", kNoSystemdStartupHint, "is-active"},
      {"worker",
       [this] {
         // The narrower rule stands before the general one: is-enabled answers "not-found" on
         // standard output, while other verbs fail with the bus error. It takes the is-active call
         // to learn that no user manager is there.
         startup_rules({{{"prefix", {"--user", "is-enabled"}}, {"stdout", "not-found\n"}, {"exit", 4}},
                        {{"prefix", {"--user"}}, {"stderr", "Failed to connect to bus: No medium found\n"}, {"exit", 1}}});
       },
       "persistent startup", kNoSystemdStartupHint, "is-active"},
  };
  for (const Case& c : cases) {
    // The order matters: healthy() undoes the previous case, configure_host() writes the file for
    // this role, and arrange() breaks one part last so that nothing overwrites it.
    healthy();
    configure_host(c.role);
    c.arrange();
    const Json report = doctor({"--runtime"}, 1);
    const Json failed = check_named(report, c.check);
    // Ends the test if the check is absent, before its fields are read from a null value.
    ASSERT_TRUE(failed.is_object()) << c.check;
    EXPECT_EQ(failed["ok"], false) << c.check;
    const std::string detail = failed["detail"];
    EXPECT_FALSE(detail.empty()) << c.check;
    // Compares only as many characters as the case gives. "The GitHub App webhook must use " stops
    // before the address, which contains a port that differs between runs.
    EXPECT_EQ(detail.substr(0, c.detail.size()), c.detail) << c.check;
    // Only the failing check fails (an API-key account also fails the catalogue read of the runtime check).
    for (const Json& check : report["checks"]) {
      const bool follows = c.check == "subscription authentication" && check["name"] == "review runtime";
      if (check["name"] != c.check && !follows) {
        EXPECT_EQ(check["ok"], true) << c.check << ": " << check.dump();
      }
    }
    if (!c.last_systemctl.empty()) {
      // The arguments are --user, the verb and the unit, so index 1 is the verb.
      EXPECT_EQ(tools.call_args("systemctl").back().at(1), c.last_systemctl);
    }
  }
}

}  // namespace
}  // namespace tarv::test
