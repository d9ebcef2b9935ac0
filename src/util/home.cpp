/*
 * Works out the program's home directory from the environment and brings paths into forms that can
 * be compared. The spelt form comes from text alone, with "." and ".." folded; the real form also
 * has its links resolved, as far as the path exists. home_dir gives the real form, and
 * home_as_spelt leads back from it to the spelling in the environment.
 */
#include "util/home.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace tarv {

namespace {
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}
}  // namespace

// Works on the text alone: "/a/./b//../c/" becomes "/a/c", and a ".." above the root is dropped.
// Links are not looked at, so "link/.." cancels out wherever the link points.
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const bool absolute = !text.empty() && text.front() == '/';
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string component = text.substr(start, end - start);
    if (component == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!component.empty() && component != ".") {
      kept.push_back(std::move(component));
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) out = ".";
  return out;
}

std::filesystem::path resolve_home_dir(const std::optional<std::string>& tarv_home,
                                       const std::optional<std::string>& home,
                                       const std::optional<std::filesystem::path>& cwd) {
  std::string chosen;
  if (tarv_home && !tarv_home->empty()) {
    chosen = *tarv_home;
  } else {
    // Without HOME the default lies under the current directory. An empty HOME gets no "/" added,
    // which would have made the path start at the root.
    chosen = home ? *home : ".";
    if (!chosen.empty() && chosen.back() != '/') chosen += '/';
    chosen += ".local/share/tarv";
  }
  // chosen is never empty here, as front() requires: it is a nonempty tarv_home or ends in the
  // default's text.
  if (chosen.front() != '/') {
    std::string base = cwd ? cwd->native() : ".";
    chosen = base + "/" + chosen;
  }
  return normalize_path_lexically(chosen);
}

// Cuts components off the end until realpath succeeds. If "/a" links to "/x" and holds no "b",
// then "/a/b/c" and "/a/b" fail, "/a" gives "/x", and the result is "/x/b/c".
std::filesystem::path real_path_as_far_as_exists(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/') return path;
  // The existing part ends before `end`: shorter at each missing component.
  std::size_t end = text.size();
  for (;;) {
    const std::string existing = end == 0 ? "/" : text.substr(0, end);
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(existing.c_str(), nullptr), &std::free);
    if (real) {
      std::string out = real.get();
      // The part not there yet follows as spelt, and so does a final "/".
      const std::string_view rest = end < text.size() ? std::string_view(text).substr(end + 1) : "";
      if ((!rest.empty() || text.back() == '/') && out.back() != '/') out += '/';
      out += rest;
      return out;
    }
    // Only a missing component is worth a shorter try; after another error, or at the root, the
    // path comes back unchanged.
    if (errno != ENOENT || end == 0) return path;
    end = text.rfind('/', end - 1);
    while (end > 0 && text[end - 1] == '/') --end;
  }
}

std::filesystem::path comparable_path(const std::filesystem::path& path) {
  // Links come first: folding ".." before they are resolved could lead to another directory. The
  // folding then settles any ".." left in the part that does not exist.
  return normalize_path_lexically(real_path_as_far_as_exists(path));
}

std::filesystem::path spelt_home_dir() {
  std::optional<std::filesystem::path> cwd;
  std::error_code error;
  auto current = std::filesystem::current_path(error);
  if (!error) cwd = current;
  return resolve_home_dir(env_value(kHomeEnvVar), env_value("HOME"), cwd);
}

std::filesystem::path home_dir() { return real_path_as_far_as_exists(spelt_home_dir()); }

std::filesystem::path home_as_spelt(const std::filesystem::path& home) {
  const std::filesystem::path spelt = spelt_home_dir();
  // `home` must be in the real form, as home_dir returns it; a home from elsewhere comes back as
  // it is.
  return real_path_as_far_as_exists(spelt) == home ? spelt : home;
}

}  // namespace tarv
