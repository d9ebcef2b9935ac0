// HTTP status codes as people read them in messages.
#pragma once

#include <string>

namespace tarv::http {

// The code, a blank and the standard reason phrase ("404 Not Found"); a code
// without one gives "599 <unknown status code>".
std::string status_text(unsigned status);

}  // namespace tarv::http
