// The command line of the real executable: exit statuses, streams and the
// key texts of help, version, usage errors and routing.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "fakes/tarv_process.hpp"
#include "test_support.hpp"

namespace tarv::test {
namespace {

enum class Stream { kOut, kErr };

struct Case {
  std::vector<std::string> args;
  int status;
  Stream stream;         // where the text goes; the other stream stays empty
  std::string expected;  // the whole text when exact, else a part of it
  bool exact;
};

constexpr const char* kJsonRefusal =
    "Error: This command uses interactive or streaming output. Run it without --format json\n";

TEST(CommandLine, StatusStreamAndText) {
  TempDir home;
  const std::map<std::string, std::string> env = {{"TARV_HOME", home.path().string()}, {"HOME", home.path().string()}};
  const std::string root_help = run_tarv({"--help"}, env).out;
  const std::string enroll_help = run_tarv({"enroll", "--help"}, env).out;
  ASSERT_TRUE(root_help.starts_with("Review GitHub pull requests with your own Tarv service\n"));
  ASSERT_TRUE(root_help.ends_with("TARV_HOME sets the installation directory (default: ~/.local/share/tarv).\n"));
  ASSERT_NE(enroll_help.find("Use tarv policy to change who receives or requests reviews.\n"), std::string::npos);

  const std::vector<Case> cases = {
      // Help and the bare command.
      {{}, 0, Stream::kOut, root_help + "\n", true},
      {{"help"}, 0, Stream::kOut, root_help, true},
      {{"-h"}, 0, Stream::kOut, root_help, true},
      {{"help", "enroll"}, 0, Stream::kOut, enroll_help, true},
      {{"enroll", "-h"}, 0, Stream::kOut, enroll_help, true},
      {{"--format", "json", "help", "review"}, 0, Stream::kOut, "Example: tarv review owner/repo 42\n", false},
      // The version, with the subcommand ignored and in both formats.
      {{"--version"}, 0, Stream::kOut, "0.3.1\n", true},
      {{"--version", "status"}, 0, Stream::kOut, "0.3.1\n", true},
      {{"--version", "setup", "--format", "json"}, 0, Stream::kOut, "{\n  \"version\": \"0.3.1\"\n}\n", true},
      {{"version"}, 0, Stream::kOut, "0.3.1\n", true},
      {{"--format", "json", "version"}, 0, Stream::kOut, "{\n  \"version\": \"0.3.1\"\n}\n", true},
      {{"version", "--format=json"}, 0, Stream::kOut, "{\n  \"version\": \"0.3.1\"\n}\n", true},
      // Usage errors: the parser's message, status 2, no report.
      {{"review", "o/r", "0"}, 2, Stream::kErr, "'0'", false},
      {{"--bogus"}, 2, Stream::kErr, "'--bogus'", false},
      {{"-V"}, 2, Stream::kErr, "'-V'", false},
      {{"status", "--version"}, 2, Stream::kErr, "'--version'", false},
      {{"--format", "JSON", "status"}, 2, Stream::kErr, "text, json", false},
      {{"help", "nosuch"}, 2, Stream::kErr, "'nosuch'", false},
      {{"frobnicate"}, 2, Stream::kErr, "'frobnicate'", false},
      {{"config", "worker.model"}, 2, Stream::kErr, "<VALUE>", false},
      {{"backup", "out.tarv"}, 2, Stream::kErr, "--passphrase-file <PASSPHRASE_FILE>", false},
      // JSON output refused for the interactive commands, before anything else.
      {{"--format", "json", "setup"}, 1, Stream::kErr, kJsonRefusal, true},
      {{"logs", "--format", "json"}, 1, Stream::kErr, kJsonRefusal, true},
      {{"--format", "json", "install"}, 1, Stream::kErr, kJsonRefusal, true},
      {{"--format", "json", "_inspection-mcp", "source.json"}, 1, Stream::kErr, kJsonRefusal, true},
      // Dispatched commands need config.json before anything else.
      {{"--format", "json", "status"}, 1, Stream::kErr, "Error: Tarv is not configured. Run tarv setup.\n", true},
      {{"review", "owner/repo", "42"}, 1, Stream::kErr, "Error: Tarv is not configured. Run tarv setup.\n", true},
      // Backup is routed before any configuration is read: its passphrase file is the first thing it needs.
      {{"--format", "json", "backup", "out.tarv", "--passphrase-file", "p"},
       1,
       Stream::kErr,
       "Error: No such file or directory at path p\n",
       true},
      // The inspection server reads its SOURCE first.
      {{"_inspection-mcp", "source.json"}, 1, Stream::kErr, "Error: No such file or directory\n", true},
  };
  // Four at a time: each start of the sanitizer build takes half a second.
  std::vector<TarvRun> runs(cases.size());
  for (std::size_t first = 0; first < cases.size(); first += 4) {
    std::vector<std::future<TarvRun>> batch;
    for (std::size_t i = first; i < std::min(first + 4, cases.size()); ++i) {
      batch.push_back(std::async(std::launch::async, [&, i] { return run_tarv(cases[i].args, env); }));
    }
    for (std::size_t i = 0; i < batch.size(); ++i) runs[first + i] = batch[i].get();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const TarvRun& run = runs[i];
    std::string line;
    for (const auto& arg : c.args) line += " " + arg;
    SCOPED_TRACE("tarv" + line);
    EXPECT_EQ(run.status, c.status);
    const std::string& text = c.stream == Stream::kOut ? run.out : run.err;
    const std::string& other = c.stream == Stream::kOut ? run.err : run.out;
    if (c.exact) {
      EXPECT_EQ(text, c.expected);
    } else {
      EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
    EXPECT_EQ(other, "");
    if (c.status == 2) {
      EXPECT_EQ(run.err.find("Error:"), std::string::npos);
    }
  }
}

// config.json holds the tokens and the App's key: an unreadable one is reported
// by place only, so no byte of a secret reaches standard error (or the journal).
TEST(CommandLine, MalformedConfigNeverShowsItsSecrets) {
  struct SecretCase {
    const char* name;
    std::string secret;
    std::string text;  // config.json
    std::string cause;
  };
  const std::string token = "Zq7Xw9Vk2Lp4Rt6Yh8Jm3Nb5Gc1Df0Sa";
  const std::string pem_body = "MIIEowIBAAKCAQEAq9Wc3Xh7Kp2Lm4Nn6Rr8Tt0Vv";
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\n" + pem_body + "\n-----END RSA PRIVATE KEY-----\n";
  const std::vector<SecretCase> cases = {
      {"token cut by a missing quote", token, "{\n  \"adminToken\": \"" + token + ",\n  \"port\": 8787\n}\n",
       "Invalid JSON at line 2, column 51"},
      {"bad escape inside a token", token,
       "{\"worker\": {\"token\": \"" + token.substr(0, 16) + "\\q" + token.substr(16) + "\"}}",
       "Invalid JSON at line 1, column 40"},
      {"raw newlines in a PEM", pem, "{\"app\": {\"pem\": \"" + pem + "\"}}", "Invalid JSON at line 1, column 49"},
      {"a token at the end of the text", token, "{\"adminToken\": \"" + token, "Invalid JSON: unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    write_file(home / "config.json", c.text);
    write_file(home / "passphrase", "a passphrase for the backup\n");
    // Backup reads the file itself, before any command's configuration.
    const std::vector<std::vector<std::string>> commands = {
        {"status"}, {"backup", "--passphrase-file", (home / "passphrase").string(), (home / "out.tarv").string()}};
    for (const auto& command : commands) {
      const TarvRun run = run_tarv(command, {{"TARV_HOME", home.path().string()}, {"HOME", home.path().string()}});
      EXPECT_EQ(run.status, 1) << command[0];
      EXPECT_EQ(run.err, "Error: Invalid JSON in " + (home / "config.json").string() + "\n  Cause: " + c.cause + "\n");
      // Not even a piece of it: the reader's own message quotes what it read last.
      for (std::size_t i = 0; i + 4 <= c.secret.size(); ++i) {
        const std::string piece = c.secret.substr(i, 4);
        if (piece.find('\n') != std::string::npos || piece.find(' ') != std::string::npos) continue;
        ASSERT_EQ(run.err.find(piece), std::string::npos) << command[0] << ": " << run.err;
      }
    }
  }
}

}  // namespace
}  // namespace tarv::test
