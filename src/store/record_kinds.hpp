// The kinds of the rows of the table `records`, and the ids of the "state"
// records.
#pragma once

#include <string_view>

namespace tarv {

// Record kinds of the table `records`.
inline constexpr std::string_view kJobsKind = "jobs";
inline constexpr std::string_view kReposKind = "repos";
inline constexpr std::string_view kWorkersKind = "workers";
inline constexpr std::string_view kStateKind = "state";
inline constexpr std::string_view kStatusKind = "status";
inline constexpr std::string_view kCompletedKind = "completed";
inline constexpr std::string_view kFindingsKind = "findings";

// Ids of the "state" records.
inline constexpr std::string_view kDrainStateId = "drain";
inline constexpr std::string_view kCooldownStateId = "cooldown";

}  // namespace tarv
