// The administrative actions that steer the review queue: pause, resume,
// review, restart, release, catch-up, drain, undrain and cleanup.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

struct ServiceState;
class Store;

bool job_is_unfinished(const Json& job);

// Applies the patch (without a lease) unless the job, as stored now, no longer
// meets `still`: a job that changed since it was listed is left alone. True
// when it was applied.
bool patch_job_if(Store& store, const std::string& id, const Json& patch,
                  const std::function<bool(const Json&)>& still);

// Calls fn(job) for each unfinished job (without report and patch) of the
// repository, or of every repository when `repo` is empty, read a batch at a
// time through their index, giving way to other handlers between batches.
boost::asio::awaitable<void> for_each_unfinished_job(Store& store, std::string repo,
                                                     std::function<void(const Json&)> fn);

bool is_queue_action(std::string_view action);

// The answer of one queue action; the body has passed parse_admin_request.
boost::asio::awaitable<Json> handle_queue_action(std::shared_ptr<ServiceState> state, std::string action,
                                                 Json body);

// The request's `number`: an integer from 1 to 2^63 - 1, or the same as a
// decimal digit string with an optional leading "+"; else "Invalid pull
// request number".
std::int64_t parse_pull_request_number(const Json& body);

}  // namespace tarv
