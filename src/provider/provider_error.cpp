#include "provider/provider_error.hpp"

#include <optional>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "process/run_process.hpp"
#include "report/output_error.hpp"
#include "util/failure_kinds.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {

constexpr std::array<std::pair<ProviderErrorKind, std::string_view>, 7> kKindWords{{
    {ProviderErrorKind::kAuth, failure_kind::kAuth},
    {ProviderErrorKind::kQuota, failure_kind::kQuota},
    {ProviderErrorKind::kConfig, failure_kind::kConfig},
    {ProviderErrorKind::kOutput, failure_kind::kOutput},
    {ProviderErrorKind::kRestart, failure_kind::kRestart},
    {ProviderErrorKind::kTransient, failure_kind::kTransient},
    {ProviderErrorKind::kInterrupted, failure_kind::kInterrupted},
}};

// RE2 (linear time on long texts) folds case the Unicode way and stops "."
// only at a line feed.
bool text_matches(std::string_view text, const RE2& pattern) { return RE2::PartialMatch(text, pattern); }

ProviderErrorKind kind_by_text(const std::string& text) {
  static const RE2 session_word("(?i)session|thread|rollout");
  static const RE2 missing_phrase("(?i)not found|no saved|does not exist|unable to resume");
  static const RE2 quota("(?i)quota|usage[_ -]limit|credit balance|insufficient_quota|subscription.*limit");
  static const RE2 auth(
      "(?i)unauthorized|authentication|not logged in|refresh token|login required|401|invalid.*token");
  static const RE2 config(
      "(?i)error loading config|unknown field|unexpected argument|unsupported (model|reasoning)|model.*not available");
  static const RE2 output("(?i)schema|invalid final|invalid finding|JSON|empty.*response");
  // Matching needs UTF-8; the message itself keeps its bytes.
  const std::string utf8 = utf8_lossy(text);
  if (text_matches(utf8, session_word) && text_matches(utf8, missing_phrase)) return ProviderErrorKind::kRestart;
  if (text_matches(utf8, quota)) return ProviderErrorKind::kQuota;
  if (text_matches(utf8, auth)) return ProviderErrorKind::kAuth;
  if (text_matches(utf8, config)) return ProviderErrorKind::kConfig;
  if (text_matches(utf8, output)) return ProviderErrorKind::kOutput;
  if (text == "Interrupted") return ProviderErrorKind::kInterrupted;
  return ProviderErrorKind::kTransient;
}

// ICU for the delay: RE2 knows only ASCII digits and spaces, and a delay
// written with other Unicode digits must match (and then not parse).
const icu::RegexPattern& retry_after_pattern() {
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString(u"(?i)retry[- ]after[\":\\s]+(\\d+(?:\\.\\d+)?)"), UREGEX_UNIX_LINES, where, status));
    // A constant of the program: failing to compile is a defect.
    if (U_FAILURE(status)) std::terminate();
    return compiled;
  }();
  return *pattern;
}

// Seconds (a fraction allowed) to milliseconds, truncated and saturating.
// Digits other than ASCII match the pattern but do not parse: no delay.
std::uint64_t retry_after_ms(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);  // the matcher refers to it
  std::unique_ptr<icu::RegexMatcher> matcher(retry_after_pattern().matcher(input, status));
  if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return 0;
  std::string seconds_text;
  matcher->group(1, status).toUTF8String(seconds_text);
  if (U_FAILURE(status)) return 0;
  double seconds = 0;
  const char* end = seconds_text.data() + seconds_text.size();
  auto [ptr, ec] = std::from_chars(seconds_text.data(), end, seconds, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range && ptr == end) {
    // Beyond a double: huge when its whole part is not zero, else tiny.
    const std::string_view whole = std::string_view(seconds_text).substr(0, seconds_text.find('.'));
    return whole.find_first_not_of('0') != std::string_view::npos ? std::numeric_limits<std::uint64_t>::max() : 0;
  }
  if (ec != std::errc() || ptr != end) return 0;
  const double ms = seconds * 1000.0;
  if (!(ms < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// Works on an exception_ptr or an exception: find_cause and error_chain take both.
template <class Failure>
ProviderError classify(const Failure& failure) {
  if (const auto* typed = find_cause<ProviderError>(failure)) {
    return ProviderError(typed->kind(), typed->message(), typed->retry_after());
  }
  std::string text;
  const auto messages = error_chain(failure);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) text += ": ";
    text += messages[i];
  }
  // Output over its limit comes back the same on a retry: it is Codex's
  // output at fault, like a report too large to publish.
  const bool output = find_cause<OutputError>(failure) != nullptr || find_cause<OutputLimitExceeded>(failure) != nullptr;
  const ProviderErrorKind kind = output ? ProviderErrorKind::kOutput : kind_by_text(text);
  const std::uint64_t delay = retry_after_ms(text);
  return ProviderError(kind, printable_text(text), delay);
}

}  // namespace

std::string_view provider_error_kind_word(ProviderErrorKind kind) {
  for (const auto& [k, word] : kKindWords) {
    if (k == kind) return word;
  }
  return failure_kind::kTransient;
}

std::optional<ProviderErrorKind> provider_error_kind_from_word(std::string_view word) {
  for (const auto& [k, known] : kKindWords) {
    if (known == word) return k;
  }
  return std::nullopt;
}

std::string ProviderError::debug_text() const {
  return fmt::format("ProviderError {{ kind: \"{}\", message: \"{}\", retry_after: {} }}", kind_word(), message(),
                     retry_after_);
}

ProviderError provider_error(ProviderErrorKind kind, std::string_view message) {
  return ProviderError(kind, std::string(message));
}

ProviderError provider_error_owned(ProviderErrorKind kind, std::string message) {
  return ProviderError(kind, std::move(message));
}

ProviderError classify_provider_failure(const std::exception_ptr& failure) { return classify(failure); }

ProviderError classify_provider_failure(const std::exception& failure) { return classify(failure); }

}  // namespace tarv
