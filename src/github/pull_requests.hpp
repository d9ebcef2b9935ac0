// Pull requests as the program keeps them.
#pragma once

#include "util/json.hpp"

namespace tarv {

// GitHub's pull-request object reduced to a PullRequest: number, state, draft,
// user {login}, head {sha}, base {sha, ref}, then title, created_at,
// updated_at (when texts) and body (when a text or null). Fails with
// "Unexpected GitHub object|integer|string|boolean".
Json parse_pull_request(const Json& github);

}  // namespace tarv
