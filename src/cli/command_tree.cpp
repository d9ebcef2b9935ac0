/*
 * Builds the command table that drives the parser and the help; nothing is parsed here. Small
 * builder functions each fill one ArgSpec or CommandSpec, with_range() and with_words() narrow the
 * accepted values, and cli_command() joins the results into one tree that it returns by value. The
 * ids are the contract with read_args() in command_values.cpp, which reads the parsed values back
 * by the same strings, so an id must change in both places together. Subcommands are appended in
 * CommandKind order, while display_order carries a numbering of its own.
 */
#include "cli/command_tree.hpp"

#include <string>
#include <utility>

#include "cli/command_values.hpp"

namespace tarv {

namespace {

// Derives the long name from the id by turning underscores into dashes: include_backlog becomes
// --include-backlog. The id keeps its underscores, and conflict lists, group members and
// read_args() must use that form. option() builds on this function, so flags and options follow
// one naming rule.
ArgSpec flag(std::string id, std::string help) {
  ArgSpec arg;
  // Copied before id is moved into arg.id below; after the move the string would no longer hold
  // the name.
  arg.long_name = id;
  for (auto& c : arg.long_name) {
    if (c == '_') c = '-';
  }
  arg.id = std::move(id);
  arg.kind = ArgKind::kFlag;
  arg.help = std::move(help);
  return arg;
}

// Starts from flag() for the id, long name and help, then replaces the kind and adds the value's
// placeholder and type. An option may be omitted unless as_required() is chained on. A kUnsigned
// or kWord option also needs with_range() or with_words() around it, because min and max start at
// 0 and words starts empty.
ArgSpec option(std::string id, std::string value_name, ValueType type, std::string help) {
  ArgSpec arg = flag(std::move(id), std::move(help));
  arg.kind = ArgKind::kOption;
  arg.value_name = std::move(value_name);
  arg.type = type;
  return arg;
}

// Leaves long_name empty, since a positional is matched by its place in the command's args. The
// order of the positional() entries in a list is therefore the order in which the user types the
// values.
ArgSpec positional(std::string id, std::string value_name, ValueType type, std::string help) {
  ArgSpec arg;
  arg.id = std::move(id);
  arg.kind = ArgKind::kPositional;
  arg.value_name = std::move(value_name);
  arg.type = type;
  arg.help = std::move(help);
  return arg;
}

// Both ends are accepted: with 1 and 65535, the values 1 and 65535 pass and 0 does not. The spec
// is taken and returned by value, so as_required() and with_conflicts(), which can be called on
// rvalues only, chain directly onto the result.
ArgSpec with_range(ArgSpec arg, std::uint64_t min, std::uint64_t max) {
  arg.type = ValueType::kUnsigned;
  arg.min = min;
  arg.max = max;
  return arg;
}

// Replaces whatever type the spec had, so the value must be exactly one of the words. A word's
// help may be left empty, as the roles and ingress choices of setup do.
ArgSpec with_words(ArgSpec arg, std::vector<PossibleValue> words) {
  arg.type = ValueType::kWord;
  arg.words = std::move(words);
  return arg;
}

// Takes the name from command_name() instead of a literal, so the word in the table and the word
// that commands_from_arg_matches() looks up cannot drift apart. Groups and the hidden mark are not
// parameters: a command that needs them is held in a local variable, completed, and then pushed.
CommandSpec command(CommandKind kind, int display_order, std::string about, std::vector<ArgSpec> args = {},
                    std::string after_help = {}) {
  CommandSpec spec;
  spec.name = std::string(command_name(kind));
  spec.about = std::move(about);
  spec.display_order = display_order;
  spec.args = std::move(args);
  spec.after_help = std::move(after_help);
  return spec;
}

// Shared by review, pause, restart and resume, whose fields read_args() takes from the same two
// ids. The number starts at 1, so 0 is refused by the parser, and ends at 2^53 - 1, up to which a
// double still holds every integer exactly.
std::vector<ArgSpec> review_args() {
  return {
      positional("repo", "REPO", ValueType::kText, "Repository in OWNER/REPO format").as_required(),
      with_range(positional("number", "NUMBER", ValueType::kUnsigned, "Pull request number, for example 42"), 1,
                 9007199254740991ULL)
          .as_required(),
  };
}

// Shared by backup and restore, which differ in their help texts only. The passphrase file is
// written as an option, --passphrase-file, yet it is required: read_args() reads it with
// required_path().
std::vector<ArgSpec> archive_args(std::string file_help, std::string passphrase_help) {
  return {
      positional("file", "FILE", ValueType::kPath, std::move(file_help)).as_required(),
      option("passphrase_file", "PASSPHRASE_FILE", ValueType::kPath, std::move(passphrase_help)).as_required(),
  };
}

// For commands that act on exactly one repository. catch-up and release define their own repo
// argument instead, because there an omitted one means all of them.
ArgSpec repo_arg() {
  return positional("repo", "REPO", ValueType::kText, "Repository in OWNER/REPO format").as_required();
}

}  // namespace

std::vector<PossibleValue> output_format_values() {
  return {{"text", "Readable summaries and tables"}, {"json", "Structured command results for scripts"}};
}

CommandSpec cli_command() {
  CommandSpec root;
  root.name = "tarv";
  root.about = "Review GitHub pull requests with your own Tarv service";
  root.after_help =
      "Get started:\n"
      "  tarv setup                    Set up this machine\n"
      "  tarv enroll owner/repo        Start reviewing a repository\n"
      "  tarv status                   See reviews and worker health\n"
      "\n"
      "Use tarv <command> --help for details and examples.\n"
      "For scripts: tarv status --format json\n"
      "TARV_HOME sets the installation directory (default: ~/.local/share/tarv).";

  // Held in a variable because default_value and global have no chaining setter. The default has
  // to be one of the words from output_format_values().
  ArgSpec format = with_words(option("format", "FORMAT", ValueType::kWord,
                                     "Result format; JSON is available for noninteractive commands"),
                              output_format_values());
  format.default_value = "text";
  format.global = true;
  root.args = {flag("version", "Show the installed Tarv version"), std::move(format)};

  // A reference into root, so each push_back fills the tree itself. Keep the order of CommandKind
  // here; where a command is meant to be listed is set by display_order, as with version, which is
  // defined first but carries 31.
  auto& subs = root.subcommands;
  subs.push_back(command(CommandKind::kVersion, 31, "Show the installed Tarv version"));
  subs.push_back(command(CommandKind::kInstall, 1, "Install Tarv on this machine and start setup",
                         {flag("no_setup", "Install without opening the setup wizard")}));
  // None of the three options has a default, so an omitted one reaches Setup as nullopt and can be
  // told from a typed choice. The upper bound of the port matters beyond the help: read_args()
  // narrows the number to 16 bits, where 65536 would turn into 0.
  subs.push_back(command(
      CommandKind::kSetup, 2, "Set up GitHub access, a review worker, and the service",
      {
          with_words(option("role", "ROLE", ValueType::kWord, "What this machine runs: both, the service, or a worker"),
                     {{"both", ""}, {"service", ""}, {"worker", ""}}),
          with_words(option("ingress", "INGRESS", ValueType::kWord, "How GitHub reaches the service over HTTPS"),
                     {{"funnel", ""}, {"cloudflare", ""}, {"existing", ""}}),
          with_range(option("port", "PORT", ValueType::kUnsigned, "Local port for the service"), 1, 65535),
      },
      "Examples:\n"
      "  tarv setup\n"
      "  tarv setup --role worker\n"
      "\n"
      "The service receives GitHub events. Workers run reviews. Choose both for one machine."));
  subs.push_back(command(CommandKind::kRun, 28, "Run Tarv in this terminal until you press Ctrl-C"));
  subs.push_back(command(CommandKind::kStart, 15, "Start Tarv in the background"));
  subs.push_back(command(CommandKind::kStop, 16, "Stop Tarv's background service"));
  subs.push_back(
      command(CommandKind::kServiceRestart, 17, "Restart the background service to apply configuration changes"));
  subs.push_back(command(CommandKind::kStatus, 3, "Show repositories, workers, and recent reviews"));
  subs.push_back(command(CommandKind::kDoctor, 4, "Check the installation and explain any problems",
                         {flag("runtime", "Also check Codex capabilities without running a review")}));
  subs.push_back(command(CommandKind::kLogs, 5, "Follow service logs; press Ctrl-C to stop watching"));
  subs.push_back(command(CommandKind::kLogin, 18, "Sign in to the review provider on this worker"));
  subs.push_back(command(CommandKind::kModels, 19, "List available review models and reasoning levels"));
  // The table cannot express a condition on this machine's role, so --worker is optional here and
  // only its help text tells when it is needed.
  subs.push_back(command(
      CommandKind::kEnroll, 6, "Enable automatic reviews for a GitHub repository",
      {
          repo_arg(),
          flag("include_backlog", "Also review eligible pull requests that are already open"),
          flag("reenroll", "Refresh the GitHub App installation for an enrolled repository"),
          option("worker", "WORKER", ValueType::kText, "Paired worker ID; required on a service-only machine"),
      },
      "Example: tarv enroll owner/repo\n"
      "\n"
      "By default, reviews cover new pull requests by your GitHub account.\n"
      "Use tarv policy to change who receives or requests reviews."));

  // The conflict is declared on authors alone because conflicts are checked both ways. requesters
  // conflicts with neither, so --everyone --requesters dev1 is accepted as one change.
  CommandSpec policy = command(
      CommandKind::kPolicy, 12, "Choose whose pull requests are reviewed and who can request reviews",
      {
          repo_arg(),
          option("authors", "USER,USER", ValueType::kText,
                 "Review pull requests from these comma-separated GitHub usernames")
              .with_conflicts({"everyone"}),
          flag("everyone", "Review pull requests from all authors"),
          option("requesters", "USER,USER", ValueType::kText,
                 "Allow these comma-separated GitHub usernames to request reviews"),
      },
      "Examples:\n"
      "  tarv policy owner/repo --authors dev1,dev2\n"
      "  tarv policy owner/repo --everyone\n"
      "  tarv policy owner/repo --requesters dev1,dev2");
  // Refuses a bare `tarv policy owner/repo`, which would change nothing. Members are named by id,
  // and since a group allows several of them, the conflict above is still needed to keep authors
  // and everyone apart.
  policy.groups = {{"policy_change", {"authors", "everyone", "requesters"}}};
  subs.push_back(std::move(policy));

  // Three ways to call it that exclude each other: --json alone, --reset alone, or a free mix of
  // --model, --effort and --timeout-seconds. The lists name ids, hence timeout_seconds with an
  // underscore. reset declares no conflicts itself, as each of the other four already names it. A
  // timeout of 0 lies within the range and means no limit; the largest, 604800 seconds, is seven
  // days.
  CommandSpec repo_config = command(
      CommandKind::kRepoConfig, 13, "Set review options for one repository",
      {
          repo_arg(),
          option("json", "OBJECT", ValueType::kText, "Advanced: review overrides as a JSON object")
              .with_conflicts({"model", "effort", "timeout_seconds", "reset"}),
          option("model", "MODEL", ValueType::kText, "Model to use for this repository; see tarv models")
              .with_conflicts({"reset"}),
          option("effort", "EFFORT", ValueType::kText, "Reasoning level for this repository; see tarv models")
              .with_conflicts({"reset"}),
          with_range(option("timeout_seconds", "TIMEOUT_SECONDS", ValueType::kUnsigned,
                            "Review time limit in seconds; 0 means no limit"),
                     0, 604800)
              .with_conflicts({"reset"}),
          flag("reset", "Remove repository overrides and use the worker defaults"),
      },
      "Examples:\n"
      "  tarv repo-config owner/repo --model MODEL --effort high\n"
      "  tarv repo-config owner/repo --reset\n"
      "  tarv repo-config owner/repo --json '{\"retry\":{\"count\":3}}'\n"
      "\n"
      "Choose MODEL from tarv models. Each call replaces this repository's overrides.\n"
      "Omitted options use worker defaults.");
  // Each call replaces the repository's overrides, so a call without settings has to be refused
  // here; removing them takes an explicit --reset.
  repo_config.groups = {{"settings", {"json", "model", "effort", "timeout_seconds", "reset"}}};
  subs.push_back(std::move(repo_config));

  subs.push_back(command(CommandKind::kReview, 7, "Request a review of a pull request", review_args(),
                         "Example: tarv review owner/repo 42"));
  subs.push_back(command(CommandKind::kPause, 8, "Pause a review and keep its saved work", review_args(),
                         "Example: tarv pause owner/repo 42\n"
                         "Continue later with tarv resume owner/repo 42."));
  // Extends the shared list with two options. Both may be omitted, in which case Resume carries
  // nullopt for them and no new model or effort is passed on with the action.
  std::vector<ArgSpec> resume_args = review_args();
  resume_args.push_back(option("model", "MODEL", ValueType::kText, "Change the review model; see tarv models"));
  resume_args.push_back(option("effort", "EFFORT", ValueType::kText, "Change the reasoning level; see tarv models"));
  subs.push_back(command(CommandKind::kResume, 9, "Continue a paused review from its saved work",
                         std::move(resume_args), "Example: tarv resume owner/repo 42"));
  subs.push_back(command(CommandKind::kRestart, 10, "Start a fresh review, replacing the previous attempt",
                         review_args(), "Example: tarv restart owner/repo 42"));
  // Without as_required() an omitted repo arrives as nullopt, which stands for all enrolled
  // repositories.
  subs.push_back(command(
      CommandKind::kCatchUp, 11, "Find eligible open pull requests that need a review",
      {
          positional("repo", "REPO", ValueType::kText, "Limit to OWNER/REPO; omit to check all enrolled repositories"),
          flag("include_backlog", "Also include pull requests opened before enrollment"),
      }));
  subs.push_back(command(
      CommandKind::kRelease, 22, "Queue reviews held back after a large catch-up batch",
      {positional("repo", "REPO", ValueType::kText, "Limit to OWNER/REPO; omit to release all held reviews")}));
  subs.push_back(command(CommandKind::kPair, 23, "Create credentials for connecting another worker"));
  // Each positional requires the other, so the parser accepts none or both: `tarv config` shows
  // the settings, `tarv config worker.model` alone is refused. VALUE stays plain text here because
  // its valid form depends on KEY; run_config() checks both.
  subs.push_back(command(
      CommandKind::kConfig, 14, "Show settings, or change a setting on this machine",
      {
          positional("key", "KEY", ValueType::kText, "Setting to change; omit to show current settings")
              .with_requires({"value"}),
          positional("value", "VALUE", ValueType::kText,
                     "Text, number, true/false, null, or a JSON object as appropriate")
              .with_requires({"key"}),
      },
      "Examples:\n"
      "  tarv config\n"
      "  tarv config worker.model MODEL\n"
      "  tarv config worker.effort high\n"
      "  tarv config worker.concurrency 2\n"
      "  tarv config catchUp.enabled true\n"
      "\n"
      "Editable settings:\n"
      "  worker.model, worker.effort, worker.concurrency, worker.timeoutMs\n"
      "  worker.subagents, worker.retry (JSON objects)\n"
      "  catchUp.enabled, catchUp.threshold, auditIntervalMs, retentionDays\n"
      "\n"
      "Choose the model and reasoning level from tarv models.\n"
      "Restart Tarv after changes with tarv service-restart."));
  subs.push_back(command(CommandKind::kCleanup, 24, "Remove expired review records and local review files"));
  // A path may hold any bytes, so it is not held to UTF-8 as kText values are. Without --build the
  // field stays nullopt, which selects the latest release.
  subs.push_back(command(
      CommandKind::kUpdate, 20, "Install the latest Tarv release and restart the service",
      {option("build", "EXECUTABLE", ValueType::kPath,
              "Install this build from source instead, whenever it differs from the installed one")},
      "A build from source is updated with scripts/update, which runs this with --build."));
  subs.push_back(command(CommandKind::kDrain, 25, "Stop accepting new reviews while current reviews finish"));
  subs.push_back(command(CommandKind::kUndrain, 26, "Accept new reviews again after tarv drain"));
  subs.push_back(command(CommandKind::kBackup, 29, "Save an encrypted backup of this installation",
                         archive_args("Destination archive path", "File containing the encryption passphrase")));
  subs.push_back(command(
      CommandKind::kRestore, 30, "Restore a backup, replacing settings and history on this machine",
      archive_args("Backup archive to restore", "File containing the backup's encryption passphrase"),
      "Stop Tarv before restoring with tarv stop. Existing settings and review history are replaced.\n"
      "After restoring, run tarv login on review workers, then tarv start."));
  // The optional context must stay behind the required source, since positionals are filled in
  // order. The empty texts go with the hidden mark below; the name is still a known subcommand to
  // commands_has_subcommand().
  CommandSpec inspection = command(CommandKind::kInspectionMcp, 31, "",
                                   {
                                       positional("source", "SOURCE", ValueType::kPath, "").as_required(),
                                       positional("context", "CONTEXT", ValueType::kPath, ""),
                                   });
  inspection.hidden = true;
  subs.push_back(std::move(inspection));
  return root;
}

}  // namespace tarv
