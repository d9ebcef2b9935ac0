/*
 * Validates, repairs, measures and trims UTF-8, leaving the White_Space property and lower-casing
 * to ICU. well_formed_length judges a single sequence for the validity check, the lossy repair and
 * the tail test, and skip_ascii lets the first two jump over plain runs. printable_text builds on
 * the repair, and inline_text on printable_text. next_scalar and the counting functions rely on
 * valid UTF-8, so outside bytes need a check or a repair before they get there.
 */
#include "util/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/json.hpp"

namespace tarv {

namespace {
// Length of the well-formed sequence at pos (Unicode table 3-7), or 0 when the
// bytes there are ill-formed; *maximal gets the length of the maximal
// subpart to replace.
std::size_t well_formed_length(std::string_view s, std::size_t pos, std::size_t* maximal) {
  auto byte = [&](std::size_t i) -> unsigned { return static_cast<unsigned char>(s[i]); };
  unsigned b0 = byte(pos);
  *maximal = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Only the second byte ever has a narrower range. After E0 and F0 the raised minimum rules out
  // overlong forms, after ED the lowered maximum rules out surrogates, and after F4 it rules out
  // values above U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start a sequence; *maximal stays 1, so a
    // repair steps over just this byte.
    return 0;
  }
  // *maximal grows with each byte that fits, so E2 82 41 returns 0 with *maximal 2: the repair
  // replaces two bytes and goes on at 41.
  for (std::size_t i = 1; i < need; ++i) {
    if (pos + i >= s.size()) return 0;
    unsigned b = byte(pos + i);
    unsigned min = i == 1 ? lo : 0x80;
    unsigned max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    *maximal = i + 1;
  }
  return need;
}
}  // namespace

namespace {
// The end of the run of ASCII bytes from pos (eight at a time where it can).
std::size_t skip_ascii(std::string_view s, std::size_t pos) {
  while (pos + 8 <= s.size()) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + pos, 8);
    // A set high bit in any of the eight bytes ends the fast loop, whatever the byte order; the
    // byte loop below then finds the exact place.
    if ((word & 0x8080808080808080ULL) != 0) break;
    pos += 8;
  }
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos;
}
}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0, maximal = 0;
  while ((pos = skip_ascii(bytes, pos)) < bytes.size()) {
    std::size_t n = well_formed_length(bytes, pos, &maximal);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // valid_from marks the start of good text not yet copied. Text is appended in whole runs, at a
  // fault or at the end, so valid input costs one copy.
  std::size_t pos = 0, valid_from = 0, maximal = 0;
  while ((pos = skip_ascii(bytes, pos)) < bytes.size()) {
    std::size_t n = well_formed_length(bytes, pos, &maximal);
    if (n != 0) {
      pos += n;
      continue;
    }
    out.append(bytes.substr(valid_from, pos - valid_from));
    out += "\xEF\xBF\xBD";
    pos += maximal;
    valid_from = pos;
  }
  out.append(bytes.substr(valid_from));
  return out;
}

std::string printable_text(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(text, pos);
    // Tested on decoded characters, not bytes: 80 to 9F also occur as continuation bytes inside
    // ordinary characters.
    if ((c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7F && c <= 0x9F)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text, start, pos - start);
    }
  }
  return out;
}

std::string inline_text(std::string_view bytes) {
  std::string text = printable_text(bytes);
  // The comparison with the raw input catches every repair, so a text that had to be changed is
  // quoted rather than shown as if it were the original.
  if (!text.empty() && text == bytes && text.find_first_of("\n\t\"\\") == std::string::npos) return text;
  return printable_text(compact_json(Json(std::string(bytes))));
}

std::size_t utf8_incomplete_tail(std::string_view bytes) {
  // A sequence has at most four bytes, so an unfinished one is at most three bytes long.
  for (std::size_t back = std::min<std::size_t>(3, bytes.size()); back > 0; --back) {
    std::size_t pos = bytes.size() - back, maximal = 0;
    auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0xC2 || lead > 0xF4) continue;
    // Unfinished means that the valid part reaches the very end: a final E2 82 gives 2, while E2
    // 41 gives 0 because 41 breaks the sequence.
    if (well_formed_length(bytes, pos, &maximal) == 0 && pos + maximal == bytes.size()) return back;
  }
  return 0;
}

char32_t next_scalar(std::string_view text, std::size_t& pos) {
  auto b = [&](std::size_t i) -> char32_t { return static_cast<unsigned char>(text[i]); };
  char32_t c = b(pos);
  if (c < 0x80) {
    pos += 1;
    return c;
  }
  // Truncated input (the caller broke the valid-UTF-8 contract) must not read
  // past the end.
  const std::size_t need = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (text.size() - pos < need) {
    pos = text.size();
    return 0xFFFD;
  }
  if (c < 0xE0) {
    // The lead byte's payload bits come first, then six from each continuation byte: C3 A9 gives
    // (3 << 6) | 29 hex = U+00E9.
    c = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F);
    pos += 2;
  } else if (c < 0xF0) {
    c = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    pos += 3;
  } else {
    c = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
        (b(pos + 3) & 0x3F);
    pos += 4;
  }
  return c;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) units += 1;  // a lead byte starts a scalar
    if (c >= 0xF0) units += 1;           // astral: a surrogate pair
  }
  return units;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!u_isUWhiteSpace(static_cast<UChar32>(next_scalar(text, next)))) break;
    start = next;
  }
  // end moves only past characters that are not white space, so inner gaps stay and trailing ones
  // fall off. The scan runs forward because next_scalar can only decode in that direction. Text of
  // white space alone gives an empty view.
  std::size_t end = start;
  std::size_t pos = start;
  while (pos < text.size()) {
    char32_t c = next_scalar(text, pos);
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) end = pos;
  }
  return text.substr(start, end - start);
}

std::string to_lower_full(std::string_view text) {
  // The result can differ in length from the input: U+0130 takes two bytes and its lower-case form
  // three.
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace tarv
