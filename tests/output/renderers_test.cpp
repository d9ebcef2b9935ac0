// The readable texts of command results, against whole expected texts where
// their layout is fixed.
#include <gtest/gtest.h>

#include <string>

#include "output/command_text.hpp"
#include "output/time_display.hpp"

namespace tarv {
namespace {

// Builds JSON results, hands them with a command name to render_command_text and checks the
// returned string; the fixtures are shaped to reach cut cells, list limits, fallback words and
// closing hints in few calls. Small documents go through j, while service_status and configuration
// build the two large ones afresh on each call, so a test can change its copy without affecting
// another. kBase ties the numeric timestamps to the clock times written in the expected texts. The
// later tests also cover command_result_output, which returns either that readable text or
// indented JSON, with a closing newline in both cases.
Json j(const char* text) { return Json::parse(text); }

// The instant lies 7.089 seconds past the minute, and the display drops seconds, so subtracting i
// minutes moves the shown time by exactly i minutes: i = 3 gives 05:03. Changing this value means
// changing the dates in the expected texts.
constexpr std::int64_t kBase = 1772600767089;  // 2026-03-04 05:06 UTC

// A service with three repositories, three workers, twelve open jobs (the
// only held one sorts eleventh) and seven finished ones, while draining.
Json service_status() {
  // The order of insertion matters: k0 to k9 take indexes 0 to 9, held-old is 10, q is 11 and the
  // finished jobs start at 12, which the patch by index further down relies on.
  Json jobs = Json::array();
  for (int i = 0; i < 10; ++i) {
    // Paused and failed alternate while the times fall by a minute per job. The expected list
    // keeps them interleaved, k0, k1, k2 and so on, which holds only if both states share one sort
    // group and time alone decides inside it.
    Json job{{"key", fmt::format("k{}", i)},
             {"repo", "acme/web"},
             {"number", 100 + i},
             {"state", i % 2 != 0 ? "failed" : "paused"},
             {"updatedAt", kBase - i * 60000}};
    // The line break inside the reason checks that a note is folded to one line: the expected text
    // has a space between the two sentences.
    if (i == 0) job["reason"] = "Codex could not sign in.\nRun tarv login.";
    jobs.push_back(job);
  }
  // A day older than kBase, so it sorts behind the ten paused and failed jobs and falls past the
  // ten listed rows. The release hint must still appear, so the renderer has to look for held jobs
  // in the whole list and not just in the rows it prints.
  jobs.push_back({{"key", "held-old"}, {"repo", "acme/api"}, {"number", 7}, {"state", "held"},
                  {"updatedAt", kBase - 86400000}});
  // This job has the newest time of the open ones along with k0, yet comes last because queued
  // ranks below paused, failed and held. As it isn't listed, its long repository name must not
  // widen the table and its reason must not be printed.
  jobs.push_back({{"key", "q"}, {"repo", "acme/an-extremely-long-repository-name-here"}, {"number", 4242},
                  {"state", "queued"}, {"updatedAt", kBase}, {"reason", "Waiting for a worker"}});
  const char* finished[] = {"completed", "cancelled", "superseded"};
  // States cycle through the three finished words, and job i ends i + 1 hours before kBase: done2
  // is superseded and shows 02:06. With seven jobs and five rows listed, two are left for the
  // "more" line.
  for (int i = 0; i < 7; ++i) {
    jobs.push_back({{"key", fmt::format("done{}", i)}, {"repo", "acme/web"}, {"number", 10 + i},
                    {"state", finished[i % 3]}, {"updatedAt", kBase - 3600000 * (i + 1)}});
  }
  // Index 12 is done0, the newest finished job, so it stays in the recent list. Its label, 43
  // characters of repository plus " #10", is 47 long and gets cut to 40 in the table; the note
  // below must then spell out the full name before the reason.
  jobs[12]["repo"] = "acme/an-extremely-long-repository-name-here";
  jobs[12]["reason"] = "Posted after a retry";
  // The repositories cover a named author list, the everyone policy, which must win over the
  // authors still stored, and an empty list shown as None. The workers cover one that has not
  // connected and carries no defaults, one whose model is null and one with a model. The long name
  // and long ID are there to be cut and then repeated in full below their tables.
  return Json{{"repos", Json::array({Json{{"name", "acme/web"}, {"policy", "selected"}, {"authors", {"dev-one", "maint2"}}},
                                     Json{{"name", "acme/" + std::string(45, 'x')}, {"policy", "everyone"},
                                          {"authors", {"ignored"}}},
                                     Json{{"name", "acme/api"}, {"policy", "selected"}, {"authors", Json::array()}}})},
              {"workers", Json::array({Json{{"id", "w-never"}, {"lastSeen", 0}},
                                       Json{{"id", "w-" + std::string(40, 'f')}, {"lastSeen", kBase},
                                            {"defaults", {{"model", nullptr}}}},
                                       Json{{"id", "w-ok"}, {"lastSeen", kBase}, {"defaults", {{"model", "gpt-5.2"}}}}})},
              {"jobs", jobs},
              {"draining", true}};
}

// Fixes the whole layout of the service view, including blank lines, column widths and the order
// of the closing hints. A listed job with a reason gets a note under its table: on the same line
// as the label when the label fits, as for acme/web #100, or under a "Pull request:" line when the
// cell was cut.
TEST(StatusText, ServiceWithLongLists) {
  EXPECT_EQ(render_command_text("status", service_status()), R"(Tarv status
  Service             Draining. New reviews are on hold.
  Overview            3 repositories / 3 workers / 19 reviews

Repositories
  Repository                                      Reviews for
  acme/web                                        dev-one, maint2
  acme/xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...  Everyone
  acme/api                                        None

  Full repository name: acme/xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx

Workers
  Worker                                Last connected        Model
  w-never                               Never                 Awaiting connection
  w-fffffffffffffffffffffffffffffff...  2026-03-04 05:06 UTC  Not configured
  w-ok                                  2026-03-04 05:06 UTC  gpt-5.2

  Full worker ID: w-ffffffffffffffffffffffffffffffffffffffff

Open reviews (12)
  Pull request   Status  Last updated
  acme/web #100  Paused  2026-03-04 05:06 UTC
  acme/web #101  Failed  2026-03-04 05:05 UTC
  acme/web #102  Paused  2026-03-04 05:04 UTC
  acme/web #103  Failed  2026-03-04 05:03 UTC
  acme/web #104  Paused  2026-03-04 05:02 UTC
  acme/web #105  Failed  2026-03-04 05:01 UTC
  acme/web #106  Paused  2026-03-04 05:00 UTC
  acme/web #107  Failed  2026-03-04 04:59 UTC
  acme/web #108  Paused  2026-03-04 04:58 UTC
  acme/web #109  Failed  2026-03-04 04:57 UTC

  acme/web #100: Codex could not sign in. Run tarv login.

  2 more. Use tarv status --format json for the full list.

Recent reviews
  Pull request                              Status                  Last updated
  acme/an-extremely-long-repository... #10  Completed               2026-03-04 04:06 UTC
  acme/web #11                              Cancelled               2026-03-04 03:06 UTC
  acme/web #12                              Replaced by newer code  2026-03-04 02:06 UTC
  acme/web #13                              Completed               2026-03-04 01:06 UTC
  acme/web #14                              Cancelled               2026-03-04 00:06 UTC

  Pull request: acme/an-extremely-long-repository-name-here #10
  Posted after a retry

  2 more. Use tarv status --format json for the full list.

Run tarv release to queue held reviews.

Resume a saved review: tarv resume OWNER/REPO NUMBER
Start it over: tarv restart OWNER/REPO NUMBER

Run tarv undrain to accept new reviews again.)");
}

// A document that lists the newest finished jobs of many stored: the
// overview counts what is stored and the hint says what the JSON holds.
TEST(StatusText, ServiceStoringMoreThanItLists) {
  // The fixture itself lists 19 jobs, 12 open and 7 finished, so a larger stored count can only
  // stand for finished jobs left out of the document.
  Json status = service_status();
  status["storedJobs"] = 2012;  // 12 open, 7 of 2000 finished listed
  const std::string text = render_command_text("status", status);
  EXPECT_NE(text.find("3 repositories / 3 workers / 2012 reviews\n"), std::string::npos) << text;
  // The count is 2012 stored, less 12 open, less the 5 rows shown, which gives 1995. The hint
  // promises the newest 7 because that is how many finished jobs the JSON carries.
  EXPECT_NE(text.find("Posted after a retry\n\n  1995 more. Use tarv status --format json for the newest 7.\n"),
            std::string::npos)
      << text;
  // The open list is complete in the document, so its remainder stays 12 - 10 = 2 and its hint
  // still offers the full list, untouched by the stored count.
  EXPECT_NE(text.find("  2 more. Use tarv status --format json for the full list.\n\nRecent reviews"), std::string::npos)
      << text;
  // Listing every stored job, the text is as without the count.
  status["storedJobs"] = 19;
  // 19 equals the number of jobs in the document, the boundary at which the wording must fall back
  // to that of a result without storedJobs.
  EXPECT_EQ(render_command_text("status", status), render_command_text("status", service_status()));
}

// The same command name yields a different layout when the result describes a worker process and
// not the service, so the shape of the JSON has to decide. Covered are a busy worker, a result
// with nothing but a message, and a stopped worker with no report time.
TEST(StatusText, WorkerHost) {
  Json active = Json::array();
  for (int i = 0; i < 11; ++i) active.push_back({{"repo", "acme/web"}, {"number", i + 1}, {"state", "reviewing"}});
  // Overwrites the second entry with a long repository and another state. It keeps its place
  // between #1 and #3 in the expected table, so the active list follows the order of the document.
  active[1] = {{"repo", "acme/" + std::string(60, 'l')}, {"number", 2}, {"state", "publishing"}};
  // The report time is a string with an offset: 07:06 at +02:00 has to come out as 05:06 UTC, the
  // same instant as kBase. The state "draining" reads as finishing active reviews here, unlike the
  // service's own draining flag.
  Json worker{{"pid", 42}, {"state", "draining"}, {"connection", "connected"},
              {"updatedAt", "2026-03-04T07:06:07.089+02:00"}, {"active", active}};
  EXPECT_EQ(render_command_text("status", worker), R"(Tarv worker
  Status              Finishing active reviews
  Service connection  Connected
  Last reported       2026-03-04 05:06 UTC

Active reviews (11)
  Pull request                                                  Status
  acme/web #1                                                   Reviewing
  acme/lllllllllllllllllllllllllllllllllllllllllllllllll... #2  Posting review
  acme/web #3                                                   Reviewing
  acme/web #4                                                   Reviewing
  acme/web #5                                                   Reviewing
  acme/web #6                                                   Reviewing
  acme/web #7                                                   Reviewing
  acme/web #8                                                   Reviewing
  acme/web #9                                                   Reviewing
  acme/web #10                                                  Reviewing

  Pull request: acme/llllllllllllllllllllllllllllllllllllllllllllllllllllllllllll #2
  1 more. Use tarv status --format json for the full list.

This is the worker's last report. Run tarv doctor to check its health.)");
  // With a message the status rows, the table and the closing hint are all dropped, and the line
  // break in the message is folded to a space.
  EXPECT_EQ(render_command_text("status", j(R"({"message":"Worker is not running.\nRun tarv start."})")), R"(Tarv worker

Worker is not running. Run tarv start.)");
  // A missing updatedAt reads as Never, and an empty active list keeps its heading with a count of
  // 0 and a plain sentence in place of the table.
  EXPECT_EQ(render_command_text("status", j(R"({"state":"stopped","connection":"stopped","active":[]})")), R"(Tarv worker
  Status              Stopped
  Service connection  Stopped
  Last reported       Never

Active reviews (0)
  No reviews running.

This is the worker's last report. Run tarv doctor to check its health.)");
}

// Checks can hold checks, and a detail may be text, an object or a string that itself contains
// JSON. The test fixes how these forms are told apart and how the headline counts failures.
TEST(DoctorText, NestedGroupAndJsonTextDetail) {
  // A check passes only with a boolean true: "numbers" has no ok field and the nested check has
  // the string "true", so both read FAIL. The headline still says 2, for "worker codex" and
  // "numbers", because failures inside a group are not counted on their own. The service detail is
  // a string of JSON and must be parsed to be recognised, while "0.98.0" isn't valid JSON and
  // stays text. A check without a name is titled Check.
  Json report = j(R"({"ok": false, "checks": [
    {"name": "configuration", "ok": true, "detail": {"role": "both", "adminToken": "[hidden]", "worker": {"id": "w1"}}},
    {"name": "service", "ok": true, "detail": "{\"service\":\"tarv\"}"},
    {"name": "worker\n\tcodex", "ok": false, "detail": {"checks": [
       {"name": "codex version", "ok": true, "detail": "0.98.0"},
       {"name": "subscription authentication", "ok": true, "detail": {"type": "chatgpt", "email": "ops@example.com"}},
       {"ok": "true", "detail": "Codex exited with status 1"}], "warning": "Codex is older than tested"}},
    {"name": "queue", "ok": true, "detail": {"repositories": 2, "workers": 1, "activeJobs": 3, "draining": true}},
    {"name": "proxy", "ok": true, "detail": {"type": "proxy"}},
    {"name": "numbers", "detail": "42"}],
    "warnings": ["Disk nearly full"]})");
  EXPECT_EQ(render_command_text("doctor", report), R"(Tarv health check: 2 checks need attention.

[OK] configuration
  Role: both
  Admin token: [hidden]
  Worker
    Id: w1

[OK] service
  Tarv is reachable.

[FAIL] worker codex

  [OK] codex version
    0.98.0

  [OK] subscription authentication
  ChatGPT subscription, ops@example.com

  [FAIL] Check
    Codex exited with status 1

Warning: Codex is older than tested

[OK] queue
  2 repositories, 1 workers, 3 open reviews
  New reviews are on hold. Run tarv undrain to resume.

[OK] proxy
  Account proxy

[FAIL] numbers
  42

Warning: Disk nearly full)");
  // The detail is the string "null", not a JSON null; once parsed it becomes null and is shown as
  // Not set.
  EXPECT_EQ(render_command_text("doctor", j(R"({"ok":true,"checks":[{"name":"a","ok":true,"detail":"null"}]})")), R"(Tarv health check: all 1 checks passed.

[OK] a
  Not set)");
}


// A configuration whose credentials still hold values: the view must not
// show any of them, whatever the role.
Json configuration(const char* role) {
  // The credential values share the marker SECRET, so one search can detect a leak of whichever
  // value, including the one nested under pendingApp. A credential added here needs the same
  // marker to be covered. Other fields are picked for their wording: a null model, helpers without
  // an effort, and a time limit of 0, which reads as No limit.
  Json config = j(R"({"version": 1, "role": null, "operator": "octo-cat", "publicUrl": "https://tarv.example.com",
    "port": 8787, "bind": "127.0.0.1", "adminToken": "SECRET-admin", "serviceUrl": "http://127.0.0.1:8787",
    "worker": {"id": "0123456789abcdef0123456789abcdef", "token": "SECRET-worker", "concurrency": 3, "codex": "codex",
      "codexHome": "/home/op/.local/share/tarv/codex", "model": null, "effort": "high",
      "subagents": {"mode": "configured", "max": 4, "model": "gpt-mini"},
      "retry": {"mode": "fixed", "count": 10, "delayMs": 5000}, "timeoutMs": 0},
    "catchUp": {"enabled": true, "threshold": 10}, "auditIntervalMs": 3600000, "retentionDays": 7,
    "ingress": {"type": "funnel"},
    "app": {"id": 7, "slug": "tarv-review", "pem": "SECRET-pem", "webhookSecret": "SECRET-hook"},
    "pendingApp": {"app": {"pem": "SECRET-pending"}}})");
  // A null pointer leaves the JSON null from the literal in place, which gives a configuration
  // with no role chosen.
  if (role != nullptr) config["role"] = role;
  return config;
}

// The role decides which sections appear, even though the fixture holds the settings of both sides
// in every case. Whole texts are compared for the three known roles, and single rows for an unset
// role.
TEST(ConfigView, ByRoleWithoutCredentials) {
  EXPECT_EQ(render_command_text("config", configuration("both")), R"(Tarv configuration
  Role                Service and review worker
  GitHub operator     octo-cat

Connection service
  Public URL          https://tarv.example.com
  Local address       127.0.0.1:8787
  GitHub App          tarv-review
  Public access       funnel

Review worker
  Worker ID           0123456789abcdef0123456789abcdef
  Service URL         http://127.0.0.1:8787
  Model               Not configured; choose with tarv models
  Reasoning effort    high
  Concurrent reviews  3
  Review helpers      Up to 4; gpt-mini, inherited effort
  Retries             Up to 10 retries; 5 seconds between attempts
  Review time limit   No limit

Scheduling and history
  Catch-up scans      Enabled
  Approval threshold  10 reviews in a catch-up batch
  GitHub audit        Every 1 hour
  History retention   7 days

Credentials are hidden.
Change a setting: tarv config KEY VALUE
Example: tarv config worker.concurrency 3
Use tarv config --help to see editable settings.)");
  // Without the service sections there is no "Scheduling and history" heading, so the retention
  // row moves to the end of the review worker section and must not get lost.
  EXPECT_EQ(render_command_text("config", configuration("worker")), R"(Tarv configuration
  Role                Review worker
  GitHub operator     octo-cat

Review worker
  Worker ID           0123456789abcdef0123456789abcdef
  Service URL         http://127.0.0.1:8787
  Model               Not configured; choose with tarv models
  Reasoning effort    high
  Concurrent reviews  3
  Review helpers      Up to 4; gpt-mini, inherited effort
  Retries             Up to 10 retries; 5 seconds between attempts
  Review time limit   No limit
  History retention   7 days

Credentials are hidden.
Change a setting: tarv config KEY VALUE
Example: tarv config worker.concurrency 3
Use tarv config --help to see editable settings.)");
  Json service = configuration("service");
  // An app with an ID but no slug has no name to show, so the row says Registered instead.
  service["app"] = j(R"({"id": 7})");
  EXPECT_EQ(render_command_text("config", service), R"(Tarv configuration
  Role                Connection service
  GitHub operator     octo-cat

Connection service
  Public URL          https://tarv.example.com
  Local address       127.0.0.1:8787
  GitHub App          Registered
  Public access       funnel

Scheduling and history
  Catch-up scans      Enabled
  Approval threshold  10 reviews in a catch-up batch
  GitHub audit        Every 1 hour
  History retention   7 days

Credentials are hidden.
Change a setting: tarv config KEY VALUE
Example: tarv config worker.concurrency 3
Use tarv config --help to see editable settings.)");
  Json unknown = configuration(nullptr);
  unknown["app"] = nullptr;
  // The word "yes" is not a boolean true, so catch-up must read as Disabled; the missing threshold
  // falls back to Not set.
  unknown["catchUp"] = j(R"({"enabled": "yes"})");
  // A role of none of the three words shows every section.
  std::string text = render_command_text("config", unknown);
  // The newlines in these fragments anchor them to whole rows or headings, so a heading's words
  // inside another line can't satisfy the search.
  for (const char* row : {"  Role                Not set\n", "\nConnection service\n", "  GitHub App          Not registered\n",
                          "\nReview worker\n", "\nScheduling and history\n", "  Catch-up scans      Disabled\n",
                          "  Approval threshold  Not set reviews in a catch-up batch\n"}) {
    EXPECT_NE(text.find(row), std::string::npos) << row;
  }
  for (const char* role : {"both", "worker", "service"}) {
    EXPECT_EQ(render_command_text("config", configuration(role)).find("SECRET"), std::string::npos) << role;
  }
}

// Covers a fresh catalog with models and a saved, empty one. They differ in the row under the
// title, Retrieved or Catalog, and the empty one replaces the table and the choosing hints with
// advice to log in.
TEST(ModelsText, TableCachedAndEmpty) {
  // The first model has both names and shows "model"; the second lacks that key and falls back to
  // "id". In the third the key exists but is null, which still hides the ID and gives Not set.
  // With no effort list its middle cell is blank, yet padded so the last column stays aligned.
  Json catalog = j(R"({"models": [
      {"model": "gpt-5.2", "id": "ignored", "supportedReasoningEfforts": [{"reasoningEffort": "low"},
        {"reasoningEffort": "medium"}, {"reasoningEffort": "high"}], "defaultReasoningEffort": "medium"},
      {"id": "gpt-5.2-codex-with-a-long-name", "supportedReasoningEfforts": [{"reasoningEffort": "high"}],
        "defaultReasoningEffort": "high"},
      {"model": null, "id": "shadowed"}],
    "retrievedAt": "2026-03-04T05:06:07.089Z", "cached": false})");
  EXPECT_EQ(render_command_text("models", catalog), R"(Available review models
  Retrieved           2026-03-04 05:06 UTC

  Model                           Reasoning effort   Default effort
  gpt-5.2                         low, medium, high  medium
  gpt-5.2-codex-with-a-long-name  high               high
  Not set                                            Not set

Choose a model: tarv config worker.model MODEL
Choose effort:  tarv config worker.effort LEVEL)");
  EXPECT_EQ(render_command_text("models", j(R"({"models": [], "retrievedAt": null, "cached": true,
      "warning": "Provider unreachable; showing the saved catalog"})")), R"(Available review models
  Catalog             Saved copy. The provider could not be reached.

No models available. Run tarv login, then tarv models again.

Warning: Provider unreachable; showing the saved catalog)");
}

// The result is an object keyed by repository name, so rows come from its keys in the order they
// were added. The 55-character name is cut in the table and repeated in full below, and an empty
// object yields the advice to enroll.
TEST(CatchUpText, TableNotesAndHint) {
  Json result = j(R"({"acme/web": {"queued": 3, "held": 0}})");
  result["acme/" + std::string(50, 'z')] = j(R"({"queued": 0, "held": 12})");
  EXPECT_EQ(render_command_text("catch-up", result), R"(Catch-up scan complete.

  Repository                                            Queued  Held for approval
  acme/web                                              3       0
  acme/zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz...  0       12

  Full repository name: acme/zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz

Large batches wait for your approval. Run tarv release to queue them.)");
  EXPECT_EQ(render_command_text("catch-up", Json::object()), R"(Catch-up scan complete.

No repositories enrolled. Run tarv enroll OWNER/REPO first.)");
}


// Runs one table of small results through both entry points, covering the commands whose text is
// short enough to state in one string.
TEST(CommandText, ShortRenderersByName) {
  struct Case {
    const char* name;
    const char* result;
    const char* text;
  };
  // Types matter as much as values here. A released count must be a whole number above zero, so -2
  // and 1.0 both read as nothing released, and "updated" must be boolean true, so 1 means up to
  // date. An empty or non-string key drops the name from the saved message. Missing requesters
  // read Not set, while an empty list reads None. Excluded pull requests are mentioned after
  // enroll but not after policy. The skip reason's three dots shrink to one, and unknown commands
  // list their fields or say Done.
  const Case cases[] = {
      {"stop", "{}", "Tarv stopped. Run tarv start when you are ready."},
      {"drain", "{}", "New reviews are on hold. Active reviews will finish.\nRun tarv undrain to accept new reviews again."},
      {"release", R"({"released": 0})", "No held reviews to release."},
      {"release", R"({"released": -2})", "No held reviews to release."},
      {"release", R"({"released": 1.0})", "No held reviews to release."},
      {"release", R"({"released": 1})", "Released 1 review into the review queue."},
      {"release", R"({"released": 3})", "Released 3 reviews into the review queue."},
      {"update", R"({"updated": true, "version": "0.4.0"})", "Tarv updated to 0.4.0 and restarted."},
      {"update", R"({"updated": 1, "version": "0.4.0"})", "Tarv is up to date."},
      {"update", R"({"updated": true, "version": "0.4.0", "restarted": false})", "Tarv updated to 0.4.0. Start tarv run again."},
      {"update", R"({"updated": true, "version": "0.3.1", "build": "0123456789abcdef"})",
       "Tarv updated to 0.3.1 (build 0123456789abcdef) and restarted."},
      {"update", R"({"updated": false, "version": "0.3.1", "build": "0123456789abcdef"})",
       "Tarv 0.3.1 (build 0123456789abcdef) is already installed."},
      {"config-set", R"({"key": "worker.model", "value": "m"})", "Saved worker.model.\nRun tarv service-restart to apply it."},
      {"config-set", R"({"key": ""})", "Configuration saved.\nRun tarv service-restart to apply it."},
      {"config-set", R"({"key": 5})", "Configuration saved.\nRun tarv service-restart to apply it."},
      {"backup", R"({"file": "/tmp/b.tarv", "files": ["a", "b"]})",
       "Encrypted backup saved.\n\n  File   /tmp/b.tarv\n  Saved  2 files"},
      {"restore", R"({"root": "/home/op/.local/share/tarv", "files": ["config.json"]})",
       "Backup restored.\n\n  Folder    /home/op/.local/share/tarv\n  Restored  1 file\n\nOn review workers, run tarv login "
       "to reconnect your account.\nRun tarv start when you are ready.\nSaved provider sessions are not included in "
       "backups."},
      {"pair", R"({"serviceUrl": null, "id": "0123", "token": "abcd"})",
       "Worker pairing created.\n\nOn the worker computer, run tarv setup --role worker.\nEnter these values when "
       "prompted:\n\n  Service URL         Not set\n  Worker ID           0123\n  Pairing token       abcd\n\nKeep the "
       "pairing token private. It gives this worker access to Tarv."},
      {"enroll",
       R"({"name": "acme/web", "policy": "selected", "authors": ["octo"], "requesters": [], "worker": "w1",
           "settings": {"model": "m", "timeoutMs": 90000}, "excluded": [4, 9]})",
       "Enrolled acme/web.\n  Reviews for         octo\n  Can request reviews None\n  Worker              w1\n\n"
       "Repository settings\n  Model               m\n  Review time limit   90 seconds\n\n2 already-open pull requests "
       "are excluded.\nTo include them: tarv catch-up acme/web --include-backlog"},
      {"policy", R"({"name": "acme/web", "policy": "everyone", "authors": ["x"], "settings": {}, "excluded": [1]})",
       "Updated acme/web.\n  Reviews for         Everyone\n  Can request reviews Not set\n  Worker              Not set"},
      {"review", R"({"skipped": "The pull request is a draft...", "repo": "o/r", "number": 4})",
       "Review not queued: The pull request is a draft."},
      {"pause", R"({"paused": 2, "repo": "o/r", "number": 4})",
       "Pause requested for o/r #4.\nUse tarv resume OWNER/REPO NUMBER to continue saved work."},
      {"pause", R"({"paused": 0})", "Pause requested.\nUse tarv resume OWNER/REPO NUMBER to continue saved work."},
      {"resume",
       R"({"state": "queued", "reason": "Resumed by\noperator", "settings": {"effort": null,
           "retry": {"mode": "progressive", "count": 3}}, "repo": "o/r", "number": 4})",
       "Review for o/r #4: Queued.\n\nResumed by operator\n  Reasoning effort    Not configured; choose with tarv "
       "models\n  Retries             Up to 3 retries; delays increase from 5 seconds to 5 minutes\n\nRun tarv status "
       "to follow its progress."},
      {"restart", R"({"state": "completed", "reviewUrl": "https://github.com/o/r/pull/4#r1", "number": 4})",
       "Review: Completed.\n\nView review: https://github.com/o/r/pull/4#r1"},
      {"cleanup", R"({"service": {"cleaned": true}, "worker": {"removed": ["a", "b"], "warnings": ["x"]}})",
       "Service history cleanup complete.\nRemoved expired files for 2 reviews.\n\nWarning: x"},
      {"cleanup", R"({"worker": {"removed": []}})", "No expired worker files to remove."},
      {"something-else", "{}", "Done."},
      {"something-else", R"({"version": "0.3.1"})", "Version: 0.3.1"},
      {"something-else", R"({"note": "  padded  "})", "Note: padded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_command_text(c.name, j(c.result)), c.text) << c.name << " " << c.result;
    // With JSON output off, the result must be the same text plus exactly one newline, so the
    // renderers themselves must not end in one.
    EXPECT_EQ(command_result_output(false, c.name, j(c.result)), std::string(c.text) + "\n");
  }
}

// Repository settings may be partial, and a part left out must be worded as inherited, without
// inventing a value. The wording shifts with what is missing: a delay with no mode is qualified
// with "if using a fixed schedule", because the mode in force isn't known from this result.
TEST(CommandText, RetrySettingsWording) {
  struct Case {
    const char* settings;
    const char* row;
  };
  // A helper maximum of 0 reads as Disabled even when a mode is set. In the third case the missing
  // delay goes through the duration display, which yields the word Inherited.
  for (auto c : {Case{R"({"retry": {"delayMs": 5000}})", "Inherited retry limit; 5 seconds between attempts if using a fixed schedule"},
                 Case{R"({"retry": {"count": 2}})", "Up to 2 retries; inherited retry schedule"},
                 Case{R"({"retry": {"mode": "fixed"}})", "Inherited retry limit; Inherited between attempts"},
                 Case{R"({"retry": null})", "Inherited retry limit; inherited retry schedule"},
                 Case{R"({"subagents": {"max": 0, "mode": "configured"}})", "Disabled"},
                 Case{R"({"subagents": {"mode": "inherit"}})", "Inherited helper limit; same model and effort as the review"},
                 Case{R"({"subagents": {"max": 2, "model": "m", "effort": "low"}})",
                      "Up to 2; inherited helper mode; model m; low effort"},
                 Case{R"({"subagents": {"mode": "configured", "effort": "low"}})",
                      "Inherited helper limit; inherited model, low effort"}}) {
    std::string text = render_command_text("repo-config", Json{{"name", "o/r"}, {"settings", j(c.settings)}});
    EXPECT_NE(text.find(c.row), std::string::npos) << c.settings << "\n" << text;
  }
}

TEST(CommandText, JsonOutputKeepsOrderAndIndents) {
  Json value = Json::object();
  // "b" is added before "a" so that sorted output would fail the comparison. The empty object
  // inside the array checks that empty containers stay on one line.
  value["b"] = Json::array({1, Json::object()});
  value["a"] = {{"c", nullptr}};
  EXPECT_EQ(command_result_output(true, "status", value),
            "{\n  \"b\": [\n    1,\n    {}\n  ],\n  \"a\": {\n    \"c\": null\n  }\n}\n");
  EXPECT_EQ(command_result_output(true, "x", Json::object()), "{}\n");
  EXPECT_EQ(command_result_output(true, "x", Json::array()), "[]\n");
}

}  // namespace
}  // namespace tarv
