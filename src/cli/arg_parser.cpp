/*
 * Turns the words after the program name into matches, a help text or a usage error, walking them
 * once from left to right against the command table. A help request or refusal is thrown, ends the
 * walk at once and becomes an ordinary outcome at the top. Accepted options and positionals pass
 * through one storing step, which refuses repeats and bad values and remembers their order.
 * Conflicts, requirements and defaults wait until the last word, because an argument may come
 * after the one that depends on it.
 */
#include "cli/arg_parser.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "cli/help_text.hpp"
#include "util/unicode.hpp"

namespace tarv {

// Null when the argument was not given and has no default filled in, and also for a flag, which is
// recorded as present without a value. A default from the root is found here although has() is
// false for it.
const std::string* ArgMatches::value(const std::string& id) const {
  auto it = values.find(id);
  return it == values.end() ? nullptr : &it->second;
}

namespace {

// Thrown inside the parser only; becomes a usage-error outcome.
struct Refusal {
  std::string message;
};

struct HelpRequest {
  const CommandSpec* command;  // nullptr for the root
};

std::string quote_arg(std::string_view bytes) { return fmt::format("'{}'", utf8_lossy(bytes)); }

// Checks a value against its type; the reason when it is refused.
std::optional<std::string> refuse_value(const ArgSpec& arg, std::string_view value) {
  switch (arg.type) {
    case ValueType::kNone:
    case ValueType::kPath:
      // A path may be any bytes the system accepts, so it is not held to UTF-8 as text is.
      return std::nullopt;
    case ValueType::kText:
      if (is_valid_utf8(value)) return std::nullopt;
      return "invalid UTF-8 was detected in the value";
    case ValueType::kWord: {
      for (const auto& word : arg.words) {
        if (value == word.word) return std::nullopt;
      }
      std::string words;
      for (const auto& word : arg.words) words += (words.empty() ? "" : ", ") + word.word;
      return fmt::format("expected one of: {}", words);
    }
    case ValueType::kUnsigned: {
      std::uint64_t number = 0;
      bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
      // The digit test decides first, so "-3" or "5x" gets this message. Digits that overflow 64
      // bits make from_chars fail and get the range message below, as does 11 where the range is 1
      // to 10.
      if (!digits) return "expected a whole number";
      if (ec != std::errc() || end != value.data() + value.size() || number < arg.min || number > arg.max) {
        return fmt::format("expected a number from {} to {}", arg.min, arg.max);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Good for one run, since command_ and given_ keep what was parsed. It holds references to the
// table and the words, so both must outlive it.
class Parser {
 public:
  Parser(const CommandSpec& root, const std::vector<std::string>& args) : root_(root), args_(args) {}

  ParseOutcome run() {
    ParseOutcome outcome;
    try {
      // Fills the outcome's matches directly, so they may be half filled after a help request or a
      // refusal; read them only when the kind is kMatches.
      parse(outcome.matches);
      outcome.kind = ParseOutcome::Kind::kMatches;
    } catch (const HelpRequest& help) {
      outcome.kind = ParseOutcome::Kind::kHelp;
      outcome.text = render_help(root_, help.command);
    } catch (const Refusal& refusal) {
      outcome.kind = ParseOutcome::Kind::kUsageError;
      outcome.text = fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", refusal.message,
                                 render_usage(root_, command_));
    }
    return outcome;
  }

 private:
  const CommandSpec& current() const { return command_ != nullptr ? *command_ : root_; }

  // The current command's options come first and hide a global root option of the same name. Once
  // a command is chosen, root options not marked global are no longer found and must stand before
  // it.
  const ArgSpec* find_option(std::string_view name, bool* global) const {
    for (const auto& arg : current().args) {
      if (arg.kind != ArgKind::kPositional && arg.long_name == name) {
        *global = arg.global;
        return &arg;
      }
    }
    if (command_ != nullptr) {
      for (const auto& arg : root_.args) {
        if (arg.global && arg.long_name == name) {
          *global = true;
          return &arg;
        }
      }
    }
    return nullptr;
  }

  const CommandSpec* find_subcommand(std::string_view name) const {
    for (const auto& sub : root_.subcommands) {
      if (sub.name == name) return &sub;
    }
    return nullptr;
  }

  void store(ArgMatches& matches, const ArgSpec& arg, std::string_view value, std::string_view shown_as) {
    // A repeat is refused before its value is looked at, so even an identical second value is an
    // error.
    if (matches.has(arg.id)) {
      throw Refusal{fmt::format("the argument '{}' cannot be used multiple times", arg_display(arg))};
    }
    if (auto reason = refuse_value(arg, value)) {
      throw Refusal{fmt::format("invalid value {} for '{}': {}", quote_arg(value), shown_as, *reason)};
    }
    matches.present.insert(arg.id);
    if (arg.kind != ArgKind::kFlag) matches.values[arg.id] = std::string(value);
    given_.push_back(&arg);
  }

  // `tarv help [NAME]`: the remaining words name at most one command.
  [[noreturn]] void help_subcommand(std::size_t next) {
    // Each path throws, so the main loop never resumes. Words after help are not read as options:
    // "help --x" is refused as an unrecognized subcommand.
    if (next >= args_.size()) throw HelpRequest{nullptr};
    const CommandSpec* named = find_subcommand(args_[next]);
    if (named == nullptr) throw Refusal{fmt::format("unrecognized subcommand {}", quote_arg(args_[next]))};
    if (next + 1 < args_.size()) throw Refusal{fmt::format("unexpected argument {} found", quote_arg(args_[next + 1]))};
    throw HelpRequest{named};
  }

  void parse(ArgMatches& top) {
    // Points at the top level until a subcommand is met, then at that command's own matches;
    // global options go to the top level wherever they stand.
    ArgMatches* matches = &top;
    std::size_t position = 0;
    bool only_positionals = false;
    for (std::size_t i = 0; i < args_.size(); ++i) {
      std::string_view token = args_[i];
      // The first "--" is dropped and ends option parsing. A second one is an ordinary word.
      if (!only_positionals && token == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && token.starts_with("--")) {
        std::string_view name = token.substr(2);
        std::optional<std::string_view> inline_value;
        // Splits at the first equals sign: --name=a=b gives the value "a=b", and --name= gives an
        // empty value that still counts as supplied.
        if (auto eq = name.find('='); eq != std::string_view::npos) {
          inline_value = name.substr(eq + 1);
          name = name.substr(0, eq);
        }
        if (name == "help" && !inline_value) throw HelpRequest{command_};
        bool global = false;
        const ArgSpec* arg = find_option(name, &global);
        if (arg == nullptr) throw Refusal{fmt::format("unexpected argument {} found", quote_arg(token))};
        ArgMatches& target = global ? top : *matches;
        if (arg->kind == ArgKind::kFlag) {
          if (inline_value) {
            throw Refusal{fmt::format("unexpected value {} for '{}' found; no more were expected",
                                      quote_arg(*inline_value), arg_display(*arg))};
          }
          store(target, *arg, "", arg_display(*arg));
          continue;
        }
        // Without an equals sign the next word is the value, unless it starts with a dash and is
        // longer than one character. So "--name -5" is refused and "--name=-5" goes on to the type
        // check, while a lone "-" or an empty word is taken.
        std::string_view value;
        if (inline_value) {
          value = *inline_value;
        } else if (i + 1 < args_.size() && !(args_[i + 1].size() > 1 && args_[i + 1][0] == '-')) {
          // The increment consumes the value; otherwise the loop would read it again as a word of
          // its own.
          value = args_[++i];
        } else {
          throw Refusal{fmt::format("a value is required for '{}' but none was supplied", arg_display(*arg))};
        }
        store(target, *arg, value, arg_display(*arg));
        continue;
      }
      if (!only_positionals && token.size() > 1 && token[0] == '-') {
        if (token == "-h") throw HelpRequest{command_};
        throw Refusal{fmt::format("unexpected argument {} found", quote_arg(token))};
      }
      if (command_ == nullptr) {
        // "help" is special only before a command and before "--"; after a command it is a plain
        // positional.
        if (token == "help" && !only_positionals) help_subcommand(i + 1);
        const CommandSpec* sub = find_subcommand(token);
        if (sub == nullptr) throw Refusal{fmt::format("unrecognized subcommand {}", quote_arg(token))};
        command_ = sub;
        top.subcommand = sub->name;
        // Runs at most once, because command_ is set from here on, so the raw pointer taken next
        // stays valid.
        top.sub = std::make_shared<ArgMatches>();
        matches = top.sub.get();
        continue;
      }
      const ArgSpec* slot = nullptr;
      std::size_t seen = 0;
      for (const auto& arg : command_->args) {
        if (arg.kind != ArgKind::kPositional) continue;
        // Counts positionals alone: with positional A, an option and positional B in the table,
        // position 1 passes A, skips the option and selects B.
        if (seen++ == position) {
          slot = &arg;
          break;
        }
      }
      if (slot == nullptr) throw Refusal{fmt::format("unexpected argument {} found", quote_arg(token))};
      ++position;
      store(*matches, *slot, token, arg_display(*slot));
    }
    check_constraints(root_, top);
    if (command_ != nullptr) check_constraints(*command_, *top.sub);
    // Defaults come after the checks and do not touch `present`, so a caller can still tell a
    // default from a given value. An empty default means there is none.
    for (const auto& arg : root_.args) {
      if (!top.has(arg.id) && !arg.default_value.empty()) top.values[arg.id] = arg.default_value;
    }
  }

  void check_constraints(const CommandSpec& command, const ArgMatches& matches) {
    auto by_id = [&](const std::string& id) -> const ArgSpec* {
      for (const auto& arg : command.args) {
        if (arg.id == id) return &arg;
      }
      return nullptr;
    };
    // Conflicts, named in the order the two were written.
    for (std::size_t a = 0; a < given_.size(); ++a) {
      for (std::size_t b = a + 1; b < given_.size(); ++b) {
        const ArgSpec& first = *given_[a];
        const ArgSpec& second = *given_[b];
        // One side naming the other is enough, so the table may state a conflict once. given_
        // mixes root and command arguments, which lets a global option conflict with a command's
        // own.
        auto lists = [](const ArgSpec& x, const ArgSpec& y) {
          return std::find(x.conflicts_with.begin(), x.conflicts_with.end(), y.id) != x.conflicts_with.end();
        };
        if (lists(first, second) || lists(second, first)) {
          throw Refusal{fmt::format("the argument '{}' cannot be used with '{}'", arg_display(first),
                                    arg_display(second))};
        }
      }
    }
    // Gathers everything missing, so that one message names it all instead of one item per
    // attempt.
    std::vector<std::string> missing;
    for (const auto& arg : command.args) {
      if (arg.required && !matches.has(arg.id)) missing.push_back(arg_display(arg));
      if (!matches.has(arg.id)) continue;
      for (const auto& id : arg.requires_ids) {
        const ArgSpec* needed = by_id(id);
        if (needed != nullptr && !matches.has(id)) missing.push_back(arg_display(*needed));
      }
    }
    for (const auto& group : command.groups) {
      // One member satisfies the group; giving several is refused only if they are also listed as
      // conflicts.
      bool any = std::any_of(group.members.begin(), group.members.end(), [&](const auto& id) { return matches.has(id); });
      if (!any) missing.push_back(group_display(command, group));
    }
    if (missing.empty()) return;
    std::string message = "the following required arguments were not provided:";
    for (const auto& line : missing) message += "\n  " + line;
    throw Refusal{message};
  }

  const CommandSpec& root_;
  const std::vector<std::string>& args_;
  const CommandSpec* command_ = nullptr;
  std::vector<const ArgSpec*> given_;
};

}  // namespace

ParseOutcome parse_command_line(const CommandSpec& root, const std::vector<std::string>& args) {
  return Parser(root, args).run();
}

}  // namespace tarv
