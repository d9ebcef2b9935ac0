#include "fakes/tool_standins.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test_support.hpp"

namespace tarv::test {

namespace fs = std::filesystem;

namespace {

fs::path rules_file(const fs::path& home, const std::string& tool) {
  return home / ".fake-tools" / (tool + ".json");
}

}  // namespace

ToolStandins::ToolStandins(fs::path home, fs::path bin, std::initializer_list<const char*> tools)
    : home_(std::move(home)), bin_(std::move(bin)) {
  fs::create_directories(home_ / ".fake-tools");
  fs::create_directories(bin_);
  fs::create_symlink("/usr/bin/python3", bin_ / "python3");
  for (const char* tool : tools) fs::create_symlink(fakes_bin_dir() / tool, bin_ / tool);
}

void ToolStandins::add_rule(const std::string& tool, Json rule) {
  const fs::path file = rules_file(home_, tool);
  Json rules = Json::object({{"rules", Json::array()}});
  if (fs::exists(file)) rules = Json::parse(read_file(file));
  rules["rules"].push_back(std::move(rule));
  write_file(file, rules.dump(2));
}

std::vector<Json> ToolStandins::calls(const std::string& tool) const {
  std::vector<Json> result;
  std::ifstream in(home_ / ".fake-tools" / "calls.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    Json call = Json::parse(line);
    if (tool.empty() || call["tool"] == tool) result.push_back(std::move(call));
  }
  return result;
}

std::vector<std::vector<std::string>> ToolStandins::call_args(const std::string& tool) const {
  std::vector<std::vector<std::string>> result;
  for (const Json& call : calls(tool)) result.push_back(call["args"].get<std::vector<std::string>>());
  return result;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) previous_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace tarv::test
