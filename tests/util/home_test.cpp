#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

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

TEST(HomeDir, SetHomeEnvOnChild) {
  std::map<std::string, std::string> env{{"TARV_HOME", "/old"}, {"PATH", "/bin"}};
  set_home_env(env, "/new home");
  EXPECT_EQ(env.at("TARV_HOME"), "/new home");
  EXPECT_EQ(env.size(), 2u);
}

}  // namespace
}  // namespace tarv
