/*
 * Builds commits directly in a repository's object store by running git as a child process.
 * git_commit() sorts flat paths into a tree of directories, write_tree() stores that tree from the
 * leaves up, and commit-tree ties the result to its parents. Each step passes on the object name
 * the previous one printed. The new commit is on no branch until git_set_ref() points a reference
 * at it.
 */
#include "fakes/git_repo.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string_view>

#include "fakes/tarv_process.hpp"

namespace tarv::test {

namespace fs = std::filesystem;

namespace {

// Git ends a printed object name with a line feed, which must go before the name is used in a tree
// entry or as an argument.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

struct TreeNode {
  std::map<std::string, TreeNode> dirs;
  std::vector<GitFile> files;  // path: the name within this directory
};

// Stores the subdirectories and blobs first, since a tree entry needs its child's object name, and
// returns the name of this directory's tree.
std::string write_tree(const fs::path& repo, const TreeNode& node) {
  std::string entries;
  for (const auto& [name, dir] : node.dirs) {
    // mktree -z ends entries at a NUL, so a name may hold a line feed. The NUL is built as a
    // one-character string because appending the literal "\0" would add nothing.
    entries += "040000 tree " + write_tree(repo, dir) + "\t" + name + std::string(1, '\0');
  }
  for (const GitFile& file : node.files) {
    if (file.mode == "160000") {  // a gitlink names a commit that need not be in the repository
      entries += file.mode + " commit " + file.content + "\t" + file.path + std::string(1, '\0');
      continue;
    }
    const std::string blob = trimmed(run_git(repo, {"hash-object", "-t", "blob", "-w", "--stdin"}, file.content));
    entries += file.mode + " blob " + blob + "\t" + file.path + std::string(1, '\0');
  }
  return trimmed(run_git(repo, {"mktree", "-z"}, entries));
}

}  // namespace

const std::string& machine_git() {
  // Runs the search once and keeps the result; if it throws, the next call searches again.
  static const std::string git = [] {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (true) {
      const auto colon = rest.find(':');
      const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / "git";
      // An empty PATH entry gives the bare candidate "git", which has no parent path and is passed
      // over: "/usr/bin::/bin" tries /usr/bin/git and then /bin/git.
      if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    throw std::runtime_error("git is not on PATH");
  }();
  return git;
}

std::string run_git(const fs::path& dir, const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> full{"-C", dir.string()};
  full.insert(full.end(), args.begin(), args.end());
  const char* path = std::getenv("PATH");
  // With author, committer and both dates fixed, the same files, parents and message give the same
  // commit name on every run.
  const std::map<std::string, std::string> env{
      {"PATH", path != nullptr ? path : "/usr/bin:/bin"},
      {"HOME", dir.string()},
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_AUTHOR_NAME", "Test Author"},
      {"GIT_AUTHOR_EMAIL", "author@example.invalid"},
      {"GIT_AUTHOR_DATE", "1700000000 +0000"},
      {"GIT_COMMITTER_NAME", "Test Author"},
      {"GIT_COMMITTER_EMAIL", "author@example.invalid"},
      {"GIT_COMMITTER_DATE", "1700000000 +0000"},
  };
  const TarvRun run = run_program(machine_git(), full, env, input);
  if (run.status != 0) throw std::runtime_error("git " + args.front() + " failed: " + run.err);
  return run.out;
}

void git_init_bare(const fs::path& dir) {
  // The directory must exist first, because run_git() enters it with -C.
  fs::create_directories(dir);
  run_git(dir, {"init", "--quiet", "--bare", "--initial-branch=main", "."});
}

std::string git_commit(const fs::path& repo, const std::vector<GitFile>& files, const std::vector<std::string>& parents,
                       const std::string& message) {
  TreeNode root;
  for (const GitFile& file : files) {
    // Walks down one directory per slash, creating nodes as needed: "a/b/c.txt" ends in node b
    // under a, with "c.txt" as the file's name there.
    TreeNode* node = &root;
    std::string_view rest = file.path;
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      node = &node->dirs[std::string(rest.substr(0, slash))];
      rest.remove_prefix(slash + 1);
    }
    node->files.push_back(GitFile{std::string(rest), file.content, file.mode});
  }
  std::vector<std::string> args{"commit-tree", write_tree(repo, root), "-m", message};
  for (const std::string& parent : parents) {
    args.push_back("-p");
    args.push_back(parent);
  }
  return trimmed(run_git(repo, args));
}

// Gives update-ref no expected old value, so an existing reference moves whatever it pointed at.
void git_set_ref(const fs::path& repo, const std::string& ref, const std::string& object) {
  run_git(repo, {"update-ref", ref, object});
}

}  // namespace tarv::test
