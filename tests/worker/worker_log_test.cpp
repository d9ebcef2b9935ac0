/*
 * Tests the two steps by which text reaches a job's log. redact_worker_text replaces configured
 * secrets, an extra secret given by the caller and anything shaped like a known token;
 * append_worker_log writes the redacted text with a timestamp to a file named after the job. The
 * first is checked by comparing whole strings, so text that merely resembles a token must come
 * through untouched.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "test_support.hpp"
#include "util/base64.hpp"
#include "worker/worker_fixtures.hpp"
#include "worker/worker_log.hpp"

namespace tarv {
namespace {

namespace fs = std::filesystem;
using test::worker_config;

// Adds a second configured secret beside the worker token, so both can be looked for.
Json config_with_admin() {
  Json config = worker_config("http://x");
  config["adminToken"] = "admin-secret";
  return config;
}

TEST(WorkerLog, RedactsKnownSecretsTokensAndCredentials) {
  const Json config = config_with_admin();
  const std::string classic = "ghp_" + std::string(36, 'A');
  const std::string fine = "github_pat_11ABC_" + std::string(20, 'z');
  // This is the form in which git sends the token over HTTP. It does not contain the raw token, so
  // it has to be recognised separately, even without "basic" in front.
  const std::string basic = base64_encode(std::string("x-access-token:") + test::kInstallationToken);
  struct Case {
    std::string text, extra, expected;
  };
  // What precedes a match matters for short prefixes: "key%3Dsk-proj-a_b-1" is redacted after the
  // escape, while "1sk-1" and "risk-free" stay. The long GitHub forms are found even right after a
  // digit, letter or underscore. Separators, including non-ASCII blanks, are kept as they were.
  const Case cases[] = {
      {std::string("token ") + test::kWorkerToken + " again " + test::kWorkerToken + "; Authorization: Bearer abc.def",
       "", "token [redacted] again [redacted]; Authorization: Bearer [redacted]"},
      {"authorization=basic  " + basic + " tail", test::kInstallationToken, "authorization=basic  [redacted] tail"},
      {std::string("git failed for ") + test::kInstallationToken + " and " + basic + ", admin admin-secret",
       test::kInstallationToken, "git failed for [redacted] and [redacted], admin [redacted]"},
      {"keys " + classic + ", " + fine + " and sk-proj-ab_c-12 end", "", "keys [redacted], [redacted] and [redacted] end"},
      {"ghx_notatoken task-list gho_", "", "ghx_notatoken task-list gho_"},
      {"ghs_abc\u00e9d(x) \u00e9sk-1 ghu_1\u00a0Authorization:\u3000Bearer\u3000t\u00e9st next", "",
       "[redacted](x) \u00e9sk-1 [redacted]\u00a0Authorization:\u3000Bearer\u3000[redacted] next"},
      {"nothing to hide", "", "nothing to hide"},
      // Tokens right after a word character or inside a percent-escaped text.
      {"url x-access-token%3Aghs_" + std::string(36, 'b') + "@github.com", "",
       "url x-access-token%3A[redacted]@github.com"},
      {"1" + classic + " _" + fine + " id" + classic, "", "1[redacted] _[redacted] id[redacted]"},
      {"key%3Dsk-proj-a_b-1&x=1", "", "key%3D[redacted]&x=1"},
      {"risk-free desk-top 1sk-1 laugh_s", "", "risk-free desk-top 1sk-1 laugh_s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redact_worker_text(config, c.text, c.extra), c.expected);
  }
  Json empty_token = config;
  empty_token["worker"]["token"] = "";
  EXPECT_EQ(redact_worker_text(empty_token, "plain words", ""), "plain words");
}

TEST(WorkerLog, AppendsTimestampedRedactedLinesToAPrivateFile) {
  test::TempDir home;
  WorkerContext context(home.path(), config_with_admin(), SessionIndex{});
  const Json job = test::leased_job("job-1");
  EXPECT_THROW(append_worker_log(context, job, "x", ""), Error) << "no logs directory";
  // The failed append must not have created the directory as a side effect.
  EXPECT_FALSE(fs::exists(home.path() / "logs"));

  fs::create_directory(home.path() / "logs");
  append_worker_log(context, job, "first admin-secret", "");
  append_worker_log(context, job, "second\nline", "");
  append_worker_log(context, job, "third \x1b[31mred\r", "");  // Codex's or a tool's text, escapes and all
  const fs::path file = home.path() / "logs" / "job-1.log";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Only the owner may read or write, since a log can hold private review text.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The whole file must match, so the three lines stand in order with nothing after them. The
  // fraction of a second may be absent or have 3, 6 or 9 digits. A newline inside a message is
  // kept, while the escape character and the carriage return each become U+FFFD, the bytes EF BF
  // BD.
  const std::regex expected(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00 first \[redacted\]\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00 second\nline\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00 third )"
      "\xEF\xBF\xBD" R"(\[31mred)" "\xEF\xBF\xBD" R"(\n)");
  EXPECT_TRUE(std::regex_match(test::read_file(file), expected)) << test::read_file(file);

  // The id becomes part of the file name, so a number or a text that would lead out of the logs
  // directory is refused.
  for (const Json& id : {Json(5), Json("../escape")}) {
    EXPECT_EQ(test::error_message_of([&] { append_worker_log(context, Json{{"id", id}}, "x", ""); }),
              "Tarv service returned an invalid worker response");
  }
}

}  // namespace
}  // namespace tarv
