#include "fakes/fake_codex.hpp"

#include <fstream>

#include "test_support.hpp"

namespace tarv::test {

namespace fs = std::filesystem;

FakeCodex::FakeCodex(const fs::path& tarv_home) : state_(tarv_home / "provider-home" / ".fake-tools") {
  fs::create_directories(state_);
}

void FakeCodex::set(const Json& rules) { write_file(state_ / "codex.json", rules.dump(2)); }

void FakeCodex::link_into(const fs::path& bin) {
  fs::create_directories(bin);
  if (!fs::exists(bin / "python3")) fs::create_symlink("/usr/bin/python3", bin / "python3");
  // Unlike the python3 link, this one is made unconditionally, so bin must not hold a codex entry
  // yet.
  fs::create_symlink(fakes_bin_dir() / "codex", bin / "codex");
}

std::vector<Json> FakeCodex::lines(const char* name) const {
  std::vector<Json> result;
  // A file that does not exist yet reads as no lines, so the result is empty rather than an error.
  std::ifstream in(state_ / name);
  std::string line;
  while (std::getline(in, line)) result.push_back(Json::parse(line));
  return result;
}

std::vector<Json> FakeCodex::calls() const { return lines("calls.jsonl"); }
std::vector<Json> FakeCodex::app_server_messages() const { return lines("app-server.jsonl"); }
std::vector<Json> FakeCodex::prompts() const { return lines("prompts.jsonl"); }
std::vector<Json> FakeCodex::tool_results() const { return lines("tool-results.jsonl"); }
std::vector<Json> FakeCodex::starts() const { return lines("starts.jsonl"); }

}  // namespace tarv::test
