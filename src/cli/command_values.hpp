// The parsed command line as one typed value: the top-level flags and the
// subcommand with its own fields.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarv {

struct ArgMatches;

enum class OutputFormat { kText, kJson };

// The subcommands in definition order (the order of the command table).
enum class CommandKind {
  kVersion,
  kInstall,
  kSetup,
  kRun,
  kStart,
  kStop,
  kServiceRestart,
  kStatus,
  kDoctor,
  kLogs,
  kLogin,
  kModels,
  kEnroll,
  kPolicy,
  kRepoConfig,
  kReview,
  kPause,
  kResume,
  kRestart,
  kCatchUp,
  kRelease,
  kPair,
  kConfig,
  kCleanup,
  kUpdate,
  kDrain,
  kUndrain,
  kBackup,
  kRestore,
  kInspectionMcp,
};

inline constexpr std::size_t kCommandCount = 30;

// The subcommand names, indexed by CommandKind.
extern const std::array<std::string_view, kCommandCount> kCommandNames;

std::string_view command_name(CommandKind kind);

// True for exactly the thirty subcommand names (the hidden one included).
bool commands_has_subcommand(std::string_view name);

struct Install {
  bool no_setup = false;
};

struct Setup {
  std::optional<std::string> role;
  std::optional<std::string> ingress;
  std::optional<std::uint16_t> port;
};

struct Doctor {
  bool runtime = false;
};

struct Enroll {
  std::string repo;
  bool include_backlog = false;
  bool reenroll = false;
  std::optional<std::string> worker;
};

struct Policy {
  std::string repo;
  std::optional<std::string> authors;
  bool everyone = false;
  std::optional<std::string> requesters;
};

struct RepoConfig {
  std::string repo;
  std::optional<std::string> json;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::uint64_t> timeout_seconds;
  bool reset = false;
};

// review, pause and restart.
struct ReviewArgs {
  std::string repo;
  std::uint64_t number = 0;
};

struct Resume {
  std::string repo;
  std::uint64_t number = 0;
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

struct CatchUp {
  std::optional<std::string> repo;
  bool include_backlog = false;
};

struct Release {
  std::optional<std::string> repo;
};

struct Config {
  std::optional<std::string> key;
  std::optional<std::string> value;
};

struct Update {
  std::optional<std::filesystem::path> build;
};

struct Backup {
  std::filesystem::path file;
  std::filesystem::path passphrase_file;
};

struct Restore {
  std::filesystem::path file;
  std::filesystem::path passphrase_file;
};

struct InspectionMcp {
  std::filesystem::path source;
  std::optional<std::filesystem::path> context;
};

// Commands without fields hold std::monostate.
using CommandArgs = std::variant<std::monostate, Install, Setup, Doctor, Enroll, Policy, RepoConfig, ReviewArgs,
                                 Resume, CatchUp, Release, Config, Update, Backup, Restore, InspectionMcp>;

struct Commands {
  CommandKind kind = CommandKind::kVersion;
  CommandArgs args;

  std::string_view name() const { return command_name(kind); }
};

struct Cli {
  std::optional<Commands> command;
  bool version = false;
  OutputFormat format = OutputFormat::kText;
};

// Reads the parser's result into the typed value. A required field that is
// absent, or an unknown subcommand name, throws UsageError.
Cli cli_from_arg_matches(const ArgMatches& matches);
Commands commands_from_arg_matches(std::string_view name, const ArgMatches& matches);

}  // namespace tarv
