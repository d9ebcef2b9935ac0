// The saved provider sessions under `reviews`: which reviews this worker can
// resume, sent to the service with every request for work.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace tarv {

// Job id (the review directory's name) to the Codex session id recorded in
// its session.json, sorted by job id.
using SessionIndex = std::map<std::string, std::string>;

// 36 characters: "-" at positions 8, 13, 18 and 23, 0-9 and a-f elsewhere.
bool is_lower_session_id(std::string_view text);

// The same shape with hex digits of either case, as Codex names its session
// files.
bool is_session_id(std::string_view text);

// A job id: 1 to 100 ASCII letters, digits, "_" and "-".
bool is_job_id(std::string_view text);

// Scans at most 10,000 entries of `reviews` in the home directory. A missing
// `reviews`, or one that is not a directory, gives an empty index; failing to
// examine or list it, or to read or type an entry, throws. Anything wrong
// inside one review directory only leaves that directory out.
SessionIndex index_review_sessions(const std::filesystem::path& home);

}  // namespace tarv
