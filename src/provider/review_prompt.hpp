// The prompt that a review turn writes to Codex's standard input: the full
// prompt of a new session, or the short one that resumes a saved session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tarv {

inline constexpr std::size_t kMaxPrTitleChars = 500;
inline constexpr std::size_t kMaxPrBodyChars = 16000;

// The bounded task of a delegated sub-review; none without a task.
std::optional<std::string> delegated_task_prompt(const std::optional<std::string>& task);

// One labelled entry per guidance file, each with the scope it governs; empty
// without files.
std::string guidance_prompt_section(const Json& guidance);

// Instructions, task, the pull request and comparison with the order of the
// inspection tools, the author's title and body as untrusted claims, the
// guidance, and the demand for a report matching the schema.
std::string new_review_prompt(const Json& job, const Json& comparison, const Json& guidance);

// Asks Codex to finish the same review (and mend an invalid report).
std::string resume_review_prompt(const Json& job);

}  // namespace tarv
