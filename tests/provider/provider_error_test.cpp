/*
 * Checks how a failure of any type becomes a ProviderError with a kind, a message and a retry
 * delay. Text rules are tested through chains of plain errors, whose messages are joined with ": "
 * before matching. Typed errors are tested apart, since a type found in the chain takes precedence
 * over what the text would suggest. A further test feeds a very long text, because the input may
 * be a long tail of standard error.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "process/run_process.hpp"
#include "provider/provider_error.hpp"
#include "report/output_error.hpp"

namespace tarv {
namespace {

// An error whose message is the first text and whose causes are the rest.
std::exception_ptr chain_of(std::vector<std::string> messages) {
  // Built from the innermost cause outwards, since an Error takes its cause when it is made. For
  // {"a", "b", "c"} this makes c without a cause, then b around c, then a around b. An empty list
  // would give a null pointer.
  std::exception_ptr chain;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) chain = std::make_exception_ptr(Error(*it, chain));
  return chain;
}

TEST(ClassifyProviderFailure, TextRulesInTheirOrder) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::vector<std::string> chain;
    const char* kind;
    // In milliseconds, while the texts give seconds; 0 means that no usable delay was found.
    std::uint64_t retry_after;
  };
  // Rows that fit two rules fix the order: quota comes before auth in "insufficient_quota and
  // unauthorized", and restart before output in "session not found in schema". Delays are cut, not
  // rounded, so 7.9999 s gives 7999, and the first of two delays counts. Values too large for the
  // type, even those beyond a double's range, end at kMax. "Interrupted" must be the whole text,
  // in that case, so the same word under a context is transient.
  const Case cases[] = {
      {{"session abc not found"}, "restart", 0},
      {{"thread t1 does not exist"}, "restart", 0},
      {{"unable to resume: no such ROLLOUT"}, "restart", 0},
      {{"\u017Fession not found"}, "restart", 0},  // long s folds to s
      {{"session expired"}, "transient", 0},
      {{"file not found"}, "transient", 0},
      {{"Codex failed", "session lookup", "not found"}, "restart", 0},
      {{"usage_limit reached"}, "quota", 0},
      {{"usage-limit reached"}, "quota", 0},
      {{"Usage limit reached; Retry-After: 2.5"}, "quota", 2500},
      {{"subscription plan limit hit"}, "quota", 0},
      {{"insufficient_quota and unauthorized"}, "quota", 0},
      {{"status 401"}, "auth", 0},
      {{"invalid bearer token"}, "auth", 0},
      {{"invalid\ntoken"}, "transient", 0},
      {{"Refresh token expired"}, "auth", 0},
      {{"error loading config.toml"}, "config", 0},
      {{"unknown field `foo`"}, "config", 0},
      {{"Unsupported reasoning effort"}, "config", 0},
      {{"model gpt-x is not available"}, "config", 0},
      {{"bad Json on line 3"}, "output", 0},
      {{"Empty model response"}, "output", 0},
      {{"session not found in schema"}, "restart", 0},
      {{"Interrupted"}, "interrupted", 0},
      {{"interrupted"}, "transient", 0},
      {{"Could not review", "Interrupted"}, "transient", 0},
      {{"stream closed; Retry after\": 30"}, "transient", 30000},
      {{"retry-after: 0"}, "transient", 0},
      {{"retry-after: 7.9999"}, "transient", 7999},
      {{"Retry-After:\u00A05"}, "transient", 5000},          // Unicode white space
      {{"Retry-After: \u0663"}, "transient", 0},             // Unicode digit: matches, does not parse
      {{"retry-after: 1" + std::string(30, '0')}, "transient", kMax},
      {{"retry-after: 1" + std::string(400, '0')}, "transient", kMax},
      {{"retry-after: 0." + std::string(400, '0') + "1"}, "transient", 0},
      {{"retry-after 3 then retry-after 9"}, "transient", 3000},
      {{"connection reset"}, "transient", 0},
      // What the Codex CLI really reports.
      {{"You\u2019ve hit your usage limit. Upgrade to Pro (https://chatgpt.com/explore/pro), visit "
        "https://chatgpt.com/settings/usage to purchase more credits or try again at 10:26 PM."},
       "quota", 0},
      {{"Quota exceeded. Check your plan and billing details."}, "quota", 0},
      {{"unexpected status 401 Unauthorized: Incorrect API key provided, url: http://127.0.0.1:8080/v1/responses"},
       "auth", 0},
      {{"Reconnecting... 5/5 (stream disconnected before completion: Something broke)"}, "transient", 0},
  };
  for (const auto& c : cases) {
    const ProviderError classified = classify_provider_failure(chain_of(c.chain));
    std::string text;
    // Joins the chain as the classifier should. The match runs over the joined text, so "session
    // lookup" and "not found" from two different causes together mean a restart.
    for (std::size_t i = 0; i < c.chain.size(); ++i) text += (i > 0 ? ": " : "") + c.chain[i];
    EXPECT_EQ(classified.kind_word(), c.kind) << text;
    EXPECT_EQ(classified.message(), text);
    EXPECT_EQ(classified.retry_after(), c.retry_after) << text;
  }
}

TEST(ClassifyProviderFailure, LongTextsTakeLinearTime) {
  // A long standard-error tail full of half matches: a backtracking matcher
  // would take minutes here.
  std::string text;
  // 45 characters 40000 times, or 1.8 million in all. The words begin rules that never complete,
  // and each retry-after is followed by a word instead of a number, hence the delay of 0. No time
  // is measured: a slow matcher shows as a test that does not finish.
  for (int i = 0; i < 40000; ++i) text += "invalid subscription model empty retry-after ";
  const ProviderError classified = classify_provider_failure(std::make_exception_ptr(Error(text)));
  EXPECT_EQ(classified.kind_word(), "transient");
  EXPECT_EQ(classified.retry_after(), 0u);
}

TEST(ClassifyProviderFailure, TypedErrorsComeFirst) {
  // A ProviderError under context comes back whole, without the context.
  std::exception_ptr wrapped;
  try {
    with_context("Could not review", [] { throw ProviderError(ProviderErrorKind::kQuota, "Plan exhausted", 5000); });
  } catch (...) {
    wrapped = std::current_exception();
  }
  ProviderError copy = classify_provider_failure(wrapped);
  // Kind, message and delay are those of the error thrown inside. The context is dropped, whereas
  // plain errors keep theirs in the message.
  EXPECT_EQ(copy.kind(), ProviderErrorKind::kQuota);
  EXPECT_EQ(copy.message(), "Plan exhausted");
  EXPECT_EQ(copy.retry_after(), 5000u);
  EXPECT_EQ(copy.debug_text(), "ProviderError { kind: \"quota\", message: \"Plan exhausted\", retry_after: 5000 }");
  EXPECT_STREQ(copy.what(), "Plan exhausted");

  // The report's own error type wins over a session text; the delay still
  // comes from the text.
  const auto output = std::make_exception_ptr(
      Error("session not found; retry-after: 3", std::make_exception_ptr(OutputError::report_too_long())));
  copy = classify_provider_failure(output);
  // By its text alone this would be a restart, as the table above shows. The OutputError sits one
  // level down, so causes are searched too and not just the outermost error.
  EXPECT_EQ(copy.kind_word(), "output");
  EXPECT_EQ(copy.retry_after(), 3000u);
  EXPECT_EQ(copy.message(), std::string("session not found; retry-after: 3: ") + OutputError::kReportTooLong);

  // Output over a limit is Codex's output at fault, under any context: no retry.
  const auto limit = std::make_exception_ptr(OutputLimitExceeded("Process output line limit exceeded"));
  copy = classify_provider_failure(std::make_exception_ptr(Error("Codex failed", limit)));
  // The type decides here as well: the limit error lies beneath a plain "Codex failed".
  EXPECT_EQ(copy.kind_word(), "output");
  EXPECT_EQ(copy.message(), "Codex failed: Process output line limit exceeded");

  // Errors from outside the program are read by their text.
  copy = classify_provider_failure(std::runtime_error("401 from upstream"));
  EXPECT_EQ(copy.kind_word(), "auth");
  EXPECT_EQ(copy.message(), "401 from upstream");

  const ProviderError made = provider_error(ProviderErrorKind::kConfig, "Bad config");
  EXPECT_EQ(made.kind_word(), "config");
  // The helper takes no delay, so the error starts with none.
  EXPECT_EQ(made.retry_after(), 0u);
  EXPECT_EQ(Restart("Start over.").debug_text(), "Restart(\"Start over.\")");
}

}  // namespace
}  // namespace tarv
