// The readable `status` result: the service's status document, or the local
// worker's last report.
#pragma once

#include <string>

#include "util/json.hpp"

namespace tarv {

std::string render_status_text(const Json& result);

}  // namespace tarv
