// The administrative status document.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

struct ServiceState;

// The most finished jobs the document holds.
inline constexpr std::size_t kStatusFinishedJobLimit = 1000;

// {"repos", "workers", "jobs", "draining"}: every repository and worker
// (without token digests), every unfinished job in stored order, then the
// jobs finished within `retentionDays`, the newest kStatusFinishedJobLimit,
// newest first; no job carries its report, patch or lease. Read in batches
// that give way to other handlers.
boost::asio::awaitable<Json> status_document(std::shared_ptr<ServiceState> state);

}  // namespace tarv
