// The small readers of outside text: RFC 3339 times, base64 in both
// alphabets, UTF-8 checks and repairs with UTF-16 lengths, and the HTTPS
// origin and service address of the configuration. Each strict reader
// accepts exactly what its writer writes back unchanged.
#include <cstdint>

#include "config/url_origin.hpp"
#include "fuzz_support.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

using namespace tarv;

namespace {

void check_time(std::string_view text) {
  const std::optional<std::int64_t> ms = parse_rfc3339_ms(text);
  if (!ms) return;
  // An offset can carry a time past the years 0000 to 9999 that the writer
  // is for (a time from outside is kept as milliseconds, never written back).
  if (*ms < -62'167'219'200'000 || *ms >= 253'402'300'800'000) return;
  const std::string written = format_rfc3339_ms(*ms);
  FUZZ_CHECK(parse_rfc3339_ms(written) == ms, std::string(text) + " -> " + written);
}

void check_base64(std::string_view text) {
  try {
    const std::string bytes = base64_decode(text);
    FUZZ_CHECK(base64_encode(bytes) == text, std::string(text));
  } catch (const Error& e) {
    FUZZ_CHECK(is_valid_utf8(e.message()), e.message());
  }
  if (const auto bytes = base64url_decode(text)) FUZZ_CHECK(base64url_encode(*bytes) == text, std::string(text));
  // And any bytes survive both writers.
  FUZZ_CHECK(base64_decode(base64_encode(text)) == text, std::string(text));
  FUZZ_CHECK(base64url_decode(base64url_encode(text)) == std::string(text), std::string(text));
}

void check_unicode(std::string_view bytes) {
  const std::string repaired = utf8_lossy(bytes);
  FUZZ_CHECK(is_valid_utf8(repaired), repaired);
  FUZZ_CHECK(is_valid_utf8(bytes) == (repaired == bytes), std::string(bytes));
  const std::size_t tail = utf8_incomplete_tail(bytes);
  FUZZ_CHECK(tail <= 3 && tail <= bytes.size(), std::to_string(tail));
  if (is_valid_utf8(bytes)) FUZZ_CHECK(tail == 0, std::string(bytes));
  if (!is_valid_utf8(repaired)) return;
  const std::size_t scalars = scalar_count(repaired);
  const std::size_t units = utf16_length(repaired);
  FUZZ_CHECK(scalars <= units && units <= 2 * scalars && units <= repaired.size(), repaired);
  std::size_t pos = 0, counted = 0;
  while (pos < repaired.size()) {
    const char32_t c = next_scalar(repaired, pos);
    FUZZ_CHECK(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF), repaired);
    ++counted;
  }
  FUZZ_CHECK(counted == scalars, repaired);
  const std::string_view trimmed = trim_white_space(repaired);
  FUZZ_CHECK(trimmed.data() >= repaired.data() && trimmed.data() + trimmed.size() <= repaired.data() + repaired.size(),
             repaired);
  FUZZ_CHECK(trim_white_space(trimmed) == trimmed, repaired);
  FUZZ_CHECK(is_valid_utf8(to_lower_full(repaired)), repaired);
}

void check_origin(std::string_view text) {
  std::string origin;
  try {
    origin = parse_https_origin(text);
  } catch (const Error& e) {
    FUZZ_CHECK(is_valid_utf8(e.message()), e.message());
    return;
  }
  FUZZ_CHECK(origin.starts_with("https://"), origin);
  // The origin is stored as publicUrl, which must pass again as it is.
  std::string again;
  try {
    again = parse_https_origin(origin);
  } catch (const Error& e) {
    FUZZ_CHECK(false, std::string(text) + " -> " + origin + ": " + e.message());
  }
  FUZZ_CHECK(again == origin, std::string(text) + " -> " + origin + " -> " + again);
  try {
    check_service_url(origin);  // an HTTPS origin is always a service address
  } catch (const Error& e) {
    FUZZ_CHECK(false, origin + ": " + e.message());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_time(text);
  check_base64(text);
  check_unicode(text);
  check_origin(text);
  try {
    check_service_url(text);
  } catch (const Error& e) {
    FUZZ_CHECK(is_valid_utf8(e.message()), e.message());
  }
  return 0;
}
