// Which findings of a report sit on lines that the pull request adds: only
// those can become inline comments of the posted review.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.hpp"
#include "util/json.hpp"

namespace tarv {

// Runs the comparison diff once per distinct finding path and returns a
// small patch naming the requested lines that are added lines of that very
// file: per path, in order of first appearance, "+++ b/{path}" and for each
// such line, ascending, "@@ -0,0 +{line},1 @@" and "+" (every line ends with
// a line feed); empty when there are none. All findings are checked before
// any git runs: "Invalid findings", "Invalid repository path", "Invalid
// finding line". Git's failures and "Inspection cancelled" pass up unchanged.
boost::asio::awaitable<std::string> check_findings_against_diff(Json comparison, Json findings,
                                                                CancellationToken cancel);

}  // namespace tarv
