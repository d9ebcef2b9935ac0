/*
 * Works out which GitHub addresses the program talks to, from the environment or from the built-in
 * constants. Both public functions go through origin_from_env, which returns the constant as it is
 * and sends a set value through checked_github_origin. A refused value throws instead of falling
 * back to the constant. Nothing is cached, so the environment is read again on each call.
 */
#include "github/origins.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

bool is_loopback_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return (url.host_ipv4_address().to_uint() >> 24) == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      // Names are compared as text, without a lookup. Decoding and lower-casing let "LocalHost"
      // match.
      const std::string host = ascii_lower(url.encoded_host().decode());
      return host == "localhost" || host == "localhost.";
    }
    default:
      return false;
  }
}

std::string origin_from_env(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return checked_github_origin(variable, value);
}

}  // namespace

std::string checked_github_origin(std::string_view variable, std::string_view value) {
  // The value is not quoted: it may carry credentials.
  auto refuse = [&](std::string_view why) -> Error {
    return Error(fmt::format("{} is not a usable GitHub address: {}", variable, why));
  };
  // The absolute-URI grammar has no fragment, so a value with "#" already fails here and needs no
  // check below.
  auto parsed = boost::urls::parse_absolute_uri(value);
  if (!parsed) throw refuse("not an absolute URL");
  const boost::urls::url_view& url = *parsed;
  const std::string scheme = url.scheme();
  if (scheme != "https" && scheme != "http") throw refuse("the scheme must be https");
  if (url.encoded_host().empty()) throw refuse("no host");
  if (url.has_userinfo()) throw refuse("user info is not allowed");
  if (url.has_query()) throw refuse("a query is not allowed");
  if (scheme == "http" && !is_loopback_host(url)) {
    throw refuse("plain http is accepted only for a loopback host");
  }
  std::string origin(value);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

std::string github_api_origin() { return origin_from_env("TARV_GITHUB_API_URL", kGitHubApiOrigin); }

std::string github_web_origin() { return origin_from_env("TARV_GITHUB_WEB_URL", kGitHubWebOrigin); }

}  // namespace tarv
