/*
 * Validates repository names and paths purely as text, without touching the file system. Names may
 * use a small ASCII set and come back in lower case; paths are checked one component at a time.
 */
#include "util/repo_path.hpp"

#include "util/ascii.hpp"
#include "util/error.hpp"

namespace tarv {

namespace {
bool valid_name_piece(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..") return false;
  for (char c : piece) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}
}  // namespace

std::string parse_repo_full_name(std::string_view text) {
  auto slash = text.find('/');
  // The order matters: a missing slash is ruled out before its position is used. "a/b/c" fails on
  // its second slash, and "/b" on its empty owner.
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos ||
      !valid_name_piece(text.substr(0, slash)) || !valid_name_piece(text.substr(slash + 1))) {
    throw Error("Expected owner/repository");
  }
  return ascii_lower(text);
}

bool is_valid_repository_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (char c : path) {
    if (c == '\0' || c == '\n' || c == '\r' || c == '\\') return false;
  }
  std::size_t start = 0;
  while (true) {
    auto end = path.find('/', start);
    auto component = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    // A trailing slash is caught here too: for "a/" the second round starts at 2, finds no slash
    // and sees an empty component.
    if (component.empty() || component == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace tarv
