// The one-line notices the service prints on standard error.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tarv {

// The outermost message of a failure; "Unknown error" when it has none.
std::string failure_message(const std::exception_ptr& error);

// "{prefix}{message}" and a line feed, in one write, without the causes; the
// message's control characters replaced, as printable_text does.
void print_service_notice(std::string_view prefix, const std::exception_ptr& error);

// The line and a line feed, in one write.
void print_service_line(std::string_view line);

}  // namespace tarv
