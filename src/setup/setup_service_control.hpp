// Setup's restart of the background runtime with the configuration it just
// saved: quiet what runs, stop it, install and start the unit, wait for the
// answer; a runtime setup stopped is started again after a failure, and a
// drain setup turned on is always released.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "setup/prompts.hpp"
#include "util/json.hpp"
#include "worker/drain_ownership.hpp"

namespace tarv {

struct SetupServiceTiming {
  std::chrono::milliseconds poll_interval{1000};
  int answer_attempts = 30;
};

// The worker form for role "worker" (owner: the running runtime that
// check_drain_ownership found, if any), the service form for the others.
// Raced against the operator's interrupt; follow-up failures join the one
// error.
boost::asio::awaitable<void> cycle_runtime_for_setup(const std::filesystem::path& home, const Json& config,
                                                     std::optional<DrainOwner> owner, PromptStreams streams,
                                                     SetupServiceTiming timing = {});

}  // namespace tarv
