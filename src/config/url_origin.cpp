/*
 * Breaks an address into scheme, normalised host, port and a few flags, then applies one of two
 * sets of rules to those parts. Both public functions go through parse_absolute_url and is_origin.
 * parse_https_origin rebuilds a canonical https origin and puts parser errors under its own
 * message, while check_service_url returns nothing, lets parser errors through as they are and
 * also admits plain http on loopback hosts.
 */
#include "config/url_origin.hpp"

#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "http/url.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"

namespace tarv {

namespace urls = boost::urls;

namespace {

constexpr const char* kOriginMessage = "Expected an HTTPS origin without a path or credentials";

// What the address rules look at, with the host in the form a browser would
// compare it: decoded, lower-case, IPv6 in brackets, default port dropped.
struct UrlParts {
  urls::scheme scheme = urls::scheme::unknown;
  std::string host;
  std::optional<unsigned> port;
  bool credentials = false;
  bool query = false;
  bool fragment = false;
  bool origin_path = false;  // path empty or "/"
};

bool forbidden_host_char(unsigned char c) {
  // This runs on the decoded host: one written as a%2Fb decodes to a/b and is refused for its
  // slash. Control characters and non-ASCII bytes fail below as well.
  static constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
  return c < 0x20 || c >= 0x7f || forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

UrlParts parse_absolute_url(std::string_view text) {
  // Tested before parsing so that a text without a scheme gets its own message instead of the
  // general one.
  if (!http::has_url_scheme(text)) throw Error(http::kRelativeUrlMessage);
  auto parsed = urls::parse_uri(text);
  if (!parsed) throw Error("invalid URL");
  const urls::url_view& url = *parsed;
  UrlParts parts;
  parts.scheme = url.scheme_id();
  parts.credentials = !url.encoded_user().empty() || !url.encoded_password().empty();
  parts.query = url.has_query();
  parts.fragment = url.has_fragment();
  parts.origin_path = url.encoded_path().empty() || url.encoded_path() == "/";

  switch (url.host_type()) {
    case urls::host_type::ipv4:
      parts.host = url.host_ipv4_address().to_string();
      break;
    case urls::host_type::ipv6:
      // Printing the parsed address gives one spelling, so [0:0:0:0:0:0:0:1] becomes [::1], the
      // form check_service_url compares with.
      parts.host = "[" + url.host_ipv6_address().to_string() + "]";
      break;
    case urls::host_type::ipvfuture:
      throw Error("invalid IPv6 address");
    case urls::host_type::name:
      parts.host = ascii_lower(url.host());
      for (unsigned char c : parts.host) {
        if (forbidden_host_char(c)) throw Error("invalid domain character");
      }
      break;
    case urls::host_type::none:
      break;
  }
  const bool special = parts.scheme == urls::scheme::http || parts.scheme == urls::scheme::https;
  if (special && parts.host.empty()) throw Error("empty host");

  if (url.has_port() && !url.port().empty()) {
    unsigned long port = 0;
    for (char c : url.port()) {
      port = port * 10 + static_cast<unsigned long>(c - '0');
      // The limit is tested after each digit, so a long run of digits stops early and cannot
      // overflow: 70000 fails at its fifth digit.
      if (port > 65535) throw Error("invalid port number");
    }
    bool default_port = (parts.scheme == urls::scheme::http && port == 80) ||
                        (parts.scheme == urls::scheme::https && port == 443);
    if (!default_port) parts.port = static_cast<unsigned>(port);
  }
  return parts;
}

bool is_origin(const UrlParts& parts) {
  return !parts.credentials && !parts.query && !parts.fragment && parts.origin_path &&
         !parts.host.empty();
}

}  // namespace

std::string parse_https_origin(std::string_view text) {
  UrlParts parts;
  try {
    parts = parse_absolute_url(text);
  } catch (...) {
    rethrow_with_context(kOriginMessage);
  }
  if (parts.scheme != urls::scheme::https || !is_origin(parts)) throw Error(kOriginMessage);
  // The host comes back decoded. These characters are valid in a decoded
  // host but not in a URL as written, so the origin would not read back:
  // configuration validation would then refuse the publicUrl it was saved as.
  if (parts.host.find_first_of("\"`{}") != std::string::npos) throw Error(kOriginMessage);
  std::string origin = "https://" + parts.host;
  if (parts.port) origin += ":" + std::to_string(*parts.port);
  return origin;
}

void check_service_url(std::string_view text) {
  UrlParts parts = parse_absolute_url(text);
  bool loopback_http = parts.scheme == urls::scheme::http &&
                       (parts.host == "127.0.0.1" || parts.host == "localhost" || parts.host == "[::1]");
  if (!is_origin(parts) || !(parts.scheme == urls::scheme::https || loopback_http)) {
    throw Error("Worker connections need HTTPS, or HTTP on localhost");
  }
}

}  // namespace tarv
