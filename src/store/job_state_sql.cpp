/*
 * Builds SQL fragments by joining text: each state becomes a quoted literal, the literals a
 * bracketed list, and the list part of a condition on the job's JSON value.
 */
#include "store/job_state_sql.hpp"

#include <fmt/format.h>

namespace tarv {

std::string sql_state(std::string_view state) { return "'" + std::string(state) + "'"; }

std::string sql_state_list(std::span<const std::string_view> states) {
  std::string list = "(";
  for (std::string_view state : states) {
    if (list.size() > 1) list += ',';
    list += sql_state(state);
  }
  return list + ")";
}

std::string final_job_state_sql() { return "json_extract(value,'$.state') IN " + sql_state_list(kFinalJobStates); }

const std::string& job_not_final_condition() {
  // Without COALESCE a missing state would give NULL, and NOT IN would then drop the row instead
  // of counting it as unfinished.
  static const std::string condition =
      "COALESCE(json_extract(value,'$.state'),'') NOT IN " + sql_state_list(kFinalJobStates);
  return condition;
}

const std::string& long_lived_job_condition() {
  // A span of exactly kLongLivedJobMs is not long-lived.
  static const std::string condition = fmt::format(
      "NOT (COALESCE(json_type(value,'$.createdAt'),'') IN ('integer','real') AND "
      "json_extract(value,'$.updatedAt')-json_extract(value,'$.createdAt')<={})",
      kLongLivedJobMs);
  return condition;
}

}  // namespace tarv
