// What the reviewing agent sees of a delegated task: its words, settings,
// report and, in place of a failure's own text, one sentence naming the tool
// to use next. The record itself is never shown.
#pragma once

#include <string>

#include "delegation/delegation_state.hpp"

namespace tarv {

// "Unknown delegated task ID" when the id has no record. Changes nothing.
Json delegated_task_status_view(DelegationState& state, const std::string& id);

}  // namespace tarv
