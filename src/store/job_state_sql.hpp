// Job states as the store's SQL spells them, built from util/job_states so
// that every statement and index names the same states. Private to src/store.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/job_states.hpp"

namespace tarv {

// 'text': a state as an SQL literal (states hold no quote).
std::string sql_state(std::string_view state);

// ('a','b',…): the states as an SQL list, in the given order.
std::string sql_state_list(std::span<const std::string_view> states);

// The job's state in the terms of the partial indexes: SQLite uses such an
// index only for a query that holds the same terms, word for word.
// "json_extract(value,'$.state') IN ('completed','superseded','cancelled')"
std::string final_job_state_sql();
// Not finished, whatever the state (another text, none or not a text too):
// "COALESCE(json_extract(value,'$.state'),'') NOT IN ('completed',…)"
const std::string& job_not_final_condition();
// A job that lived longer than kLongLivedJobMs from `createdAt` to `updatedAt`,
// or whose `createdAt` is not a number (or is missing):
// "NOT (COALESCE(json_type(…),'') IN … AND …<=21600000)"
const std::string& long_lived_job_condition();

}  // namespace tarv
