// Absolute URLs as the HTTP client uses them, and their origins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarv::http {

struct Url {
  std::string scheme;       // lower-case
  std::string host;         // lower-case; IPv6 literals without brackets
  bool ip_literal = false;    // an IPv4 or IPv6 address rather than a name
  bool ipv6_literal = false;
  std::uint16_t port = 0;   // effective port: the scheme's default when none is written
  bool has_user = false;    // a non-empty user name
  bool has_password = false;
  std::string target;       // path and query as written ("/" for an empty path), no fragment
  std::string text;         // the whole address as written, fragment removed

  // "host" or "[v6]", then ":port" unless it is the scheme's default.
  std::string authority() const;
  // The address without user information and query: for messages.
  std::string display() const;
};

// The URL parser's message for a text without a scheme (an empty one too).
inline constexpr const char* kRelativeUrlMessage = "relative URL without a base";

// Whether the text begins with a scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":".
bool has_url_scheme(std::string_view text);

// An absolute address; throws tarv::Error(kRelativeUrlMessage) for a text
// without a scheme and tarv::Error("Invalid URL: ...") for any other.
Url parse_url(std::string_view text);

// `reference` (absolute, or relative to `base`) resolved against `base`.
Url resolve_url(const Url& base, std::string_view reference);

// The default port of http and https (and ws, wss); none for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Same origin: scheme, host and effective port. A scheme without a default port
// has an opaque origin, which equals no other.
bool same_origin(const Url& a, const Url& b);

}  // namespace tarv::http
