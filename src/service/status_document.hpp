// The administrative status document.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/give_way.hpp"
#include "util/json.hpp"

namespace tarv {

struct ServiceState;

// The most finished jobs the document holds.
inline constexpr std::size_t kStatusFinishedJobLimit = 1000;

// {"repos", "workers", "jobs", "draining", "storedJobs"}: every repository
// and worker (without token digests); every job that is not finished (in any
// state, known or not) and the newest kStatusFinishedJobLimit finished ones,
// whatever their age, in stored order, none with its report, patch or lease;
// the number of jobs stored. Read through indexes in batches that end with
// their `slice` of time and give way to other handlers.
boost::asio::awaitable<Json> status_document(std::shared_ptr<ServiceState> state,
                                             GiveWay::Clock::duration slice = kAnswerSlice);

}  // namespace tarv
