// UTF-8 checks and repairs, UTF-16 lengths and Unicode properties (ICU).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarv {

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal invalid subsequence with one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Outside text made safe to print or to store for printing: utf8_lossy of
// it, with every C0 and C1 control character but line feed and tab (DEL
// included) replaced with U+FFFD, so no escape sequence reaches a terminal.
std::string printable_text(std::string_view bytes);

// Outside or stored text that stands inside one line of a notice (an id, a
// key, a type): as it is when it prints unchanged (printable_text) and holds
// no line feed, tab, quote or backslash; else quoted as a JSON string, its
// control characters escaped ("a\nb", "" for the empty text) or, past what
// JSON escapes (DEL, C1), replaced as printable_text does. So the notice
// stays one line, an empty text shows where it stands, and a quoted text
// never reads as a plain one.
std::string inline_text(std::string_view bytes);

// Length of the unfinished sequence at the end of bytes: a lead byte and
// the continuation bytes valid so far, too few to make a character (0 when
// the bytes end on a character or on an invalid byte). Lets a decoder of
// chunked output wait for the rest.
std::size_t utf8_incomplete_tail(std::string_view bytes);
// Length in UTF-16 code units of valid UTF-8 text.
std::size_t utf16_length(std::string_view text);

// Number of Unicode scalar values of valid UTF-8 text.
std::size_t scalar_count(std::string_view text);

// Removes leading and trailing characters with the White_Space property.
std::string_view trim_white_space(std::string_view text);

// Full lower-case mapping (root locale, final sigma in context).
std::string to_lower_full(std::string_view text);

// Decodes one scalar value of valid UTF-8 at pos and advances pos.
char32_t next_scalar(std::string_view text, std::size_t& pos);

}  // namespace tarv
