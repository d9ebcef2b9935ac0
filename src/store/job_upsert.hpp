// The one transaction that decides a pull request's job on every review request.
#pragma once

#include "store/connection.hpp"
#include "util/json.hpp"

namespace tarv {

// Creates, keeps, re-queues or supersedes the pull request's job and gives the
// job the pull request has afterwards. `request` may carry `manual`,
// `restart`, `held` (each counts only as the boolean true) and `trigger`.
Json upsert_pr_job(Connection& connection, const Json& repo, const Json& pull_request,
                   const Json& request);

}  // namespace tarv
