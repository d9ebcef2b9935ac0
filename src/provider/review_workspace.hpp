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

// Codex refuses an output file whose path runs through a link, and nothing of
// a review may land where a link inside the home leads: refuses `run_dir`
// (below `root`, the home's real path) when a step of it below the home is a
// symbolic link, one that leads nowhere too, with LinkedReviewDirectory naming
// the link. Creates nothing, so it comes before the review's first write.
void refuse_linked_review_directory(const std::filesystem::path& root, const std::filesystem::path& run_dir);

// Checks the job, resolves the Codex environment, refuses a run directory
// behind a link (refuse_linked_review_directory), creates
// reviews/<id>/workspace/.git (or reviews/<parent>/tasks/<task>/runtime/… for
// a delegated task), rewrites source.json, schema.json and
// delegation-context.json and builds the turn's overrides. Throws Error,
// ProviderError or OsError.
ReviewWorkspace prepare_review_workspace(const Json& job, const Json& comparison, const Json& guidance,
                                         const std::filesystem::path& home);

}  // namespace tarv
