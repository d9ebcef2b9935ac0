// The shape of the declarative command table: commands with their arguments,
// groups and texts. The table itself is in command_tree.cpp; the parser and
// the help are driven by it alone.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarv {

enum class ArgKind { kFlag, kOption, kPositional };

enum class ValueType {
  kNone,      // flags
  kText,      // valid UTF-8
  kPath,      // any bytes
  kUnsigned,  // decimal within [min, max]
  kWord,      // exactly one of words
};

struct PossibleValue {
  std::string word;
  std::string help;  // empty when the words carry no help
};

struct ArgSpec {
  std::string id;         // identifier the command values are read back by
  ArgKind kind = ArgKind::kFlag;
  std::string long_name;  // without "--"; empty for positionals
  std::string value_name;
  ValueType type = ValueType::kNone;
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  std::vector<PossibleValue> words;
  std::string default_value;
  bool required = false;
  bool global = false;  // accepted before or after the subcommand name
  std::string help;
  std::vector<std::string> conflicts_with;  // ids, checked both ways
  std::vector<std::string> requires_ids;    // ids that must be present too

  ArgSpec with_conflicts(std::vector<std::string> ids) && {
    conflicts_with = std::move(ids);
    return std::move(*this);
  }
  ArgSpec with_requires(std::vector<std::string> ids) && {
    requires_ids = std::move(ids);
    return std::move(*this);
  }
  ArgSpec as_required() && {
    required = true;
    return std::move(*this);
  }
};

// A required group: at least one member must be given; several may be.
struct ArgGroup {
  std::string id;
  std::vector<std::string> members;
};

struct CommandSpec {
  std::string name;
  std::string about;
  std::string after_help;  // closing text below the generated help
  int display_order = 0;
  bool hidden = false;
  std::vector<ArgSpec> args;  // options in help order; positionals by position
  std::vector<ArgGroup> groups;
  std::vector<CommandSpec> subcommands;  // definition order
};

}  // namespace tarv
