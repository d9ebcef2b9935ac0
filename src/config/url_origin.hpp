// The address rules of the configuration: the HTTPS origin of the public
// address, and the service address that workers connect to.
#pragma once

#include <string>
#include <string_view>

namespace tarv {

// An https URL that is an origin (no credentials, path "/" or none, no query,
// no fragment); returns "https://host[:port]" with the host lower-cased and a
// default port dropped. Fails with "Expected an HTTPS origin without a path or
// credentials" (a text that does not parse keeps the parser's message as cause).
std::string parse_https_origin(std::string_view text);

// The service address: an origin with scheme https, or http on 127.0.0.1,
// localhost or [::1]. Fails with the parser's message for a text that is not
// an absolute URL, else "Worker connections need HTTPS, or HTTP on localhost".
void check_service_url(std::string_view text);

}  // namespace tarv
