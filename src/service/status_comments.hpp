// The status comment of each reviewed pull request: what it says, when it is
// written again, and the record of what was written last.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

struct ServiceState;

// A comment whose state, trigger and head are unchanged is written at most
// once in this many milliseconds.
inline constexpr std::int64_t kStatusRewriteWindowMs = 60000;

// The comment's markdown for the job; `web_origin` prefixes the commit address.
std::string render_status_body(const Json& job, std::string_view web_origin);

// True when the stored record makes a new write needless at `now`.
bool status_comment_current(const std::optional<Json>& stored, std::string_view body, const Json& job,
                            std::int64_t now);

// Brings the comment of each pull request's newest job up to date, looking
// only at the keys marked in status_marks (a job or the status record of the
// key changed, or a deferred write is due), within a share of the pass: what
// is left waits for the next pass, which goes on after the last key looked
// at. A failure for one pull request prints "GitHub status deferred: {}",
// keeps its mark and the others go on; only the listing of the marks fails
// the step.
boost::asio::awaitable<void> update_status_comments(std::shared_ptr<ServiceState> state);

}  // namespace tarv
