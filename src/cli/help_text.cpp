/*
 * Turns a CommandSpec into plain text in two steps: arguments and subcommands first become HelpRow
 * values, then write_section pads them into columns. render_help drives this and takes its usage
 * line from render_usage. Both spell arguments through arg_display, so the usage line and the
 * option list cannot drift apart. Nothing is kept between calls, and the specs are only read.
 */
#include "cli/help_text.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tarv {

namespace {

constexpr std::string_view kHelpSubcommandAbout = "Show help for tarv or one of its commands";
constexpr std::string_view kHelpFlagAbout = "Show help";

// `left` carries its own indent, so column_width measures exactly what is printed. An empty
// `right` prints `left` alone, without padding.
struct HelpRow {
  std::string left;
  std::string right;
  std::vector<std::string> more;  // further lines under the description
};

// The pointers refer into `root.args`, so they are valid only while `root` lives and its list is
// unchanged.
std::vector<const ArgSpec*> global_args(const CommandSpec& root) {
  std::vector<const ArgSpec*> out;
  for (const auto& arg : root.args) {
    if (arg.global) out.push_back(&arg);
  }
  return out;
}

std::string join_words(const ArgSpec& arg) {
  std::string out;
  for (const auto& word : arg.words) {
    if (!out.empty()) out += ", ";
    out += word.word;
  }
  return out;
}

// Options are indented by six columns, the length of "  -h, ", so that their long names line up
// with "--help"; positionals get two.
HelpRow arg_row(const ArgSpec& arg) {
  HelpRow row;
  row.left = arg.kind == ArgKind::kPositional ? "  " + arg_display(arg) : "      " + arg_display(arg);
  row.right = arg.help;
  if (!arg.default_value.empty()) row.right += fmt::format(" [default: {}]", arg.default_value);
  // One word with a help text is enough to give every word its own line; otherwise the words are
  // joined in brackets on the description line.
  bool words_have_help = std::any_of(arg.words.begin(), arg.words.end(), [](const auto& w) { return !w.help.empty(); });
  if (words_have_help) {
    row.more.push_back("Possible values:");
    for (const auto& word : arg.words) row.more.push_back(fmt::format("- {}: {}", word.word, word.help));
  } else if (!arg.words.empty()) {
    row.right += fmt::format(" [possible values: {}]", join_words(arg));
  }
  return row;
}

// Writes a titled section whose descriptions start in one column.
void write_section(std::string& out, std::string_view title, const std::vector<HelpRow>& rows, std::size_t width) {
  out += fmt::format("\n{}:\n", title);
  for (const auto& row : rows) {
    if (row.right.empty()) {
      out += row.left + "\n";
    } else {
      out += fmt::format("{:<{}}{}\n", row.left, width, row.right);
    }
    // An empty string padded to `width` puts each further line under the description.
    for (const auto& line : row.more) out += fmt::format("{:<{}}{}\n", "", width, line);
  }
}

// The two extra columns keep the longest entry apart from its description: with "  help" as the
// longest, 6 + 2 makes descriptions start after 8 columns.
std::size_t column_width(const std::vector<HelpRow>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.left.size());
  return width + 2;
}

}  // namespace

std::string arg_display(const ArgSpec& arg) {
  switch (arg.kind) {
    case ArgKind::kPositional:
      return fmt::format("<{}>", arg.value_name);
    case ArgKind::kOption:
      return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
    case ArgKind::kFlag:
      break;
  }
  return "--" + arg.long_name;
}

// Members appear in the group's order, not that of `command.args`; an id that matches no argument
// adds nothing.
std::string group_display(const CommandSpec& command, const ArgGroup& group) {
  std::string members;
  for (const auto& id : group.members) {
    for (const auto& arg : command.args) {
      if (arg.id != id) continue;
      if (!members.empty()) members += "|";
      members += arg_display(arg);
    }
  }
  return fmt::format("<{}>", members);
}

// Required options come before positionals, whatever their order in the table, and groups come
// last. Optional options are covered by "[OPTIONS]".
std::string render_usage(const CommandSpec& root, const CommandSpec* command) {
  if (command == nullptr) return fmt::format("{} [OPTIONS] [COMMAND]", root.name);
  std::string out = fmt::format("{} {} [OPTIONS]", root.name, command->name);
  for (const auto& arg : command->args) {
    if (arg.kind != ArgKind::kPositional && arg.required) out += " " + arg_display(arg);
  }
  for (const auto& arg : command->args) {
    if (arg.kind != ArgKind::kPositional) continue;
    // An optional positional is built from `value_name`, because arg_display would add the angle
    // brackets that mark a required one.
    out += arg.required ? " " + arg_display(arg) : fmt::format(" [{}]", arg.value_name);
  }
  for (const auto& group : command->groups) out += " " + group_display(*command, group);
  return out;
}

std::string render_help(const CommandSpec& root, const CommandSpec* command) {
  const CommandSpec& shown = command != nullptr ? *command : root;
  std::string out;
  if (!shown.about.empty()) out += shown.about + "\n\n";
  out += fmt::format("Usage: {}\n", render_usage(root, command));

  if (command == nullptr) {
    std::vector<const CommandSpec*> listed;
    for (const auto& sub : root.subcommands) {
      if (!sub.hidden) listed.push_back(&sub);
    }
    // Subcommands with equal `display_order` keep their table order. Only pointers are sorted, so
    // `root` stays as it is.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const CommandSpec* a, const CommandSpec* b) { return a->display_order < b->display_order; });
    std::vector<HelpRow> rows;
    for (const auto* sub : listed) rows.push_back({"  " + sub->name, sub->about, {}});
    // Added after the sort, so that "help" closes the list whatever the display orders are.
    rows.push_back({"  help", std::string(kHelpSubcommandAbout), {}});
    write_section(out, "Commands", rows, column_width(rows));
  }

  std::vector<HelpRow> positionals;
  std::vector<HelpRow> options;
  for (const auto& arg : shown.args) {
    (arg.kind == ArgKind::kPositional ? positionals : options).push_back(arg_row(arg));
  }
  // For the root these arguments are already in `shown.args`; adding them there too would list
  // them twice.
  if (command != nullptr) {
    for (const auto* arg : global_args(root)) options.push_back(arg_row(*arg));
  }
  options.push_back({"  -h, --help", std::string(kHelpFlagAbout), {}});

  // One width over both lists lines up the descriptions of Arguments and Options; Commands has its
  // own.
  std::vector<HelpRow> all = positionals;
  all.insert(all.end(), options.begin(), options.end());
  std::size_t width = column_width(all);
  if (!positionals.empty()) write_section(out, "Arguments", positionals, width);
  write_section(out, "Options", options, width);

  if (!shown.after_help.empty()) out += "\n" + shown.after_help + "\n";
  return out;
}

}  // namespace tarv
