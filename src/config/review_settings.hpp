// A repository's review-setting overrides and their merge over the worker
// defaults of the configuration.
#pragma once

#include "util/json.hpp"

namespace tarv {

// Checks repository overrides (model, effort, timeoutMs, subagents, retry);
// returns a copy with normalised numbers, or throws the first rule's message.
Json validate_repo_review_settings(const Json& overrides);

// The configuration's `worker` object with the repository record's `settings`
// laid over it (subagents and retry member by member), checked with
// validate_config. A null record means none. The result is a whole worker
// object and so holds the worker's id and token: take review_settings_of it
// before storing or showing it.
Json merge_review_settings(const Json& config, const Json& repo_record = nullptr);

// Only the review keys of a merged worker object, those present, in the order
// model, effort, subagents, retry, timeoutMs.
Json review_settings_of(const Json& merged_worker);

}  // namespace tarv
