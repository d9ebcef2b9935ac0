#include "util/error.hpp"

namespace tarv {

namespace detail {
// Only a rethrow reaches the object behind an exception_ptr; libstdc++ rethrows
// the stored object itself, so the address stays valid with the pointer.
const std::exception* exception_of(const std::exception_ptr& error) noexcept {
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

std::vector<std::string> error_chain(const std::exception_ptr& error) {
  std::vector<std::string> messages;
  std::exception_ptr current = error;
  while (current) {
    const std::exception* e = detail::exception_of(current);
    if (e == nullptr) {
      messages.emplace_back("unknown error");
      break;
    }
    messages.emplace_back(e->what());
    const auto* as_error = dynamic_cast<const Error*>(e);
    current = as_error != nullptr ? as_error->cause() : nullptr;
  }
  return messages;
}

std::vector<std::string> error_chain(const std::exception& error) {
  std::vector<std::string> messages{error.what()};
  if (const auto* as_error = dynamic_cast<const Error*>(&error)) {
    auto rest = error_chain(as_error->cause());
    messages.insert(messages.end(), rest.begin(), rest.end());
  }
  return messages;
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
    out += messages[i];
    out += '\n';
  }
  return out;
}

}  // namespace tarv
