// The path of the running program's own executable.
#pragma once

#include <filesystem>

namespace tarv {

// What /proc/self/exe names. Throws OsError.
std::filesystem::path own_executable_path();

}  // namespace tarv
