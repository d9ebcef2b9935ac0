// Publication of finished reviews: each due "publishing" job becomes one
// review on its pull request, found again by its hidden marker after a
// failure, then the findings and completed records are written and the job
// is closed.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

struct ServiceState;

inline constexpr std::int64_t kPublishRetryDelayMs = 30000;

// Publishes one job as listed; fails with the step's failure.
boost::asio::awaitable<void> publish_job(std::shared_ptr<ServiceState> state, Json job);

// The Publications pass: every due job in stored order, each failure deferred
// with its reason and printed. Never fails.
boost::asio::awaitable<void> run_publication_stage(std::shared_ptr<ServiceState> state);

}  // namespace tarv
