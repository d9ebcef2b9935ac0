#include "service/service_notices.hpp"

#include <cstdio>

#include "util/error.hpp"
#include "util/unicode.hpp"

namespace tarv {

std::string failure_message(const std::exception_ptr& error) {
  auto chain = error_chain(error);
  return chain.empty() ? std::string("Unknown error") : chain.front();
}

void print_service_notice(std::string_view prefix, const std::exception_ptr& error) {
  print_service_line(std::string(prefix) + failure_message(error));
}

// Notices carry text from GitHub and from stored events: no control character
// reaches the log raw.
void print_service_line(std::string_view line) {
  std::string text = printable_text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace tarv
