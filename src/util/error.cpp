/*
 * Walks an exception and its causes and turns them into text: a list of messages, one joined line
 * or the final report. The walk goes on only through Error, since no other type holds a cause, so
 * a foreign exception ends the chain with its own message. Something thrown that is no
 * std::exception shows as "unknown error".
 */
#include "util/error.hpp"

#include <boost/system/system_error.hpp>

#include "util/unicode.hpp"

namespace tarv {

namespace detail {
// Only a rethrow reaches the object behind an exception_ptr; libstdc++ rethrows
// the stored object itself, so the address stays valid with the pointer.
const std::exception* exception_of(const std::exception_ptr& error) noexcept {
  // Rethrowing a null exception_ptr is undefined, so it is caught here.
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}
}  // namespace detail

namespace {
// Boost's system errors end their text with the code and the source location
// that raised them ("[system:111 at /usr/include/boost/asio/...]"): a report
// shows the message alone.
std::string message_of(const std::exception& error) {
  std::string text = error.what();
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) {
    const std::string detail = system->code().what();
    // Only the code's part at the end is exchanged: "connect: Connection refused [system:111 at
    // ...]" is cut to "connect: " and gets "Connection refused" back. A text that ends otherwise
    // stays whole.
    if (text.ends_with(detail)) {
      text.resize(text.size() - detail.size());
      text += system->code().message();
    }
  }
  return text;
}
}  // namespace

std::vector<std::string> error_chain(const std::exception_ptr& error) {
  std::vector<std::string> messages;
  // This copy keeps the current exception alive while e points into it.
  std::exception_ptr current = error;
  while (current) {
    const std::exception* e = detail::exception_of(current);
    if (e == nullptr) {
      messages.emplace_back("unknown error");
      break;
    }
    messages.push_back(message_of(*e));
    const auto* as_error = dynamic_cast<const Error*>(e);
    current = as_error != nullptr ? as_error->cause() : nullptr;
  }
  return messages;
}

std::vector<std::string> error_chain(const std::exception& error) {
  std::vector<std::string> messages{message_of(error)};
  if (const auto* as_error = dynamic_cast<const Error*>(&error)) {
    // A null cause gives an empty list, so an error without causes yields just its own message.
    auto rest = error_chain(as_error->cause());
    messages.insert(messages.end(), rest.begin(), rest.end());
  }
  return messages;
}

Error error_with_added_line(const std::exception_ptr& failure, std::string_view line, std::string_view replaced) {
  const std::exception* e = detail::exception_of(failure);
  std::string message = e != nullptr ? message_of(*e) : "unknown error";
  const auto* as_error = dynamic_cast<const Error*>(e);
  // The ending goes before the line feed is added: "a b" with `replaced` " b" and line "c" gives
  // "a", a line feed and "c". The result is a plain Error, so find_cause no longer finds the
  // failure's own type, only those of its causes.
  if (!replaced.empty() && message.ends_with(replaced)) message.resize(message.size() - replaced.size());
  if (!message.empty() && message.back() != '\n') message += '\n';
  message += line;
  return Error(std::move(message), as_error != nullptr ? as_error->cause() : nullptr);
}

std::string error_with_causes(const std::exception_ptr& error) {
  std::string text;
  for (const std::string& message : error_chain(error)) {
    if (!text.empty()) text += ": ";
    text += message;
  }
  return text;
}

std::string format_error_report(const std::exception_ptr& error) {
  auto messages = error_chain(error);
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    out += i == 0 ? "Error: " : "  Cause: ";
    // Each message is made printable by itself, so the line feeds that shape the report stay. A
    // null error gives an empty report.
    out += printable_text(messages[i]);
    out += '\n';
  }
  return out;
}

}  // namespace tarv
