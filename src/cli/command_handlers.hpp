// The handlers of the dispatched commands. The dispatcher loads config.json
// once and hands each handler this context; handlers print their own result.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/command_values.hpp"
#include "util/json.hpp"

namespace tarv {

struct CommandContext {
  Json config;
  std::filesystem::path home;
  OutputFormat format = OutputFormat::kText;

  bool json() const { return format == OutputFormat::kJson; }
  // Exact role texts: "both" (or no role) is neither service- nor worker-only.
  bool service_only() const;
  bool worker_only() const;
};

// Administrative commands.
boost::asio::awaitable<void> run_enroll(const Enroll& args, const CommandContext& context);
boost::asio::awaitable<void> run_policy(const Policy& args, const CommandContext& context);
boost::asio::awaitable<void> run_repo_config(const RepoConfig& args, const CommandContext& context);
boost::asio::awaitable<void> run_catch_up(const CatchUp& args, const CommandContext& context);
boost::asio::awaitable<void> run_release(const Release& args, const CommandContext& context);
boost::asio::awaitable<void> run_pair(const CommandContext& context);
// drain and undrain: the action of the command's own name with {}.
boost::asio::awaitable<void> run_queue_switch(std::string_view name, const CommandContext& context);
boost::asio::awaitable<void> run_cleanup(const CommandContext& context);

// review, pause, resume and restart: the action of the command's own name.
boost::asio::awaitable<void> send_pull_request_action(std::string_view name, const std::string& repo,
                                                      std::uint64_t number, const std::optional<std::string>& model,
                                                      const std::optional<std::string>& effort,
                                                      const CommandContext& context);

boost::asio::awaitable<void> run_config(const Config& args, CommandContext& context);

boost::asio::awaitable<void> run_status(const CommandContext& context);

// After `status`: at most once a day asks the release host whether a newer
// release exists and tells standard error. Never fails.
boost::asio::awaitable<void> show_update_notice(const std::filesystem::path& home);

}  // namespace tarv
