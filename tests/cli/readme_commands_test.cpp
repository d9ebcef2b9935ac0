// README.md is the operator's guide: every `tarv …` line it shows must parse as
// written, and every command of the help list must be shown, so that the guide
// cannot drift from the command line.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arg_parser.hpp"
#include "cli/command_tree.hpp"
#include "test_support.hpp"

namespace tarv {
namespace {

struct ShownCommand {
  std::string text;               // as the guide writes it
  std::vector<std::string> args;  // after the program
  bool in_prose = false;          // a code span, where `tarv enroll` names the command
};

// The words of a shell line, as far as the guide needs: blanks separate, quotes
// group, a word that begins with # starts a comment.
std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '#' && !in_word) {
      break;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// A line that runs tarv (the installed command or a path to it, after
// VARIABLE=value assignments), or nothing.
std::optional<ShownCommand> as_tarv_command(std::string_view text) {
  std::vector<std::string> words = shell_words(text);
  std::size_t program = 0;
  while (program < words.size() && words[program].find('=') != std::string::npos &&
         words[program].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == words[program].find('=')) {
    ++program;
  }
  if (program == words.size()) return std::nullopt;
  const std::string& name = words[program];
  if (name != "tarv" && !(name.size() > 5 && name.ends_with("/tarv"))) return std::nullopt;
  return ShownCommand{std::string(text), std::vector<std::string>(words.begin() + program + 1, words.end())};
}

// Lines of ```sh blocks and `code spans` elsewhere. A span must close on its
// own line, or it would escape the check.
std::vector<ShownCommand> shown_commands(const std::string& guide) {
  std::vector<ShownCommand> shown;
  bool in_fence = false;
  std::string fence_language;
  std::size_t start = 0;
  int line_number = 0;
  while (start < guide.size()) {
    std::size_t end = guide.find('\n', start);
    if (end == std::string::npos) end = guide.size();
    const std::string_view line(guide.data() + start, end - start);
    start = end + 1;
    ++line_number;
    if (line.starts_with("```")) {
      in_fence = !in_fence;
      fence_language = std::string(line.substr(3));
      continue;
    }
    if (in_fence) {
      if (fence_language == "sh") {
        if (auto command = as_tarv_command(line)) shown.push_back(std::move(*command));
      }
      continue;
    }
    std::size_t open = line.find('`');
    while (open != std::string_view::npos) {
      const std::size_t close = line.find('`', open + 1);
      EXPECT_NE(close, std::string_view::npos) << "README.md line " << line_number << " leaves a code span open";
      if (close == std::string_view::npos) break;
      if (auto command = as_tarv_command(line.substr(open + 1, close - open - 1))) {
        command->in_prose = true;
        shown.push_back(std::move(*command));
      }
      open = line.find('`', close + 1);
    }
  }
  return shown;
}

TEST(Readme, EveryShownCommandParsesAndEveryCommandIsShown) {
  const std::vector<ShownCommand> shown = shown_commands(test::read_file(std::string(TARV_SOURCE_DIR) + "/README.md"));
  ASSERT_FALSE(shown.empty());
  const CommandSpec tree = cli_command();
  std::set<std::string> names;
  for (const CommandSpec& sub : tree.subcommands) names.insert(sub.name);
  std::set<std::string> named;
  for (const ShownCommand& command : shown) {
    if (command.in_prose && command.args.size() == 1 && !command.args[0].starts_with("-")) {
      EXPECT_TRUE(names.count(command.args[0])) << command.text << " names no command";
      named.insert(command.args[0]);
      continue;
    }
    const ParseOutcome outcome = parse_command_line(tree, command.args);
    EXPECT_TRUE(outcome.kind != ParseOutcome::Kind::kUsageError) << command.text << "\n" << outcome.text;
    if (outcome.kind == ParseOutcome::Kind::kMatches) named.insert(outcome.matches.subcommand);
    if (outcome.kind == ParseOutcome::Kind::kHelp && !command.args.empty()) named.insert(command.args.front());
  }
  for (const CommandSpec& sub : tree.subcommands) {
    if (!sub.hidden) {
      EXPECT_TRUE(named.count(sub.name)) << "README.md never shows tarv " << sub.name;
    }
  }
}

TEST(Readme, ShellWordsAndCommandLines) {
  EXPECT_EQ(shell_words("tarv repo-config o/r --json '{\"a\": 1}'  # comment"),
            (std::vector<std::string>{"tarv", "repo-config", "o/r", "--json", "{\"a\": 1}"}));
  EXPECT_EQ(as_tarv_command("TARV_HOME=/srv/t build/tarv install --no-setup")->args,
            (std::vector<std::string>{"install", "--no-setup"}));
  EXPECT_FALSE(as_tarv_command("gh auth login --hostname github.com --web"));
  EXPECT_FALSE(as_tarv_command("/tarv review"));
  const auto shown = shown_commands("```sh\ntarv status\nscripts/test\n```\nSee `tarv logs` and `config.json`.\n"
                                    "```toml\ntarv = 1\n```\n");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "tarv status");
  EXPECT_FALSE(shown[0].in_prose);
  EXPECT_EQ(shown[1].text, "tarv logs");
  EXPECT_TRUE(shown[1].in_prose);
}

}  // namespace
}  // namespace tarv
