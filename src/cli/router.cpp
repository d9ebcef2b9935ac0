/*
 * Turns the argument list into one command run and an exit status. run_cli parses the words,
 * builds a Cli from the matches and first settles what needs no home directory: help, refused
 * arguments, the version and a line without a command. What remains is a Commands value whose kind
 * picks a case of the switch; kinds without a case of their own go on to dispatch_command. Status
 * 2 stands for refused arguments alone, because the errors of a running command leave as
 * exceptions.
 */
#include "cli/router.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "backup/backup_command.hpp"
#include "cli/arg_parser.hpp"
#include "cli/command_tree.hpp"
#include "cli/command_values.hpp"
#include "cli/dispatch.hpp"
#include "cli/help_text.hpp"
#include "cli/inspection_route.hpp"
#include "cli/install_command.hpp"
#include "output/command_text.hpp"
#include "setup/setup_flow.hpp"
#include "util/home.hpp"
#include "util/version.hpp"

namespace tarv {

namespace {

constexpr int kUsageStatus = 2;

void write_stderr(std::string_view text) {
  // Nothing useful is left to do when standard error itself fails.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void print_version(OutputFormat format) {
  if (format == OutputFormat::kJson) {
    print_command_result(true, "version", Json{{"version", kVersion}});
  } else {
    write_stdout(fmt::format("{}\n", kVersion));
  }
}

}  // namespace

bool refuses_json_output(std::string_view command) {
  static constexpr std::array<std::string_view, 6> kInteractive = {"install", "setup", "run",
                                                                   "logs",    "login", "_inspection-mcp"};
  return std::find(kInteractive.begin(), kInteractive.end(), command) != kInteractive.end();
}

boost::asio::awaitable<int> run_cli(std::vector<std::string> args) {
  ParseOutcome parsed = parse_command_line(cli_command(), args);
  if (parsed.kind == ParseOutcome::Kind::kHelp) {
    write_stdout(parsed.text);
    co_return 0;
  }
  if (parsed.kind == ParseOutcome::Kind::kUsageError) {
    write_stderr(parsed.text);
    co_return kUsageStatus;
  }
  Cli cli;
  // The parser can accept a line whose values are still refused here, so both stages end in the
  // same status.
  try {
    cli = cli_from_arg_matches(parsed.matches);
  } catch (const UsageError& e) {
    write_stderr(fmt::format("error: {}\n", e.message()));
    co_return kUsageStatus;
  }

  if (cli.version) {
    print_version(cli.format);
    co_return 0;
  }
  if (!cli.command) {
    write_stdout(render_help(cli_command(), nullptr) + "\n");
    co_return 0;
  }
  // Only the command is moved out of cli; cli.format is still read below.
  Commands command = std::move(*cli.command);
  if (command.kind == CommandKind::kVersion) {
    print_version(cli.format);
    co_return 0;
  }
  // Checked before the home directory is resolved and before any work starts. With JSON chosen,
  // logs throws here, while version has already been answered above.
  if (cli.format == OutputFormat::kJson && refuses_json_output(command.name())) {
    throw Error("This command uses interactive or streaming output. Run it without --format json");
  }

  std::filesystem::path home = home_dir();
  switch (command.kind) {
    case CommandKind::kInstall:
      co_await run_install_command(std::move(home), std::get<Install>(command.args).no_setup);
      break;
    case CommandKind::kBackup: {
      // A reference into command, which lives in the coroutine frame and so outlasts the co_await.
      const auto& args = std::get<Backup>(command.args);
      co_await run_backup_command(cli.format == OutputFormat::kJson, home, args.file, args.passphrase_file, false);
      break;
    }
    case CommandKind::kRestore: {
      const auto& args = std::get<Restore>(command.args);
      // Backup and restore share one routine; the last argument, true here, selects restoring.
      co_await run_backup_command(cli.format == OutputFormat::kJson, home, args.file, args.passphrase_file, true);
      break;
    }
    case CommandKind::kSetup: {
      const auto& args = std::get<Setup>(command.args);
      // Holds just the options given on the line, so an absent key means that the operator made no
      // choice.
      Json choices = Json::object();
      if (args.role) choices["role"] = *args.role;
      if (args.ingress) choices["ingress"] = *args.ingress;
      if (args.port) choices["port"] = *args.port;
      co_await run_setup(std::move(home), std::move(choices));
      break;
    }
    case CommandKind::kInspectionMcp:
      co_await run_inspection_mcp_command(std::get<InspectionMcp>(std::move(command.args)));
      break;
    default:
      co_await dispatch_command(std::move(command), std::move(home), cli.format);
  }
  co_return 0;
}

}  // namespace tarv
