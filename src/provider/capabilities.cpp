/*
 * Asks the installed Codex what it supports by running three short commands one after another,
 * then optionally loads the model catalogue. Each result becomes one entry with a name, a verdict
 * and a detail, and a failure is caught per step, so later steps still run. The report is ok only
 * if every entry is; warnings do not affect it.
 */
#include "provider/capabilities.hpp"

#include <sstream>

#include <fmt/format.h>

#include "process/run_process.hpp"
#include "provider/codex_environment.hpp"
#include "provider/model_catalog.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace asio = boost::asio;

namespace tarv {
namespace {

// Applies to each probe separately, so three hanging probes take about 30 seconds plus the time to
// stop them.
constexpr std::chrono::seconds kProbeTimeout{10};

Json check(std::string_view name, bool ok, std::string detail) {
  return Json{{"name", name}, {"ok", ok}, {"detail", std::move(detail)}};
}

// An exception_ptr can be looked into only by rethrowing it. The text is that of the outermost
// error; an exception of neither type passes on to the caller.
std::string top_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string lacks(std::string_view what) { return fmt::format("Installed Codex lacks {}; update the official CLI.", what); }

bool lists_feature(const std::string& listing, std::string_view feature) {
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string first;
    // Compares the whole first word, so a line for "code_mode_host" does not count as "code_mode";
    // both are required. A blank line yields no word and is passed over.
    if (words >> first && first == feature) return true;
  }
  return false;
}

Json exec_resume_check(const std::string& help) {
  // Stops at the first flag missing from the help text, so the detail names one flag even if
  // several are absent.
  for (const char* flag : {"--json", "--output-schema", "--output-last-message", "--ignore-user-config", "--ignore-rules"}) {
    if (help.find(flag) == std::string::npos) return check("Persistent JSON exec and resume", false, lacks(flag));
  }
  return check("Persistent JSON exec and resume", true,
               "JSON exec/resume, structured output, and user-config/rule isolation are supported.");
}

Json features_check(const std::string& listing) {
  // Like the flags, only the first missing feature is named.
  for (std::string_view feature : kRequiredCodexFeatures) {
    if (!lists_feature(listing, feature)) return check("Inspection isolation controls", false, lacks(feature));
  }
  return check("Inspection isolation controls", true,
               fmt::format("All {} required inspection isolation controls are available.", kRequiredCodexFeatures.size()));
}

struct Probe {
  const char* name;
  std::vector<std::string> args;
};

// The order is part of the contract: the loop in check_codex_capabilities picks the evaluation by
// index. The second and third names repeat those used by the check functions, so an entry is
// called the same whether the command failed or its output fell short.
std::vector<Probe> capability_probes() {
  return {{"Official Codex executable", {"--version"}},
          {"Persistent JSON exec and resume", {"exec", "resume", "--help"}},
          {"Inspection isolation controls", {"features", "list"}}};
}

}  // namespace

asio::awaitable<Json> check_codex_capabilities(const Json& settings, const std::filesystem::path& home,
                                               bool check_catalog) {
  // Outside any try block, so a failure here reaches the caller instead of becoming a check.
  CodexEnvironment environment = codex_environment(settings, home);
  std::string program = codex_executable(settings);
  Json version = nullptr;
  Json checks = Json::array();
  Json warnings = Json::array({"Capability checks do not generate a review. Live subscription refresh, subagent model "
                               "enforcement, and interruption/resume need runtime verification."});

  const std::vector<Probe> probes = capability_probes();
  for (std::size_t i = 0; i < probes.size(); ++i) {
    RunOptions options = default_run_options();
    options.env = environment.env;
    // prepare_codex_home sets HOME in each environment it returns, so at() finds it; the probes
    // run in that provider home.
    options.cwd = environment.env.at("HOME");
    options.timeout = kProbeTimeout;
    options.parent_death_signal = kCodexParentDeathSignal;
    std::exception_ptr failure;
    ProcessOutput output;
    try {
      output = co_await run_process(program, probes[i].args, std::move(options));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // If the first probe fails, version stays null in the report.
      checks.push_back(check(probes[i].name, false, top_message(failure)));
    } else if (i == 0) {
      std::string text(trim_white_space(output.stdout));
      version = text;
      checks.push_back(check(probes[i].name, true, std::move(text)));
    } else if (i == 1) {
      checks.push_back(exec_resume_check(output.stdout));
    } else {
      checks.push_back(features_check(output.stdout));
    }
  }

  if (check_catalog) {
    std::exception_ptr failure;
    Json catalog;
    try {
      catalog = co_await load_model_catalog(settings, home);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      checks.push_back(check("Authenticated provider metadata", false, top_message(failure)));
    } else {
      const Json& warning = json_member(catalog, "warning");
      // A catalogue that loaded with a warning still passes its check; the warning is only listed.
      if (warning.is_string()) warnings.push_back(warning);
      const Json& models = json_member(catalog, "models");
      checks.push_back(check("Authenticated provider metadata", true,
                             fmt::format("{} models available", models.is_array() ? models.size() : 0)));
    }
  }

  bool ok = true;
  // Starts from true and can only fall, so one failed entry decides the result.
  for (const Json& entry : checks) ok = ok && entry["ok"] == true;
  Json report{{"ok", ok}, {"version", std::move(version)}, {"checks", std::move(checks)},
              {"warnings", std::move(warnings)}};
  co_return report;
}

}  // namespace tarv
