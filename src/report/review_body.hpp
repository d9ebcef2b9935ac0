// The markdown body of a posted review: marker, heading with the two commits,
// summary, findings, and a section pointing at earlier work on the pull request.
#pragma once

#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tarv {

inline constexpr std::size_t kReviewBodyBaseMaxUnits = 59'000;
inline constexpr std::size_t kReviewBodyMaxUnits = 60'000;
inline constexpr std::size_t kPreviousReviewLinkMaxUnits = 499;

// Renders the body for a job (JobRecord with its normalised `report`).
// previous_findings: the pull request's FindingsRecord entries {id, title, url};
// earlier_reviews: the bot's reviews of other jobs, in GitHub's order (linked by
// `html_url`, else `url`). Non-arrays count as empty. Fails with OutputError
// (kind "output") when the body without the earlier-work section is too long.
std::string render_review_body(const Json& job, const Json& previous_findings,
                               const Json& earlier_reviews);

}  // namespace tarv
