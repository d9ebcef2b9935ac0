// The reader of large outside JSON text (webhook payloads): simdjson validates
// the whole text and its UTF-8 at memory speed, and the members the caller
// reads become the program's Json. The answers are those of parse_json: the
// same values, the same nesting limit and the same error texts.
#pragma once

#include <cstddef>
#include <string>

#include "util/json.hpp"

namespace tarv {

// Like parse_json(text, kJsonMaxDepth), but when `wanted` is an
// object only the members it names are kept: each of its keys names a member,
// whose value is taken whole when the key's value is null, or, when it is an
// object and the member is one too, read in the same way. Other values (an
// array, a number) are taken whole. A null `wanted` keeps the whole document.
//
// Text that simdjson refuses is read once more, whole, by
// parse_json, which finds the line and column for the message (or
// reads what simdjson does not, such as integers beyond 64 bits). The string's
// spare capacity serves as simdjson's padding when it is large enough;
// otherwise simdjson copies the text.
Json parse_large_json(const std::string& text, const Json& wanted = nullptr);

// The spare capacity after the text that lets parse_large_json read it in
// place.
inline constexpr std::size_t kLargeJsonPadding = 64;

}  // namespace tarv
