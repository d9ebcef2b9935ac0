#include "provider/provider_error.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "report/output_error.hpp"

namespace tarv {

namespace {

constexpr std::array<std::pair<ProviderErrorKind, std::string_view>, 7> kKindWords{{
    {ProviderErrorKind::kAuth, "auth"},
    {ProviderErrorKind::kQuota, "quota"},
    {ProviderErrorKind::kConfig, "config"},
    {ProviderErrorKind::kOutput, "output"},
    {ProviderErrorKind::kRestart, "restart"},
    {ProviderErrorKind::kTransient, "transient"},
    {ProviderErrorKind::kInterrupted, "interrupted"},
}};

// ICU rather than RE2: the delay pattern needs Unicode digits and spaces, and
// every pattern folds case the Unicode way. "." stops only at a line feed.
class FailurePatterns {
 public:
  FailurePatterns()
      : session_word(compile(u"(?i)session|thread|rollout")),
        missing_phrase(compile(u"(?i)not found|no saved|does not exist|unable to resume")),
        quota(compile(u"(?i)quota|usage[_ -]limit|credit balance|insufficient_quota|subscription.*limit")),
        auth(compile(u"(?i)unauthorized|authentication|not logged in|refresh token|login required|401|invalid.*token")),
        config(compile(u"(?i)error loading config|unknown field|unexpected argument|unsupported (model|reasoning)|"
                       u"model.*not available")),
        output(compile(u"(?i)schema|invalid final|invalid finding|JSON|empty.*response")),
        retry_after(compile(u"(?i)retry[- ]after[\":\\s]+(\\d+(?:\\.\\d+)?)")) {}

  std::unique_ptr<icu::RegexPattern> session_word, missing_phrase, quota, auth, config, output, retry_after;

 private:
  static std::unique_ptr<icu::RegexPattern> compile(const char16_t* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString(pattern), UREGEX_UNIX_LINES, where, status));
    // The patterns are constants of the program: failing to compile is a defect.
    if (U_FAILURE(status)) std::terminate();
    return compiled;
  }
};

const FailurePatterns& failure_patterns() {
  static const FailurePatterns patterns;
  return patterns;
}

std::unique_ptr<icu::RegexMatcher> matcher_on(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  if (U_FAILURE(status)) std::terminate();
  return matcher;
}

bool matches(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
  return matcher_on(pattern, text)->find();
}

ProviderErrorKind kind_by_text(const icu::UnicodeString& text, std::string_view utf8) {
  const auto& p = failure_patterns();
  if (matches(*p.session_word, text) && matches(*p.missing_phrase, text)) return ProviderErrorKind::kRestart;
  if (matches(*p.quota, text)) return ProviderErrorKind::kQuota;
  if (matches(*p.auth, text)) return ProviderErrorKind::kAuth;
  if (matches(*p.config, text)) return ProviderErrorKind::kConfig;
  if (matches(*p.output, text)) return ProviderErrorKind::kOutput;
  if (utf8 == "Interrupted") return ProviderErrorKind::kInterrupted;
  return ProviderErrorKind::kTransient;
}

// Seconds (a fraction allowed) to milliseconds, truncated and saturating.
// Digits other than ASCII match the pattern but do not parse: no delay.
std::uint64_t retry_after_ms(const icu::UnicodeString& text) {
  auto matcher = matcher_on(*failure_patterns().retry_after, text);
  if (!matcher->find()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  std::string seconds_text;
  matcher->group(1, status).toUTF8String(seconds_text);
  if (U_FAILURE(status)) return 0;
  double seconds = 0;
  const char* end = seconds_text.data() + seconds_text.size();
  auto [ptr, ec] = std::from_chars(seconds_text.data(), end, seconds, std::chars_format::fixed);
  // A number too long for a double still names a huge delay.
  if (ec == std::errc::result_out_of_range && ptr == end) return std::numeric_limits<std::uint64_t>::max();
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
  const auto unicode_text = icu::UnicodeString::fromUTF8(text);
  const ProviderErrorKind kind = find_cause<OutputError>(failure) != nullptr ? ProviderErrorKind::kOutput
                                                                            : kind_by_text(unicode_text, text);
  const std::uint64_t delay = retry_after_ms(unicode_text);
  return ProviderError(kind, std::move(text), delay);
}

}  // namespace

std::string_view provider_error_kind_word(ProviderErrorKind kind) {
  for (const auto& [k, word] : kKindWords) {
    if (k == kind) return word;
  }
  return "transient";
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
