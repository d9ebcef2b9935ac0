/*
 * Turns address text into Url values through Boost.URL and compares them by origin. parse_url and
 * resolve_url both end in from_view, so a typed address and a resolved reference get the same
 * lower-casing, port defaults and host checks. resolve_url parses the text field of its base
 * again, so that field has to stay a complete absolute address.
 */
#include "http/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/error.hpp"

namespace tarv::http {
namespace {

Url from_view(const boost::urls::url_view& view) {
  Url url;
  url.scheme = ascii_lower(view.scheme());
  if (!view.has_authority() || view.encoded_host().empty()) {
    if (default_port(url.scheme)) throw Error("Invalid URL: no host");
    // Other schemes may have no host; their origin is opaque anyway.
    url.target = std::string(view.encoded_path());
    url.text = std::string(view.buffer());
    return url;
  }
  url.ipv6_literal = view.host_type() == boost::urls::host_type::ipv6;
  url.ip_literal = url.ipv6_literal || view.host_type() == boost::urls::host_type::ipv4;
  // An IPv6 host is printed from its parsed value, so "[0:0:0:0:0:0:0:1]" and "[::1]" both give
  // "::1" and compare equal in same_origin.
  url.host = url.ipv6_literal ? ascii_lower(view.host_ipv6_address().to_string())
                              : ascii_lower(view.encoded_host());
  if (view.has_port()) {
    if (view.port().empty()) {
      url.port = default_port(url.scheme).value_or(0);
    } else {
      const auto number = view.port_number();
      // port_number() gives 0 for a number beyond 16 bits, so ":70000" is told from a written ":0"
      // by its text.
      if (number == 0 && view.port() != "0") throw Error("Invalid URL: bad port");
      url.port = number;
    }
  } else {
    url.port = default_port(url.scheme).value_or(0);
  }
  url.has_user = !view.encoded_user().empty();
  url.has_password = view.has_password();
  url.target = view.encoded_path().empty() ? "/" : std::string(view.encoded_path());
  if (view.has_query()) url.target += "?" + std::string(view.encoded_query());
  boost::urls::url copy(view);
  copy.remove_fragment();
  url.text = std::string(copy.buffer());
  return url;
}

}  // namespace

std::string Url::authority() const {
  std::string out = ipv6_literal ? "[" + host + "]" : host;
  // https on 443 prints no port; on 8443 it adds ":8443".
  if (default_port(scheme) != port) out += fmt::format(":{}", port);
  return out;
}

std::string Url::display() const {
  std::string path = target.substr(0, target.find('?'));
  return scheme + "://" + authority() + path;
}

bool has_url_scheme(std::string_view text) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text[0])) return false;
  // A character outside the scheme set before the colon ends the search: "a/b:c" has no scheme.
  for (char c : text.substr(1)) {
    if (c == ':') return true;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

Url parse_url(std::string_view text) {
  if (!has_url_scheme(text)) throw Error(kRelativeUrlMessage);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw Error(fmt::format("Invalid URL: {}", parsed.error().message()));
  return from_view(*parsed);
}

Url resolve_url(const Url& base, std::string_view reference) {
  auto base_view = boost::urls::parse_uri(base.text);
  auto ref = boost::urls::parse_uri_reference(reference);
  if (!base_view || !ref) throw Error("Invalid URL: bad reference");
  boost::urls::url out;
  auto resolved = boost::urls::resolve(*base_view, *ref, out);
  if (!resolved) throw Error(fmt::format("Invalid URL: {}", resolved.error().message()));
  return from_view(out);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool same_origin(const Url& a, const Url& b) {
  // Without this test two equal addresses of an opaque scheme would pass the comparison below.
  if (!default_port(a.scheme) || !default_port(b.scheme)) return false;
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace tarv::http
