// Label rows of a review-settings object (job settings, repository overrides
// or the worker's defaults).
#pragma once

#include <string>

#include "util/json.hpp"

namespace tarv {

// Writes nothing for a value that is not an object; otherwise one row per
// known key that is present, null included.
void render_review_settings(std::string& out, const Json& settings);

}  // namespace tarv
