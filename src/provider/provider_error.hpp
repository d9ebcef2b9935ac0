// The one typed failure of the review provider, its kind words, the
// classification of any failure of a provider run, and Restart, the failure
// that demands a fresh review instead of a resume.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tarv {

// What a caller does next: the worker sends the word as a failed job's kind,
// the delegated-task runner stores it as a task's errorKind.
enum class ProviderErrorKind { kAuth, kQuota, kConfig, kOutput, kRestart, kTransient, kInterrupted };

// "auth", "quota", "config", "output", "restart", "transient", "interrupted".
std::string_view provider_error_kind_word(ProviderErrorKind kind);
// The kind of one of those words; none for any other text.
std::optional<ProviderErrorKind> provider_error_kind_from_word(std::string_view word);

class ProviderError : public Error {
 public:
  ProviderError(ProviderErrorKind kind, std::string message, std::uint64_t retry_after_ms = 0)
      : Error(std::move(message)), kind_(kind), retry_after_(retry_after_ms) {}

  ProviderErrorKind kind() const noexcept { return kind_; }
  std::string_view kind_word() const { return provider_error_kind_word(kind_); }
  // Milliseconds to wait before a retry; 0 names no delay.
  std::uint64_t retry_after() const noexcept { return retry_after_; }

  // ProviderError { kind: "quota", message: "…", retry_after: 5000 }
  std::string debug_text() const;

 private:
  ProviderErrorKind kind_;
  std::uint64_t retry_after_;
};

// A fresh review of the pull request is needed; the worker reports it as the
// kind "restart".
class Restart : public Error {
 public:
  explicit Restart(std::string message) : Error(std::move(message)) {}
  // Restart("…")
  std::string debug_text() const { return "Restart(\"" + message() + "\")"; }
};

// The Codex executable is nowhere to be found: kind "config", since nothing
// changes until the operator puts it on the worker's PATH or names it in
// worker.codex. It stays typed up to the worker, which prints it and reports
// it with a kind of its own.
class CodexNotFound : public ProviderError {
 public:
  explicit CodexNotFound(std::string message) : ProviderError(ProviderErrorKind::kConfig, std::move(message)) {}
};

// The review's directory is reached through a link inside the home, and
// Codex refuses to write its report through a link: kind "config", since
// nothing mends it until the operator replaces the link and restarts the
// review (Codex never started, so there is no session to resume). Like
// CodexNotFound it stays typed up to the worker, which names it and reports a
// kind of its own.
class LinkedReviewDirectory : public ProviderError {
 public:
  explicit LinkedReviewDirectory(std::string message)
      : ProviderError(ProviderErrorKind::kConfig, std::move(message)) {}
};

// Explicit failures name no delay. Throw the result.
ProviderError provider_error(ProviderErrorKind kind, std::string_view message);
ProviderError provider_error_owned(ProviderErrorKind kind, std::string message);

// A ProviderError anywhere in the chain comes back as it is (without the
// context above it). Anything else is classified by its type and by the text
// of its whole chain (messages joined with ": "), which becomes the message;
// a "Retry-After: N" in that text gives the delay. Never fails.
ProviderError classify_provider_failure(const std::exception_ptr& failure);
ProviderError classify_provider_failure(const std::exception& failure);

}  // namespace tarv
