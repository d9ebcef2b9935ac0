// The review turn accepts a final report only when every delegated task of
// its run reached a usable end.
#pragma once

#include <filesystem>

namespace tarv {

// Reads the task files of run_dir/tasks. Throws ProviderError (the kind of a
// task that needs the operator, else "output" for an unfinished chain), a
// plain "Invalid saved delegated task", or a read error. Changes nothing.
void check_delegated_tasks_complete(const std::filesystem::path& run_dir);

}  // namespace tarv
