// The first git step of a review on a worker: the pull request's head and the
// target branch's tip are fetched from GitHub into the job's own bare
// repository ("sources/{job id}" in the home directory), the fetched head is
// checked against the head the job was leased for, and the merge base is
// computed.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.hpp"
#include "util/json.hpp"

namespace tarv {

// The comparison {dir, head, base, target, targetSha} of the job ({id, repo,
// number}) and the pull request (GitHub's object: head.sha, base.sha,
// base.ref). The installation token reaches git only as an authorisation
// header in the fetch's own environment. Malformed input fails before any
// directory or git process exists: "Missing inspection field {key}", "Invalid
// job ID", "Invalid repository", "Invalid pull request number", "Invalid Git
// revision". A fetched head other than the leased one fails with the
// InspectionError "superseded" ("PR changed while fetching"); git's failures
// and "Inspection cancelled" pass up unchanged.
boost::asio::awaitable<Json> fetch_pull_request_source(std::filesystem::path home, std::string token, Json job,
                                                       Json pull_request, CancellationToken cancel);

}  // namespace tarv
