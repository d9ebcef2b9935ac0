// What the provider tests share: a user home and a program home in a
// temporary directory, with the process variables the provider reads set
// for the test and put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <filesystem>
#include <functional>
#include <string>

#include "async_support.hpp"
#include "fakes/fake_codex.hpp"
#include "inspection/fixture_repo.hpp"
#include "provider/provider_error.hpp"
#include "test_support.hpp"

namespace tarv::test {

class ProviderHomes : public ::testing::Test {
 protected:
  ProviderHomes() {
    env_.set("HOME", user_home().native());
    for (const char* name : {"CODEX_HOME", "TARV_DISABLE_USER_PROXY", "TARV_CODEX_PROXY_TOKEN",
                             "TARV_CODEX_PROXY_ROUTE"}) {
      env_.unset(name);
    }
    std::filesystem::create_directories(user_home());
  }

  std::filesystem::path user_home() const { return dir_ / "user"; }
  std::filesystem::path home() const { return dir_ / "tarv"; }
  std::filesystem::path user_config() const { return user_home() / ".codex" / "config.toml"; }

  TempDir dir_;
  ScopedEnvironment env_;
};

// The homes with the Codex stand-in first on PATH (the machine's tools after
// it, for git), and worker settings that name the dedicated Codex home.
class CodexHomes : public ProviderHomes {
 protected:
  CodexHomes() {
    FakeCodex::link_into(bin());
    env_.set("PATH", bin().native() + ":/usr/bin:/bin");
  }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  Json settings() const { return Json{{"codexHome", (home() / "codex").native()}}; }

  FakeCodex codex{home()};
};

// The Codex homes with a fixture repository and a review job over it; the
// stand-in starts the real inspection server.
class ReviewJobHomes : public CodexHomes {
 protected:
  ReviewJobHomes() : fixture(make_fixture_repo(dir_.path() / "fixture")) {
    comparison = Json{{"dir", fixture.repo.native()}, {"head", fixture.head}, {"base", fixture.base},
                      {"target", "main"}, {"targetSha", fixture.base}};
    job = Json{{"id", "job-1"},
               {"repo", "acme/widgets"},
               {"number", 7},
               {"comparison", comparison},
               {"resumeEpoch", 0},
               {"prContext", {{"title", "Fix the exit code"}, {"body", "Returns 1."}}},
               {"settings", {{"model", "gpt-5.5"}, {"effort", "high"}, {"codexHome", (home() / "codex").native()}}}};
    rules = Json{{"account", {{"type", "chatgpt"}}}, {"inspection_program", TARV_BINARY}};
    codex.set(rules);
  }

  FixtureRepo fixture;
  Json comparison;
  Json job;
  Json rules;
};

// Waits until no process has that id any more (its parent reaped it).
inline bool process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs fn and expects a ProviderError of that kind and message.
inline void expect_provider_error(const std::function<void()>& fn, const char* kind, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "expected " << kind << ": " << message;
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.kind_word(), kind) << message;
    EXPECT_EQ(e.message(), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected a ProviderError, got: " << e.what();
  }
}

// Runs fn and expects a plain error with that message.
inline void expect_plain_error(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "expected: " << message;
  } catch (const ProviderError& e) {
    ADD_FAILURE() << "expected a plain error, got " << e.debug_text();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

}  // namespace tarv::test
