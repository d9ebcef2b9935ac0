// Catch-up: brings one enrolled repository's jobs in line with the pull
// requests open on GitHub now. Closed or ineligible pull requests lose their
// unfinished jobs; eligible ones without a current job or review get one,
// held for the operator's release when there are more than the threshold.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

struct ServiceState;

// {"queued": n, "held": n}. Catch-ups of one repository never overlap; with
// `include_backlog` the pull requests left out at enrollment count too, and
// the record's `excluded` is emptied for good.
boost::asio::awaitable<Json> catch_up_repository(std::shared_ptr<ServiceState> state, std::string name,
                                                 bool include_backlog);

// The start-up catch-up of one "repos" record; a failure is printed as
// "Catch-up deferred: {}" and not retried.
boost::asio::awaitable<void> run_catch_up_task(std::shared_ptr<ServiceState> state, Json repo);

}  // namespace tarv
