// The run directory of one review turn (main or delegated): its files for
// Codex and the inspection server, and the complete overrides that confine
// Codex to the program's own inspection tools.
#pragma once

#include <filesystem>
#include <string_view>

#include "process/child_env.hpp"
#include "provider/codex_overrides.hpp"
#include "util/json.hpp"

namespace tarv {

// The reviewer's standing instructions: Codex's developer instructions and
// the head of every prompt.
extern const std::string_view kReviewSystemText;

struct ReviewWorkspace {
  std::filesystem::path run_dir;
  std::filesystem::path workspace_dir;  // the Codex child's working directory
  std::filesystem::path source_path;    // source.json
  std::filesystem::path schema_path;    // schema.json, Codex's output schema
  std::filesystem::path context_path;   // delegation-context.json
  std::filesystem::path final_path;     // final.json, Codex's last message
  CodexOverrides overrides;
  Json settings;  // after proxy resolution
  ChildEnv env;
};

// Checks the job, resolves the Codex environment, creates
// reviews/<id>/workspace/.git (or reviews/<parent>/tasks/<task>/runtime/… for
// a delegated task), rewrites source.json, schema.json and
// delegation-context.json and builds the turn's overrides. Throws Error,
// ProviderError or OsError.
ReviewWorkspace prepare_review_workspace(const Json& job, const Json& comparison, const Json& guidance,
                                         const std::filesystem::path& home);

}  // namespace tarv
