// The saved provider sessions under `reviews`: which reviews this worker can
// resume, sent to the service with every request for work.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "util/ids.hpp"

namespace tarv {

// Job id (the review directory's name) to the Codex session id recorded in
// its session.json, sorted by job id.
using SessionIndex = std::map<std::string, std::string>;

// Scans at most 10,000 entries of `reviews` in the home directory. A missing
// `reviews`, or one that is not a directory, gives an empty index; failing to
// examine or list it, or to read or type an entry, throws. Anything wrong
// inside one review directory only leaves that directory out.
SessionIndex index_review_sessions(const std::filesystem::path& home);

}  // namespace tarv
