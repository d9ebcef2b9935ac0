#include "cli/dispatch.hpp"

#include <fmt/format.h>

#include "backup/restore_swap.hpp"
#include "cli/command_handlers.hpp"
#include "cli/foreground_runtime.hpp"
#include "cli/service_logs.hpp"
#include "config/config_file.hpp"
#include "operations/admin_client.hpp"
#include "operations/doctor.hpp"
#include "operations/update_command.hpp"
#include "operations/update_drain.hpp"
#include "operations/service_readiness.hpp"
#include "operations/tool_command.hpp"
#include "output/command_text.hpp"
#include "provider/model_catalog.hpp"
#include "provider/subscription.hpp"
#include "util/error.hpp"
#include "util/private_files.hpp"
#include "util/process_identity.hpp"
#include "util/runtime_lock.hpp"
#include "util/version.hpp"

namespace tarv {

namespace {

bool role_is(const Json& config, std::string_view role) {
  const Json* value = json_find(config, "role");
  return value != nullptr && value->is_string() && value->get<std::string>() == role;
}

template <class Args>
const Args& args_of(const Commands& command) {
  return std::get<Args>(command.args);
}

// The running `tarv run`'s process id, when one holds the home's runtime lock.
std::optional<std::uint32_t> foreground_runtime_pid(const std::filesystem::path& home) {
  try {
    const std::optional<std::uint32_t> holder = check_process_identity(home / "runtime.lock");
    if (holder && pid_alive(static_cast<std::int32_t>(*holder))) return holder;
  } catch (const std::exception&) {
    // An unreadable lock names nobody: the failure stays as it was.
  }
  return std::nullopt;
}

// The words for a `tarv run` (process `pid`) that systemd cannot reach, for
// the command that asked it to `action` the unit.
std::string foreground_runtime_advice(std::string_view action, std::uint32_t pid) {
  if (action == "start") {
    return fmt::format("Tarv already runs here as tarv run (pid {0}), without systemd: there is nothing to start "
                       "(stop it with Ctrl-C in its terminal or kill -TERM {0}).",
                       pid);
  }
  return fmt::format("Tarv runs here as tarv run (pid {0}), without systemd: stop it with Ctrl-C in its terminal or "
                     "kill -TERM {0}{1}.",
                     pid, action == "restart" ? ", then start tarv run again" : "");
}

// `tarv start`, `tarv stop` and `tarv service-restart` through systemd; where
// no user manager is reachable and `tarv run` runs, the failure names its
// process in place of the user manager's hint.
boost::asio::awaitable<void> control_service_unit(const std::filesystem::path& home, std::string_view action) {
  std::exception_ptr failure;
  try {
    co_await systemctl_user_action(home, action);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  const std::optional<std::uint32_t> pid = foreground_runtime_pid(home);
  if (!pid || !co_await user_manager_unreachable(home)) std::rethrow_exception(failure);
  throw error_with_added_line(failure, foreground_runtime_advice(action, *pid), kUserManagerHint);
}

// Once systemctl has stopped the unit, whose process has then ended, a live
// holder of the runtime lock is a `tarv run` of its own, which goes on
// running; unless systemd names it the unit's process (started again
// meanwhile).
boost::asio::awaitable<void> check_no_runtime_left(const std::filesystem::path& home) {
  const std::optional<std::uint32_t> pid = foreground_runtime_pid(home);
  if (!pid || co_await service_main_pid(home) == static_cast<int>(*pid)) co_return;
  throw Error(fmt::format("The Tarv service is stopped, but Tarv still runs here as tarv run (pid {0}): stop it "
                          "with Ctrl-C in its terminal or kill -TERM {0}.",
                          *pid));
}

}  // namespace

bool CommandContext::service_only() const { return role_is(config, "service"); }
bool CommandContext::worker_only() const { return role_is(config, "worker"); }

namespace {

// Without config.json nothing is created: the home is not configured, unless
// a restore's swap was cut short with config.json moved aside. `run` and
// `start` settle that swap; other commands name its journal and those steps.
void check_configuration_present(const std::filesystem::path& home, bool settles_restore) {
  if (file_exists(config_file_path(home), false)) return;
  const std::filesystem::path journal = home / kRestoreJournalName;
  if (!file_exists(journal, false)) throw Error(kNotConfigured);
  if (settles_restore) return;
  throw Error(fmt::format("A restore was cut short during its file swap: {} remains. Run tarv start or tarv run to "
                          "finish or roll it back, or run tarv restore again.",
                          journal.native()));
}

boost::asio::awaitable<void> dispatch_configured(Commands command, std::filesystem::path home, OutputFormat format) {
  const bool run = command.kind == CommandKind::kRun;
  const bool settles_restore = run || command.kind == CommandKind::kStart;
  check_configuration_present(home, settles_restore);
  // `run` settles a restore cut short before it reads the config (which the
  // swap may have moved aside) or opens the store, then removes what killed
  // runs left; `start` settles one it finds before it reads the config.
  std::optional<RuntimeLockGuard> run_lock;
  if (run || (settles_restore && file_exists(home / kRestoreJournalName, false))) {
    run_lock.emplace(acquire_runtime_lock(home / "runtime.lock"));
    settle_restore_swap(home);
    if (run) {
      remove_killed_leftovers(home);
    } else {
      run_lock.reset();
    }
  }
  CommandContext context{load_config(home), std::move(home), format};
  const std::string_view name = command.name();
  switch (command.kind) {
    case CommandKind::kStart:
      co_await clear_orphaned_update_drain(context.home, context.config, false);
      co_await control_service_unit(context.home, "start");
      co_await wait_for_service_ready(context.home, kVersion);
      print_command_result(context.json(), name, Json{{"started", true}});
      co_return;
    case CommandKind::kStop:
      // systemctl waited for the unit's end; what is left to check is a
      // runtime that was never the unit's.
      co_await control_service_unit(context.home, "stop");
      co_await check_no_runtime_left(context.home);
      print_command_result(context.json(), name, Json{{"stopped", true}});
      co_return;
    case CommandKind::kServiceRestart:
      co_await control_service_unit(context.home, "restart");
      co_await wait_for_service_ready(context.home, kVersion);
      print_command_result(context.json(), name, Json{{"restarted", true}});
      co_return;
    case CommandKind::kRun:
      co_await run_foreground_runtime(context.config, context.home, std::move(*run_lock));
      co_return;
    case CommandKind::kLogs:
      co_await follow_service_logs(context.home);
      co_return;
    case CommandKind::kStatus:
      co_await run_status(context);
      co_return;
    case CommandKind::kEnroll:
      co_await run_enroll(args_of<Enroll>(command), context);
      co_return;
    case CommandKind::kPolicy:
      co_await run_policy(args_of<Policy>(command), context);
      co_return;
    case CommandKind::kRepoConfig:
      co_await run_repo_config(args_of<RepoConfig>(command), context);
      co_return;
    case CommandKind::kReview:
    case CommandKind::kPause:
    case CommandKind::kRestart: {
      const auto& args = args_of<ReviewArgs>(command);
      co_await send_pull_request_action(name, args.repo, args.number, std::nullopt, std::nullopt, context);
      co_return;
    }
    case CommandKind::kResume: {
      const auto& args = args_of<Resume>(command);
      co_await send_pull_request_action(name, args.repo, args.number, args.model, args.effort, context);
      co_return;
    }
    case CommandKind::kCatchUp:
      co_await run_catch_up(args_of<CatchUp>(command), context);
      co_return;
    case CommandKind::kRelease:
      co_await run_release(args_of<Release>(command), context);
      co_return;
    case CommandKind::kPair:
      co_await run_pair(context);
      co_return;
    case CommandKind::kDrain:
    case CommandKind::kUndrain:
      co_await run_queue_switch(name, context);
      co_return;
    case CommandKind::kCleanup:
      co_await run_cleanup(context);
      co_return;
    case CommandKind::kConfig:
      co_await run_config(args_of<Config>(command), context);
      co_return;
    case CommandKind::kLogin:
      if (context.service_only()) throw Error("This host has no worker");
      co_await login_codex(json_member(context.config, "worker"), context.home);
      co_return;
    case CommandKind::kModels: {
      Json catalog = co_await load_model_catalog(json_member(context.config, "worker"), context.home);
      print_command_result(context.json(), name, catalog);
      co_return;
    }
    case CommandKind::kDoctor: {
      const Json report = co_await run_doctor(context.home, context.config, args_of<Doctor>(command).runtime);
      print_command_result(context.json(), name, report);
      if (json_member(report, "ok") != Json(true)) throw Error("Doctor found problems");
      co_return;
    }
    case CommandKind::kUpdate:
    {
      const Json report = co_await run_update(context.home, context.config, args_of<Update>(command).build);
      print_command_result(context.json(), name, report);
      co_return;
    }
    case CommandKind::kVersion:
    case CommandKind::kInstall:
    case CommandKind::kSetup:
    case CommandKind::kBackup:
    case CommandKind::kRestore:
    case CommandKind::kInspectionMcp:
      break;
  }
  throw Error("Command dispatched incorrectly");
}

}  // namespace

boost::asio::awaitable<void> dispatch_command(Commands command, std::filesystem::path home, OutputFormat format) {
  std::exception_ptr failure;
  try {
    co_await dispatch_configured(std::move(command), home, format);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(co_await with_foreground_hint(failure, std::move(home)));
}

}  // namespace tarv
