#include "worker/worker_log.hpp"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include <re2/re2.h>

#include "util/base64.hpp"
#include "util/bounded_read.hpp"
#include "util/os_error.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"
#include "worker/session_index.hpp"
#include "worker/worker_api.hpp"

namespace tarv {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Unicode word characters and white space, which RE2's \w and \s are not.
#define TARV_WORD "\\p{L}\\p{M}\\p{Nd}\\p{Pc}"
#define TARV_SPACE "\\x{9}-\\x{d}\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}"

// GitHub's classic token kinds (ghp_, gho_, ghu_, ghs_, ghr_) and fine-grained
// personal access tokens wherever they begin (after "%3A", a digit or "_"
// too); provider API keys only at the start of a word or after a percent
// escape, so "task-list" keeps its "sk-". Group 1 is the kept left context.
const RE2& token_pattern() {
  static const RE2 pattern("(?:gh[pousr]_|github_pat_)[" TARV_WORD "]+|(^|[^" TARV_WORD
                           "]|%[0-9A-Fa-f]{2})sk-[" TARV_WORD "-]+");
  return pattern;
}

const RE2& authorization_pattern() {
  static const RE2 pattern("(?i)(Authorization[" TARV_SPACE "]*[:=][" TARV_SPACE "]*(?:Bearer|Basic)[" TARV_SPACE
                           "]+)[^" TARV_SPACE "]+");
  return pattern;
}

#undef TARV_WORD
#undef TARV_SPACE

void redact_occurrences(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
    out.append(text, from, at - from);
    out.append(kRedacted);
    from = at + secret.size();
  }
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

std::string_view string_view_or_empty(const Json& value) {
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

std::string redact_worker_text(const Json& config, std::string_view text, std::string_view extra_secret) {
  std::string result(text);
  redact_occurrences(result, string_view_or_empty(json_member(json_member(config, "worker"), "token")));
  redact_occurrences(result, string_view_or_empty(json_member(config, "adminToken")));
  redact_occurrences(result, extra_secret);
  if (!extra_secret.empty()) redact_occurrences(result, base64_encode("x-access-token:" + std::string(extra_secret)));
  RE2::GlobalReplace(&result, token_pattern(), "\\1[redacted]");
  RE2::GlobalReplace(&result, authorization_pattern(), "\\1[redacted]");
  return result;
}

void append_worker_log(const WorkerContext& context, const Json& job, std::string_view text,
                       std::string_view extra_secret) {
  std::string line = printable_text(redact_worker_text(context.config, text, extra_secret));
  // The id names a file: only a job id, so no path can be steered elsewhere.
  const Json& id = json_member(job, "id");
  if (!id.is_string() || !is_job_id(id.get_ref<const std::string&>())) throw invalid_worker_response_error();
  const auto path = context.home / "logs" / (id.get<std::string>() + ".log");
  const UniqueFd fd = open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, FinalLink::kRefuse);
  write_all(fd.get(), now_rfc3339_offset() + " " + line + "\n");
}

}  // namespace tarv
