// Git repositories for tests, built with the machine's git. Objects are
// written with plumbing commands, so any path (a backslash, a line feed) and
// any mode can be committed without a work tree.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tarv::test {

// The machine's git, found on PATH at the first call, so that a stand-in put
// on PATH later is never taken for it.
const std::string& machine_git();

// Runs the machine's git in `dir` with a fixed identity and dates and no
// system or user configuration; throws with git's standard error when it
// fails. Returns its standard output.
std::string run_git(const std::filesystem::path& dir, const std::vector<std::string>& args,
                    const std::string& input = {});

struct GitFile {
  std::string path;
  std::string content;  // the target, for a symbolic link; the commit, for a gitlink (160000)
  std::string mode = "100644";
};

// A new bare repository at `dir` (parents created).
void git_init_bare(const std::filesystem::path& dir);

// A commit of exactly `files` on `parents`; returns its object name.
std::string git_commit(const std::filesystem::path& repo, const std::vector<GitFile>& files,
                       const std::vector<std::string>& parents = {}, const std::string& message = "Change");

// Points `ref` (a full reference name) at `object`.
void git_set_ref(const std::filesystem::path& repo, const std::string& ref, const std::string& object);

}  // namespace tarv::test
