/*
 * Checks that an OutputError keeps its kind and message when wrapped in context, and that a search
 * through the chain finds it by type.
 */
#include <gtest/gtest.h>

#include "report/output_error.hpp"

namespace tarv {
namespace {

TEST(OutputError, ShowsItsMessageAndIsFoundThroughContext) {
  std::exception_ptr chain;
  try {
    // The error is thrown innermost, under two layers of context, so the search has to pass both.
    // The report then lists the outermost context first and the original cause last.
    with_context("Could not finish the review", [] {
      with_context("Could not publish", [] { throw OutputError::report_too_long(); });
    });
  } catch (...) {
    chain = std::current_exception();
  }
  const auto* found = find_cause<OutputError>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->kind(), "output");
  EXPECT_EQ(format_error_report(chain),
            "Error: Could not finish the review\n  Cause: Could not publish\n  Cause: Invalid final review "
            "report: shorten the completed report to fit GitHub publication limits\n");

  const OutputError rendered = OutputError::rendered_findings_too_large();
  EXPECT_STREQ(rendered.what(), "Invalid final review report: rendered findings are too large for GitHub");
  EXPECT_EQ(rendered.debug_text(),
            "OutputError { kind: \"output\", message: \"Invalid final review report: rendered findings are too "
            "large for GitHub\" }");
  // A chain without an OutputError yields null, not the nearest Error.
  EXPECT_EQ(find_cause<OutputError>(std::make_exception_ptr(Error("other"))), nullptr);
}

}  // namespace
}  // namespace tarv
