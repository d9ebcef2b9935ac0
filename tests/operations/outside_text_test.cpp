// Text from outside (the release host, Codex, tools' standard error) reaches
// messages, stored fields and the terminal with its control characters
// replaced.
#include <gtest/gtest.h>

#include <functional>

#include "async_support.hpp"
#include "install/release_version.hpp"
#include "process/child_env.hpp"
#include "process/run_process.hpp"
#include "provider/provider_error.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

// ESC ] 0 ; … BEL sets the terminal's title, ESC [ 31 m turns it red; CSI as
// one C1 character, DEL and CR follow.
const std::string kHostile = "1.2\x1b]0;owned\x07\x1b[31mred\xC2\x9B" "2J\x7f\r";

// Tells whether text still holds a character a terminal would act on. Newline and tab pass, since
// messages may be laid out with them.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return true;
    // In UTF-8 the C1 controls U+0080 to U+009F are the byte 0xC2 and then 0x80 to 0x9F, so the
    // pair is judged together: C2 9B is a control, C2 A0 is not.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

std::string message_of(const std::function<void()>& fail) {
  try {
    fail();
  } catch (...) {
    return format_error_report(std::current_exception());
  }
  // This text holds no "red", so a call that does not throw fails the search in the test below.
  return "no failure";
}

// Gives the captured standard error when the script succeeds, and the outermost error message when
// it does not, so both paths can be held to the same checks.
std::string stderr_of_tool(const std::string& script) {
  RunOptions options;
  options.env = child_base_env();
  options.timeout = std::chrono::seconds(20);
  try {
    return test::run_async(run_process("sh", {"-c", script}, std::move(options))).stderr;
  } catch (const std::exception& e) {
    return error_chain(e).front();
  }
}

TEST(OutsideText, ControlCharactersAreReplacedAtEachSource) {
  // The script spells the bytes as octal escapes and the shell's printf makes them: \033 is ESC,
  // \007 is BEL and \302\233 is C2 9B.
  const std::string script = "printf '" + std::string("\\033]0;owned\\007\\033[31mred\\302\\2332J\\r") + "' >&2";
  const std::pair<const char*, std::string> cases[] = {
      {"release host version", message_of([] { parse_release_version(kHostile); })},
      {"release host part", message_of([] { parse_release_version("1.2." + kHostile); })},
      {"Codex failure", classify_provider_failure(Error("usage limit " + kHostile)).message()},
      {"Codex failure cause", classify_provider_failure(
                                  std::make_exception_ptr(Error("turn", std::make_exception_ptr(Error(kHostile)))))
                                  .message()},
      {"tool's standard error", stderr_of_tool(script)},
      {"failed tool's standard error", stderr_of_tool(script + "; exit 2")},
      {"error report", message_of([] { throw Error("outer", std::make_exception_ptr(Error(kHostile))); })},
  };
  for (const auto& [source, text] : cases) {
    EXPECT_FALSE(has_control(text)) << source << ": " << text;
    // The C1 character after "red" must have become U+FFFD (EF BF BD). Without this check a source
    // that dropped the whole text would pass too.
    EXPECT_NE(text.find("red\xEF\xBF\xBD"), std::string::npos) << source << ": " << text;
  }
}

}  // namespace
}  // namespace tarv
