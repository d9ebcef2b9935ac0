// The hidden marker that opens every posted review: it names the job and the
// comparison reviewed, so the service recognises its own reviews later.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tarv {

inline constexpr std::string_view kReviewMarkerPrefix = "<!-- tarv-review:v1 ";

// The marker data of a job: `job`, `head`, `base`, `target`, `guidance`,
// `model`, `effort` in this order, each only when the job has the member it
// is copied from (copied as it is, whatever its type).
Json review_marker_data(const Json& job);

// "<!-- tarv-review:v1 " + base64url(compact JSON) + " -->".
std::string render_review_marker(const Json& data);

// The data of the first marker in text, or none when there is no marker or it
// is malformed (bad encoding, not a JSON object, members of the wrong type).
std::optional<Json> parse_review_marker(std::string_view text);

}  // namespace tarv
