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
  std::string line(prefix);
  line += printable_text(failure_message(error));
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tarv
