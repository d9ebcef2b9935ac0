// The service's records: their kinds in the store, the states of a review job
// and the readers every part of the service shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/record_kinds.hpp"
#include "util/job_states.hpp"
#include "util/json.hpp"

namespace tarv {

// True when the job's `repo` is text equal to the name, byte for byte.
bool job_in_repo(const Json& job, std::string_view name);

// The key of a pull request's jobs: "owner/repo#42".
std::string job_key(std::string_view repo, std::uint64_t number);

// now minus `periods` times the configuration's `retentionDays` (7 when it
// is missing or below 1): where the retained history starts.
std::int64_t retention_start(const Json& config, std::int64_t now, std::int64_t periods = 1);

// The member exists and is not null.
bool has_value_member(const Json& record, std::string_view key);


// value.outer.inner, null when any step is missing.
const Json& nested_member(const Json& value, std::string_view outer, std::string_view inner);

// Worker records keep the SHA-256 digest of the worker's token (member
// `tokenDigest`), never the token itself.
inline constexpr std::string_view kWorkerTokenDigestMember = "tokenDigest";
std::string worker_token_digest(std::string_view token);

}  // namespace tarv
