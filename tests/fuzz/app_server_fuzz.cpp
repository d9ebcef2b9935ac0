// The messages of Codex's app-server, as the subscription check and the model
// catalog read them: a stand-in for codex answers the fuzzed lines and ends.
// The status is always a well-formed answer (a failure becomes its warning),
// and a catalog holds only usable entries, or the reading fails with the
// program's own error.
#include <sys/stat.h>

#include <cstdint>

#include "async/cancellation_token.hpp"
#include "fuzz_support.hpp"
#include "provider/model_catalog.hpp"
#include "provider/subscription.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

using namespace tarv;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  const std::uint8_t flags = input.byte();
  const fs::path dir = fuzz::fresh_scratch("app-server");
  const fs::path home = dir / "home";
  fs::create_directory(home);
  fuzz::write_whole(dir / "reply", input.rest());
  // Answers whatever it is asked with the fuzzed lines, then ends.
  fuzz::write_whole(dir / "codex", "#!/bin/sh\nexec cat '" + (dir / "reply").string() + "'\n");
  ::chmod((dir / "codex").c_str(), 0700);
  const Json settings = {{"codex", (dir / "codex").string()}, {"model", "gpt-5"}, {"effort", "high"}};

  if ((flags & 1) == 0) {
    const Json status = fuzz::run_to_end(read_subscription_status(settings, home));
    FUZZ_CHECK(status.is_object() && json_member(status, "authenticated").is_boolean(), compact_json(status));
    const Json& warning = json_member(status, "warning");
    FUZZ_CHECK(warning.is_null() || warning.is_string(), compact_json(status));
    if (status["authenticated"] == true) {
      FUZZ_CHECK(json_str_field(json_member(status, "account"), "type") == "chatgpt", compact_json(status));
      FUZZ_CHECK(warning.is_null(), compact_json(status));
    } else {
      FUZZ_CHECK(warning.is_string() && !warning.get<std::string>().empty(), compact_json(status));
    }
    return 0;
  }

  Json catalog;
  try {
    catalog = fuzz::run_to_end(read_model_catalog(settings, home, CancellationToken()));
  } catch (const Error& e) {
    FUZZ_CHECK(!e.message().empty(), "an empty error");
    return 0;
  }
  const Json& models = json_member(catalog, "models");
  FUZZ_CHECK(models.is_array() && !models.empty(), compact_json(catalog));
  for (const Json& entry : models) FUZZ_CHECK(is_valid_catalog_entry(entry), compact_json(entry));
  for (const auto& [value, label] : model_choice_labels(models)) {
    FUZZ_CHECK(is_valid_utf8(value) && is_valid_utf8(label), label);
  }
  return 0;
}
