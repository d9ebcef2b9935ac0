// A repository's review guidance: ".tarv/review.md" at the root and every
// "AGENTS.md", read from the target branch (never from the pull request's
// head, so a pull request cannot rewrite the rules of its own review).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

// {files: [{path, body}], fingerprint} of the comparison's targetSha: files in
// UTF-16 order of their paths, paths and texts together at most 256,000
// bytes, fingerprint the SHA-256 of the compact JSON of files. Needs dir,
// targetSha and head of the comparison. Any failure ends the whole read
// ("Repository guidance exceeds 256 KB; reduce the instruction files",
// "Repository path exceeds 64 KB", "Incomplete Git path listing", the
// refusals of a file read, git's errors); there is no partial guidance.
boost::asio::awaitable<Json> read_repository_guidance(Json comparison);

}  // namespace tarv
