// The parser over the command table: which lines it accepts, what it reads
// back, and the help it generates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/arg_parser.hpp"
#include "cli/command_tree.hpp"
#include "cli/command_values.hpp"
#include "cli/help_text.hpp"

namespace tarv {
namespace {

using Kind = ParseOutcome::Kind;

// The arguments exclude the program name. The command table is built anew for each call, so no
// parse can affect the next.
ParseOutcome parse(const std::vector<std::string>& args) { return parse_command_line(cli_command(), args); }

TEST(CommandTree, AcceptsAndRefusesLines) {
  // This is 2^53 - 1, the largest review number accepted; the table also tries the next integer
  // and one too long for 64 bits.
  const std::string big = "9007199254740991";
  // The byte 0xff never occurs in UTF-8. A repository name holding it is refused, while the file
  // arguments of _inspection-mcp accept such bytes.
  const std::string non_utf8 = "o\xff/r";
  struct Case {
    std::vector<std::string> args;
    Kind kind;
  };
  // The option --format works before or after the command, but --version only before it. For
  // policy, --authors and --everyone exclude each other, while --requesters may join --everyone. A
  // bare repo-config is refused, and --reset or --json cannot be mixed with single settings. Time
  // limits run from 0 to 604800 seconds, which is seven days, and ports from 1 to 65535. A config
  // key needs a value, and -- lets that value begin with a dash.
  const std::vector<Case> cases = {
      {{"status", "--format", "json"}, Kind::kMatches},
      {{"--format", "json", "status"}, Kind::kMatches},
      {{"--format", "JSON", "status"}, Kind::kUsageError},
      {{"--format", "xml", "status"}, Kind::kUsageError},
      {{"--format"}, Kind::kUsageError},
      {{"--format", "json", "--format", "text", "status"}, Kind::kUsageError},
      {{"--version"}, Kind::kMatches},
      {{"-V"}, Kind::kUsageError},
      {{"status", "--version"}, Kind::kUsageError},
      {{"_inspection-mcp", "source.json"}, Kind::kMatches},
      {{"_inspection-mcp"}, Kind::kUsageError},
      {{"setup", "--role", "worker", "--ingress", "existing"}, Kind::kMatches},
      {{"setup", "--role", "Worker"}, Kind::kUsageError},
      {{"setup", "--port", "0"}, Kind::kUsageError},
      {{"setup", "--port", "1"}, Kind::kMatches},
      {{"setup", "--port", "65535"}, Kind::kMatches},
      {{"setup", "--port", "65536"}, Kind::kUsageError},
      {{"setup", "--port", "-1"}, Kind::kUsageError},
      {{"setup", "--port", "+8"}, Kind::kUsageError},
      {{"policy", "o/r"}, Kind::kUsageError},
      {{"policy", "o/r", "--authors", "a", "--everyone"}, Kind::kUsageError},
      {{"policy", "o/r", "--everyone", "--authors", "a"}, Kind::kUsageError},
      {{"policy", "o/r", "--everyone", "--requesters", "a"}, Kind::kMatches},
      {{"policy", "o/r", "--authors", "a, b, c"}, Kind::kMatches},
      {{"policy", "o/r", "--authors", "--everyone"}, Kind::kUsageError},
      {{"repo-config", "o/r"}, Kind::kUsageError},
      {{"repo-config", "o/r", "--reset", "--model", "m"}, Kind::kUsageError},
      {{"repo-config", "o/r", "--json", "{}", "--effort", "high"}, Kind::kUsageError},
      {{"repo-config", "o/r", "--model", "m", "--effort", "high", "--timeout-seconds", "90"}, Kind::kMatches},
      {{"repo-config", "o/r", "--timeout-seconds", "0"}, Kind::kMatches},
      {{"repo-config", "o/r", "--timeout-seconds", "604800"}, Kind::kMatches},
      {{"repo-config", "o/r", "--timeout-seconds", "604801"}, Kind::kUsageError},
      {{"repo-config", "o/r", "--json={\"retry\":{\"count\":3}}"}, Kind::kMatches},
      {{"review", "o/r", "0"}, Kind::kUsageError},
      {{"review", "o/r", big}, Kind::kMatches},
      {{"review", "o/r", "9007199254740992"}, Kind::kUsageError},
      {{"review", "o/r", "99999999999999999999999"}, Kind::kUsageError},
      {{"review", "o/r"}, Kind::kUsageError},
      {{"review", "o/r", "1", "2"}, Kind::kUsageError},
      {{"resume", "o/r", "1", "--model", "m", "--effort", "low"}, Kind::kMatches},
      {{"pause", "o/r", "1", "--model", "m"}, Kind::kUsageError},
      {{"config"}, Kind::kMatches},
      {{"config", "worker.model"}, Kind::kUsageError},
      {{"config", "worker.model", "m"}, Kind::kMatches},
      {{"backup", "out"}, Kind::kUsageError},
      {{"restore", "in"}, Kind::kUsageError},
      {{"backup", "out", "--passphrase-file", "p"}, Kind::kMatches},
      {{"catch-up"}, Kind::kMatches},
      {{"release"}, Kind::kMatches},
      {{"install", "--no-setup", "--no-setup"}, Kind::kUsageError},
      {{"install", "--no-setup=yes"}, Kind::kUsageError},
      {{"enroll", non_utf8}, Kind::kUsageError},
      {{"_inspection-mcp", "s\xff.json", "c\xfe.json"}, Kind::kMatches},
      {{"help"}, Kind::kHelp},
      {{"help", "_inspection-mcp"}, Kind::kHelp},
      {{"help", "enroll", "review"}, Kind::kUsageError},
      {{"review", "--help"}, Kind::kHelp},
      {{"config", "--", "worker.model", "-x"}, Kind::kMatches},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += " " + arg;
    ParseOutcome outcome = parse(c.args);
    // A non-fatal check, so one run reports each line that is judged wrongly, along with the
    // parser's own text.
    EXPECT_EQ(outcome.kind, c.kind) << "tarv" << line << "\n" << outcome.text;
  }
}

TEST(CommandTree, UsageErrorsNameTheProblem) {
  struct Case {
    std::vector<std::string> args;
    // Only a fragment of the message, so the wording around it may change without breaking the
    // test.
    std::string part;
  };
  // In a conflict the option given first is named first, so swapping the two options swaps the
  // message. A missing choice is reported as the whole group of alternatives, and a missing
  // positional by its placeholder.
  const std::vector<Case> cases = {
      {{"--format", "xml"}, "text, json"},
      {{"policy", "o/r", "--authors", "a", "--everyone"}, "'--authors <USER,USER>' cannot be used with '--everyone'"},
      {{"policy", "o/r", "--everyone", "--authors", "a"}, "'--everyone' cannot be used with '--authors <USER,USER>'"},
      {{"policy", "o/r"}, "<--authors <USER,USER>|--everyone|--requesters <USER,USER>>"},
      {{"install", "--no-setup", "--no-setup"}, "cannot be used multiple times"},
      {{"review", "o/r"}, "<NUMBER>"},
      {{"config", "k"}, "<VALUE>"},
      {{"enroll", "o\xff/r"}, "UTF-8"},
  };
  for (const auto& c : cases) {
    ParseOutcome outcome = parse(c.args);
    EXPECT_EQ(outcome.kind, Kind::kUsageError);
    EXPECT_NE(outcome.text.find(c.part), std::string::npos) << outcome.text;
    EXPECT_TRUE(outcome.text.starts_with("error: ")) << outcome.text;
  }
}

// Parses a line that must be valid and converts the matches to typed values. The check has to be
// EXPECT, because the ASSERT macros return without a value and cannot be used in a function that
// returns one; after a failure the conversion therefore still runs.
Cli read(const std::vector<std::string>& args) {
  ParseOutcome outcome = parse(args);
  EXPECT_EQ(outcome.kind, Kind::kMatches) << outcome.text;
  return cli_from_arg_matches(outcome.matches);
}

TEST(CommandValues, ReadBackTyped) {
  // An empty line is valid: it yields no command, and the format falls back to text.
  Cli bare = read({});
  EXPECT_FALSE(bare.command);
  EXPECT_EQ(bare.format, OutputFormat::kText);
  EXPECT_FALSE(bare.version);

  Cli setup = read({"setup", "--role", "worker", "--format", "json"});
  EXPECT_EQ(setup.format, OutputFormat::kJson);
  ASSERT_EQ(setup.command->kind, CommandKind::kSetup);
  // The tarv:: prefix is needed. In a TEST body the plain name Setup would find the member of
  // testing::Test that GoogleTest declares to catch a misspelt SetUp.
  const auto& s = std::get<tarv::Setup>(setup.command->args);
  EXPECT_EQ(s.role, "worker");
  EXPECT_FALSE(s.ingress);
  EXPECT_FALSE(s.port);
  EXPECT_EQ(std::get<tarv::Setup>(read({"setup", "--port", "9000"}).command->args).port, 9000);

  // Copied, not bound by reference: the Cli returned by read is a temporary that dies at the end
  // of this statement, and a reference into it would dangle. The same holds for the other one-line
  // reads below.
  const auto catch_up = std::get<CatchUp>(read({"catch-up", "--include-backlog"}).command->args);
  EXPECT_FALSE(catch_up.repo);
  EXPECT_TRUE(catch_up.include_backlog);

  const auto config = std::get<Config>(read({"config"}).command->args);
  EXPECT_FALSE(config.key);
  EXPECT_FALSE(config.value);

  Cli resume = read({"resume", "Owner/Repo", "9007199254740991", "--effort", "high"});
  EXPECT_EQ(resume.command->name(), "resume");
  // A reference is fine here, since resume is a named object that outlives it.
  const auto& r = std::get<Resume>(resume.command->args);
  EXPECT_EQ(r.repo, "Owner/Repo");
  // The largest accepted number must come back exact, which a 32-bit field could not do.
  EXPECT_EQ(r.number, 9007199254740991ULL);
  EXPECT_FALSE(r.model);
  EXPECT_EQ(r.effort, "high");

  Cli restart = read({"restart", "o/r", "7"});
  EXPECT_EQ(restart.command->kind, CommandKind::kRestart);
  EXPECT_EQ(std::get<ReviewArgs>(restart.command->args).number, 7u);

  const auto repo_config = std::get<RepoConfig>(read({"repo-config", "o/r", "--timeout-seconds", "90"}).command->args);
  EXPECT_EQ(repo_config.timeout_seconds, 90u);
  EXPECT_FALSE(repo_config.reset);

  const auto policy = std::get<Policy>(read({"policy", "o/r", "--authors", "a, b"}).command->args);
  // The list is handed on as typed, blank included; splitting and checking the logins is not part
  // of this step.
  EXPECT_EQ(policy.authors, "a, b");

  const auto mcp = std::get<InspectionMcp>(read({"_inspection-mcp", "s\xff.json"}).command->args);
  // Compared as native bytes, so the invalid UTF-8 byte must come through unchanged.
  EXPECT_EQ(mcp.source.native(), "s\xff.json");
  EXPECT_FALSE(mcp.context);

  // The option stands before the positional and uses the = form, so neither the order nor the
  // spelling may matter.
  const auto backup = std::get<Backup>(read({"backup", "--passphrase-file=pass", "out"}).command->args);
  EXPECT_EQ(backup.file, "out");
  EXPECT_EQ(backup.passphrase_file, "pass");

  EXPECT_TRUE(read({"--version", "status"}).version);
}

// Hands the reader matches built by hand, bypassing the parser. The reader must check for required
// arguments itself instead of relying on the table to have done so.
TEST(CommandValues, ReaderRefusesWhatTheTableWouldNot) {
  ArgMatches matches;
  try {
    commands_from_arg_matches("review", matches);
    FAIL();
  } catch (const UsageError& e) {
    EXPECT_EQ(e.message(), "the following required argument was not provided: repo");
  }
  // An argument is recorded in two places, its value and its presence, so both are filled in here.
  // With repo supplied, the next call gets as far as the missing number.
  matches.values["repo"] = "o/r";
  matches.present.insert("repo");
  try {
    commands_from_arg_matches("pause", matches);
    FAIL();
  } catch (const UsageError& e) {
    EXPECT_EQ(e.message(), "the following required argument was not provided: number");
  }
  // The parser answers help itself with a help outcome, so it has no typed command value.
  EXPECT_THROW(commands_from_arg_matches("help", matches), UsageError);
}

TEST(CommandTree, TableAgreesWithCommandValues) {
  CommandSpec root = cli_command();
  // Has to be fatal: the loop indexes the subcommands up to kCommandCount and would run past the
  // end of a shorter list.
  ASSERT_EQ(root.subcommands.size(), kCommandCount);
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    // Compared position by position, so the table and the name list must agree in order as well as
    // content. A command added to one needs the same place in the other.
    EXPECT_EQ(root.subcommands[i].name, kCommandNames[i]);
    EXPECT_TRUE(commands_has_subcommand(root.subcommands[i].name));
  }
  // The parser accepts help although it is not in the table, and names are matched with their
  // case.
  EXPECT_FALSE(commands_has_subcommand("help"));
  EXPECT_FALSE(commands_has_subcommand("Status"));
}

TEST(CommandTree, RootHelpListsCommandsInDisplayOrder) {
  ParseOutcome help = parse({"--help"});
  ASSERT_EQ(help.kind, Kind::kHelp);
  EXPECT_EQ(parse({"help"}).text, help.text);
  // A null command selects the help of the program itself, so the flag, the help command and the
  // renderer must agree on one text.
  EXPECT_EQ(help.text, render_help(cli_command(), nullptr));

  std::vector<std::string> listed;
  auto begin = help.text.find("Commands:\n");
  // A blank line ends the command list. The section is cut before it, so the closing examples,
  // which are also indented by two blanks, are not picked up as commands.
  auto end = help.text.find("\n\n", begin);
  ASSERT_NE(begin, std::string::npos);
  std::string section = help.text.substr(begin, end - begin);
  for (std::size_t pos = section.find("\n  "); pos != std::string::npos; pos = section.find("\n  ", pos + 1)) {
    // Skips the newline and two blanks, then takes the text up to the next blank. For the first
    // entry the newline is at 9, the name starts at 12 and the blank after install is at 19,
    // giving 19 - 9 - 3 = 7 characters.
    listed.push_back(section.substr(pos + 3, section.find(' ', pos + 3) - pos - 3));
  }
  // This order is what the operator sees, and it is separate from the order of the table. The
  // _inspection-mcp command parses but must not be listed, while help is listed last without being
  // in the table.
  const std::vector<std::string> expected = {
      "install", "setup",  "status",  "doctor", "logs",   "enroll",          "review",  "pause",  "resume", "restart",
      "catch-up", "policy", "repo-config", "config", "start", "stop",          "service-restart", "login", "models",
      "update",  "release", "pair",    "cleanup", "drain",  "undrain",         "run",     "backup", "restore",
      "version", "help"};
  EXPECT_EQ(listed, expected);
  EXPECT_TRUE(help.text.ends_with(
      "\nGet started:\n"
      "  tarv setup                    Set up this machine\n"
      "  tarv enroll owner/repo        Start reviewing a repository\n"
      "  tarv status                   See reviews and worker health\n"
      "\n"
      "Use tarv <command> --help for details and examples.\n"
      "For scripts: tarv status --format json\n"
      "TARV_HOME sets the installation directory (default: ~/.local/share/tarv).\n"));
}

TEST(CommandTree, SubcommandHelpShowsArgumentsAndClosingText) {
  ParseOutcome named = parse({"help", "repo-config"});
  ParseOutcome flag = parse({"repo-config", "--help"});
  ASSERT_EQ(named.kind, Kind::kHelp);
  EXPECT_EQ(named.text, flag.text);
  // The fragments cover the description, an aligned option line, the shared --format option, a
  // positional, an example and the closing note. Those ending in a newline also fix where the line
  // stops.
  for (const char* part : {"Set review options for one repository\n",
                           "--timeout-seconds <TIMEOUT_SECONDS>  Review time limit in seconds; 0 means no limit\n",
                           "--format <FORMAT>", "<REPO>", "  tarv repo-config owner/repo --json '{\"retry\":{\"count\":3}}'\n",
                           "Omitted options use worker defaults.\n"}) {
    EXPECT_NE(named.text.find(part), std::string::npos) << part << "\n" << named.text;
  }
  // The closing text of the root help must not leak into the help of a single command.
  EXPECT_EQ(named.text.find("Get started:"), std::string::npos);
  EXPECT_NE(parse({"help", "setup"}).text.find("--role <ROLE>"), std::string::npos);
  EXPECT_NE(parse({"help", "setup"}).text.find("[possible values: both, service, worker]"), std::string::npos);
}

}  // namespace
}  // namespace tarv
