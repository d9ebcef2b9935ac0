// A bare repository for the inspection tests: a base commit and a head commit
// whose tree holds a symbolic link, a gitlink, a file with a NUL byte,
// invalid UTF-8 in a file and in a path name, a blob over 2 MiB and a deep
// path, and many characters of two to four bytes (which git's output chunks
// cut); plus source.json naming the comparison.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/git_repo.hpp"
#include "test_support.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace tarv::test {

struct FixtureRepo {
  std::filesystem::path repo;
  std::filesystem::path source;  // {"dir", "head", "base"}
  std::string head;
  std::string base;
};

inline const std::string kDeepPath = "d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/deep.txt";

inline FixtureRepo make_fixture_repo(const std::filesystem::path& dir) {
  FixtureRepo fixture;
  fixture.repo = dir / "repo.git";
  fixture.source = dir / "source.json";
  git_init_bare(fixture.repo);
  fixture.base = git_commit(fixture.repo, {{"a.txt", "a\nb\n"},
                                           {"src/main.c", "int main() { return 0; }\n// hello\n"},
                                           {"old.txt", "gone\n"}});
  std::string big;
  while (big.size() <= 2097152) big += "abcdefghijklmnopqrstuvwxyz\n";
  std::string wide;
  for (int line = 0; line < 40; ++line) {
    for (int i = 0; i < 700; ++i) wide += "\u00e9\u20ac\U0001F600";
    wide += '\n';
  }
  fixture.head = git_commit(fixture.repo,
                            {{"a.txt", "a\nb\n"},
                             {"src/main.c", "int main() { return 1; }\n// hello\n// -e hello\n"},
                             {"link", "a.txt", "120000"},
                             {"sub", fixture.base, "160000"},
                             {"bin.dat", std::string("x\0y\n", 4)},
                             {"bad.txt", "ok\xff" "end\n"},
                             {"bad-\xff-name.txt", "x\n", "100755"},
                             {kDeepPath, "deep\n"},
                             {"big.txt", big},
                             {"unicode.txt", wide}},
                            {fixture.base});
  write_file(fixture.source,
             compact_json(Json{{"dir", fixture.repo.string()}, {"head", fixture.head}, {"base", fixture.base}}));
  return fixture;
}

// What git itself prints for these arguments (decoded lossily), for
// comparison with what the tools return.
inline std::string git_text(const FixtureRepo& fixture, const std::vector<std::string>& args) {
  return utf8_lossy(run_git(fixture.repo, args));
}

}  // namespace tarv::test
