// The command-line parser over the command table: long options only, flags,
// options with one value, positionals, a global option, the `help`
// subcommand, typed values, required groups, conflicts and requirements.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/command_spec.hpp"
#include "util/error.hpp"

namespace tarv {

// A refused command line; its message is printed on standard error and the
// process exits with status 2.
class UsageError : public Error {
 public:
  using Error::Error;
};

// The accepted values, by argument identifier, as the bytes given (already
// checked against their type). Global options land in the top level.
struct ArgMatches {
  std::map<std::string, std::string> values;
  std::set<std::string> present;  // flags, options and positionals given
  std::string subcommand;         // empty when none
  std::shared_ptr<ArgMatches> sub;

  bool has(const std::string& id) const { return present.count(id) != 0; }
  const std::string* value(const std::string& id) const;
};

struct ParseOutcome {
  enum class Kind { kMatches, kHelp, kUsageError };
  Kind kind = Kind::kMatches;
  ArgMatches matches;
  std::string text;  // the help (standard output) or the usage error (standard error)
};

// Parses the arguments after the program name against the root command.
ParseOutcome parse_command_line(const CommandSpec& root, const std::vector<std::string>& args);

}  // namespace tarv
