// The program's error: a message with a chain of causes. Typed errors derive
// from Error and are found anywhere in the chain with find_cause<T>().
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarv {

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::exception_ptr cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::string message_;
  std::exception_ptr cause_;
};

// The messages of an error and of each of its causes, outermost first.
std::vector<std::string> error_chain(const std::exception& error);
std::vector<std::string> error_chain(const std::exception_ptr& error);

// The messages of the chain joined by ": ", the form in which one failure is
// embedded in another's message.
std::string error_with_causes(const std::exception_ptr& error);

// The failure with one more line under its own message, its causes kept: a
// next step that the report then shows before them. A message ending in
// `replaced` loses that ending first. (An exception that is no Error gives
// its text and no cause.)
Error error_with_added_line(const std::exception_ptr& failure, std::string_view line, std::string_view replaced = {});

// The top-level report: "Error: {}" then one "  Cause: {}" line per cause,
// each line ending with a line feed; control characters in the messages are
// replaced, as printable_text does.
std::string format_error_report(const std::exception_ptr& error);

// Calls fn(const std::exception&) for the error and each cause, outermost
// first, until fn returns true.
template <class Fn>
bool visit_error_chain(const std::exception_ptr& error, Fn&& fn);

// The first error of type T in the chain (the error itself included), or
// nullptr. The pointer lives as long as the exception_ptr that owns the chain.
template <class T>
const T* find_cause(const std::exception_ptr& error);
template <class T>
const T* find_cause(const std::exception& error);

// Inside a catch block: rethrows the current exception wrapped in a context
// message ("Could not …"), keeping it as the cause.
[[noreturn]] inline void rethrow_with_context(std::string message) {
  throw Error(std::move(message), std::current_exception());
}

// Runs fn; any exception it throws is wrapped in the context message.
template <class Fn>
auto with_context(std::string message, Fn&& fn) -> decltype(fn()) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    rethrow_with_context(std::move(message));
  }
}

// ---------------------------------------------------------------------------

namespace detail {
const std::exception* exception_of(const std::exception_ptr& error) noexcept;
}

template <class Fn>
bool visit_error_chain(const std::exception_ptr& error, Fn&& fn) {
  std::exception_ptr current = error;
  while (current) {
    const std::exception* e = detail::exception_of(current);
    if (e == nullptr) return false;
    if (fn(*e)) return true;
    const auto* as_error = dynamic_cast<const Error*>(e);
    if (as_error == nullptr) return false;
    current = as_error->cause();
  }
  return false;
}

template <class T>
const T* find_cause(const std::exception_ptr& error) {
  const T* found = nullptr;
  visit_error_chain(error, [&](const std::exception& e) {
    found = dynamic_cast<const T*>(&e);
    return found != nullptr;
  });
  return found;
}

template <class T>
const T* find_cause(const std::exception& error) {
  if (const auto* self = dynamic_cast<const T*>(&error)) return self;
  const auto* as_error = dynamic_cast<const Error*>(&error);
  if (as_error == nullptr) return nullptr;
  return find_cause<T>(as_error->cause());
}

}  // namespace tarv
