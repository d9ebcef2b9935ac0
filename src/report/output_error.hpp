// The failure of a final report that is valid but too large to publish. The
// report code raises it; the provider and the worker recognise it by its type
// anywhere in an error chain and report the failure kind "output".
#pragma once

#include <string>

#include "util/error.hpp"
#include "util/failure_kinds.hpp"

namespace tarv {

class OutputError : public Error {
 public:
  // The constant is a whole literal, so its text ends in a null.
  static constexpr const char* kKind = failure_kind::kOutput.data();
  static constexpr const char* kRenderedFindingsTooLarge =
      "Invalid final review report: rendered findings are too large for GitHub";
  static constexpr const char* kReportTooLong =
      "Invalid final review report: shorten the completed report to fit GitHub publication limits";

  // Only the two fixed sentences above are ever raised.
  static OutputError rendered_findings_too_large() { return OutputError(kRenderedFindingsTooLarge); }
  static OutputError report_too_long() { return OutputError(kReportTooLong); }

  const char* kind() const noexcept { return kKind; }

  // The structure form for diagnostics: OutputError { kind: "output", message: "…" }.
  std::string debug_text() const {
    return std::string("OutputError { kind: \"") + kKind + "\", message: \"" + message() + "\" }";
  }

 private:
  explicit OutputError(const char* message) : Error(message) {}
};

}  // namespace tarv
