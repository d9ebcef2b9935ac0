// The worker actions on one leased job: session, heartbeat, progress,
// comparison, report and failed, after the ownership checks they share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

class Store;
struct ServiceState;

// The most characters of a report's patch that are stored.
inline constexpr std::size_t kReportPatchMaxChars = 1000000;

// 36 bytes, each "-", 0-9 or a-f.
bool is_valid_session_id(const Json& value);

// 40 to 64 characters, each 0-9 or a-f.
bool is_commit_sha(const Json& value);

// `head`, `target` and `base` as text (empty when not text), joined by ":".
std::string comparison_key(const Json& comparison);

// Answers {"cancel": true} when the caller no longer owns the job; otherwise
// runs the action, or fails with "Unknown worker action".
boost::asio::awaitable<Json> handle_job_action(std::shared_ptr<ServiceState> state, Json worker,
                                               std::string action, Json body);

// Stores the verified comparison and the guidance members of `body` on the
// job, in one transaction that checks the lease.
Json record_job_comparison(Store& store, std::string_view job_id, const std::string& lease, const Json& comparison,
                           const Json& body);

}  // namespace tarv
