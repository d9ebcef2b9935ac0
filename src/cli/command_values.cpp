/*
 * Turns the parser's string matches into the typed Cli value that the dispatcher works on.
 * cli_from_arg_matches() reads the top-level options and passes a subcommand to
 * commands_from_arg_matches(), which finds its CommandKind by name and lets read_args() fill the
 * matching struct through Fields. Ranges, words and conflicts are left to the parser; the checks
 * here catch a disagreement between the command table and this reader.
 */
#include "cli/command_values.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "cli/arg_parser.hpp"

namespace tarv {

// The position is the meaning: command_name() indexes by kind, and commands_from_arg_matches()
// turns a position back into a kind. "status" stands at index 7, the value of kStatus. A name left
// out at the end would still compile and leave an empty string, so enum, count and list must
// change together.
const std::array<std::string_view, kCommandCount> kCommandNames = {
    "version", "install", "setup",   "run",       "start",   "stop",    "service-restart", "status",
    "doctor",  "logs",    "login",   "models",    "enroll",  "policy",  "repo-config",     "review",
    "pause",   "resume",  "restart", "catch-up",  "release", "pair",    "config",          "cleanup",
    "update",  "drain",   "undrain", "backup",    "restore", "_inspection-mcp",
};

std::string_view command_name(CommandKind kind) { return kCommandNames[static_cast<std::size_t>(kind)]; }

bool commands_has_subcommand(std::string_view name) {
  return std::find(kCommandNames.begin(), kCommandNames.end(), name) != kCommandNames.end();
}

namespace {

// Typed reads of the parsed values by identifier.
class Fields {
 public:
  explicit Fields(const ArgMatches& matches) : matches_(matches) {}

  bool flag(const std::string& id) const { return matches_.has(id); }

  // Returns a copy, so the typed value does not depend on the matches staying alive.
  std::optional<std::string> text(const std::string& id) const {
    const std::string* value = matches_.value(id);
    if (value == nullptr) return std::nullopt;
    return *value;
  }

  std::string required_text(const std::string& id) const {
    auto value = text(id);
    if (!value) throw UsageError(fmt::format("the following required argument was not provided: {}", id));
    return *value;
  }

  // The whole text must be digits: "42" gives 42, while "42x" stops before the x and throws. Empty
  // text and numbers beyond 64 bits throw as well.
  std::optional<std::uint64_t> number(const std::string& id) const {
    auto value = text(id);
    if (!value) return std::nullopt;
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), number);
    // The parser checked the value; a mismatch means the table and this
    // reader disagree.
    if (ec != std::errc() || end != value->data() + value->size()) {
      throw UsageError(fmt::format("invalid value for {}", id));
    }
    return number;
  }

  std::uint64_t required_number(const std::string& id) const {
    auto value = number(id);
    if (!value) throw UsageError(fmt::format("the following required argument was not provided: {}", id));
    return *value;
  }

  std::optional<std::filesystem::path> path(const std::string& id) const {
    auto value = text(id);
    if (!value) return std::nullopt;
    return std::filesystem::path(*value);
  }

  std::filesystem::path required_path(const std::string& id) const { return std::filesystem::path(required_text(id)); }

 private:
  // Only borrowed; commands_from_arg_matches() uses a Fields within a single expression, while the
  // matches are alive.
  const ArgMatches& matches_;
};

// The structs are filled by position, so the order in the braces must follow the order of their
// fields.
CommandArgs read_args(CommandKind kind, const Fields& f) {
  switch (kind) {
    case CommandKind::kInstall:
      return Install{f.flag("no_setup")};
    case CommandKind::kSetup: {
      Setup setup{f.text("role"), f.text("ingress"), std::nullopt};
      // The narrowing loses nothing because the table limits the port to 1 through 65535.
      if (auto port = f.number("port")) setup.port = static_cast<std::uint16_t>(*port);
      return setup;
    }
    case CommandKind::kDoctor:
      return Doctor{f.flag("runtime")};
    case CommandKind::kEnroll:
      return Enroll{f.required_text("repo"), f.flag("include_backlog"), f.flag("reenroll"), f.text("worker")};
    case CommandKind::kPolicy:
      return Policy{f.required_text("repo"), f.text("authors"), f.flag("everyone"), f.text("requesters")};
    case CommandKind::kRepoConfig:
      return RepoConfig{f.required_text("repo"), f.text("json"), f.text("model"), f.text("effort"),
                        f.number("timeout_seconds"), f.flag("reset")};
    // The three share one struct; Commands::kind keeps them apart afterwards.
    case CommandKind::kReview:
    case CommandKind::kPause:
    case CommandKind::kRestart:
      return ReviewArgs{f.required_text("repo"), f.required_number("number")};
    case CommandKind::kResume:
      return Resume{f.required_text("repo"), f.required_number("number"), f.text("model"), f.text("effort")};
    case CommandKind::kCatchUp:
      return CatchUp{f.text("repo"), f.flag("include_backlog")};
    case CommandKind::kRelease:
      return Release{f.text("repo")};
    case CommandKind::kConfig:
      return Config{f.text("key"), f.text("value")};
    case CommandKind::kUpdate:
      return Update{f.path("build")};
    case CommandKind::kBackup:
      return Backup{f.required_path("file"), f.required_path("passphrase_file")};
    case CommandKind::kRestore:
      return Restore{f.required_path("file"), f.required_path("passphrase_file")};
    case CommandKind::kInspectionMcp:
      return InspectionMcp{f.required_path("source"), f.path("context")};
    // For commands without arguments. A new command with fields needs its own case: falling
    // through to here compiles, but std::get in the dispatcher would then throw.
    default:
      return std::monostate{};
  }
}

}  // namespace

Commands commands_from_arg_matches(std::string_view name, const ArgMatches& matches) {
  auto it = std::find(kCommandNames.begin(), kCommandNames.end(), name);
  if (it == kCommandNames.end()) throw UsageError(fmt::format("the subcommand '{}' wasn't recognized", name));
  auto kind = static_cast<CommandKind>(it - kCommandNames.begin());
  return Commands{kind, read_args(kind, Fields(matches))};
}

Cli cli_from_arg_matches(const ArgMatches& matches) {
  Cli cli;
  cli.version = matches.has("version");
  const std::string* format = matches.value("format");
  // Anything but "json" reads as text, an absent value included.
  cli.format = format != nullptr && *format == "json" ? OutputFormat::kJson : OutputFormat::kText;
  // Without a subcommand, as in `tarv --version`, command stays empty and the caller has to handle
  // that.
  if (!matches.subcommand.empty() && matches.sub) {
    cli.command = commands_from_arg_matches(matches.subcommand, *matches.sub);
  }
  return cli;
}

}  // namespace tarv
