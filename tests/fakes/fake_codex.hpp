// Steering of the Codex stand-in (tests/fakes/bin/codex). Codex runs with the
// provider home as HOME, so its rules and records live in
// PROVIDER_HOME/.fake-tools.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tarv::test {

class FakeCodex {
 public:
  // tarv_home: the program's home (the provider home is "provider-home" in it).
  explicit FakeCodex(const std::filesystem::path& tarv_home);

  // Replaces codex.json (see the stand-in's own description of its keys).
  void set(const Json& rules);
  // Links the stand-in into a bin directory.
  static void link_into(const std::filesystem::path& bin);

  // Every run: {"tool", "args", "env", "pgid", "parent_pgid"}.
  std::vector<Json> calls() const;
  // What app-server received, in order, over all connections.
  std::vector<Json> app_server_messages() const;
  // {"resume", "prompt"} per exec run.
  std::vector<Json> prompts() const;
  // {"tool", "answer"} per inspection tool the exec run called.
  std::vector<Json> tool_results() const;
  // {"command" (its first word, in a list), "at" (seconds since the epoch)}
  // per run, in start order.
  std::vector<Json> starts() const;

  const std::filesystem::path& state_dir() const { return state_; }

 private:
  std::vector<Json> lines(const char* name) const;
  std::filesystem::path state_;
};

}  // namespace tarv::test
