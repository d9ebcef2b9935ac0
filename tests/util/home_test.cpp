#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "test_support.hpp"
#include "util/home.hpp"

namespace tarv {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

TEST(HomeDir, ResolutionTable) {
  struct Case {
    Opt tarv_home, home;
    std::optional<std::filesystem::path> cwd;
    std::string expected;
  };
  const Case cases[] = {
      {"", "/home/u", "/srv", "/home/u/.local/share/tarv"},  // empty TARV_HOME is ignored
      {"state", "/home/u", "/srv", "/srv/state"},
      {"/a/b/../c/./d", nullopt, "/srv", "/a/c/d"},
      {"/..", nullopt, "/srv", "/"},
      {"/x//y/", nullopt, "/srv", "/x/y"},
      {nullopt, nullopt, "/tmp", "/tmp/.local/share/tarv"},
      {nullopt, "", "/srv", "/srv/.local/share/tarv"},
      {nullopt, "rel/../h", "/srv", "/srv/h/.local/share/tarv"},
      {nullopt, "/", "/srv", "/.local/share/tarv"},
      {"../state", nullopt, nullopt, "state"},  // no current directory: stays relative
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_home_dir(c.tarv_home, c.home, c.cwd).native(), c.expected)
        << c.tarv_home.value_or("<unset>") << " / " << c.home.value_or("<unset>");
  }
}

TEST(HomeDir, ReadsTheEnvironment) {
  const char* saved = std::getenv("TARV_HOME");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : nullopt;
  ::setenv("TARV_HOME", "/opt/./tarv/", 1);
  EXPECT_EQ(home_dir().native(), "/opt/tarv");
  if (restore) {
    ::setenv("TARV_HOME", restore->c_str(), 1);
  } else {
    ::unsetenv("TARV_HOME");
  }
}

// A home reached through links is used by its real path, also before it
// exists; what cannot be resolved stays as spelt.
TEST(HomeDir, RealPathResolvesLinksAsFarAsThePathExists) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path top = fs::canonical(dir.path());
  fs::create_directories(top / "disk" / "u" / ".local" / "share" / "tarv");
  fs::create_directories(top / "real-home");
  fs::create_symlink(top / "disk", top / "above");       // a link above the home
  fs::create_symlink(top / "real-home", top / "home");   // the home itself a link
  fs::create_symlink(top / "missing", top / "dangling");
  test::write_file(top / "file", "");
  const struct {
    fs::path given;
    fs::path expected;
  } cases[] = {
      {top / "above/u/.local/share/tarv", top / "disk/u/.local/share/tarv"},
      {top / "home", top / "real-home"},
      {top / "above/u/new/tarv", top / "disk/u/new/tarv"},  // not yet existing
      {top / "home/reviews/j", top / "real-home/reviews/j"},
      {top / "disk/u", top / "disk/u"},
      {top / "above/u/", top / "disk/u/"},  // a final "/" is kept
      {top / "above/x/y/", top / "disk/x/y/"},
      {top / "dangling/x", top / "dangling/x"},  // a link to nothing stays as spelt
      {top / "file/x", top / "file/x"},          // a file on the way: as given
      {"/", "/"},
      {"relative/home", "relative/home"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(real_path_as_far_as_exists(c.given), c.expected) << c.given;

  // home_dir() resolves what the environment spells; the spelling stays
  // available for the names that always carried it.
  test::ScopedEnvironment env;
  env.set("TARV_HOME", (top / "home").native());
  EXPECT_EQ(home_dir(), top / "real-home");
  EXPECT_EQ(spelt_home_dir(), top / "home");
  EXPECT_EQ(home_as_spelt(top / "real-home"), top / "home");
  EXPECT_EQ(home_as_spelt(top / "other"), top / "other");
  env.unset("TARV_HOME");
  env.set("HOME", (top / "above/u").native());
  EXPECT_EQ(home_dir(), top / "disk/u/.local/share/tarv");
  EXPECT_EQ(home_as_spelt(home_dir()), top / "above/u/.local/share/tarv");
}

TEST(HomeDir, SetHomeEnvOnChild) {
  std::map<std::string, std::string> env{{"TARV_HOME", "/old"}, {"PATH", "/bin"}};
  set_home_env(env, "/new home");
  EXPECT_EQ(env.at("TARV_HOME"), "/new home");
  EXPECT_EQ(env.size(), 2u);
}

}  // namespace
}  // namespace tarv
