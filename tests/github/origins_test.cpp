/*
 * Checks which override addresses are accepted for the GitHub API and web origins, and when the
 * built-in addresses apply. The first test passes values straight to the checker, and the second
 * goes through the environment variables, which it removes at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "github/origins.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

TEST(GitHubOrigins, OverrideRules) {
  struct Case { std::string value; std::string origin; };  // empty origin: refused
  for (const auto& c : {
           // A trailing slash is dropped and a path is kept. Plain http needs a loopback host:
           // 127.x.x.x, [::1] or localhost in any case. localhost.example.com merely begins like
           // one and is refused.
           Case{"https://ghe.example.com/", "https://ghe.example.com"},
           Case{"https://ghe.example.com/api/v3", "https://ghe.example.com/api/v3"},
           Case{"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
           Case{"http://127.3.4.5", "http://127.3.4.5"},
           Case{"http://[::1]:9/", "http://[::1]:9"},
           Case{"http://LocalHost:1", "http://LocalHost:1"},
           Case{"http://example.com", ""},
           Case{"http://128.0.0.1", ""},
           Case{"http://localhost.example.com", ""},
           Case{"http://[::2]", ""},
           Case{"ftp://127.0.0.1", ""},
           Case{"https://user:pw@ghe.example.com", ""},
           Case{"https://ghe.example.com/?a=b", ""},
           Case{"https://ghe.example.com/#x", ""},
           Case{"github.com", ""},
           Case{"https:github.com", ""},
       }) {
    SCOPED_TRACE(c.value);
    if (c.origin.empty()) {
      try {
        checked_github_origin("TARV_GITHUB_WEB_URL", c.value);
        ADD_FAILURE() << "accepted";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("TARV_GITHUB_WEB_URL is not a usable GitHub address: ", 0), 0u)
            << e.what();
        // "pw" is the password in one of the cases; the error must not repeat it.
        EXPECT_EQ(std::string(e.what()).find("pw"), std::string::npos) << e.what();
      }
    } else {
      EXPECT_EQ(checked_github_origin("TARV_GITHUB_WEB_URL", c.value), c.origin);
    }
  }
}

TEST(GitHubOrigins, EnvironmentReplacesDefaults) {
  unsetenv("TARV_GITHUB_API_URL");
  // An empty variable counts as unset.
  setenv("TARV_GITHUB_WEB_URL", "", 1);
  EXPECT_EQ(github_api_origin(), "https://api.github.com");
  EXPECT_EQ(github_web_origin(), "https://github.com");
  setenv("TARV_GITHUB_API_URL", "http://127.0.0.1:4000/", 1);
  setenv("TARV_GITHUB_WEB_URL", "http://example.com", 1);
  EXPECT_EQ(github_api_origin(), "http://127.0.0.1:4000");
  // The bad address throws when the origin is asked for, while the API origin stays usable.
  EXPECT_THROW(github_web_origin(), Error);
  unsetenv("TARV_GITHUB_API_URL");
  unsetenv("TARV_GITHUB_WEB_URL");
}

}  // namespace
}  // namespace tarv
