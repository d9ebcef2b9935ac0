// Repository names and the repository path rule.
#pragma once

#include <string>
#include <string_view>

namespace tarv {

// "Owner/Repo" -> "owner/repo"; fails with "Expected owner/repository".
std::string parse_repo_full_name(std::string_view text);

// Non-empty, relative, no NUL, LF, CR or backslash, no empty or ".." component.
bool is_valid_repository_path(std::string_view path);

}  // namespace tarv
