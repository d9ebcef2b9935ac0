// The readable `doctor` report: the headline, one block per check (nested
// groups indented) and the warnings.
#pragma once

#include <cstddef>
#include <string>

#include "util/json.hpp"

namespace tarv {

std::string render_doctor_text(const Json& result);

// Appends one check's block at the given depth (0 for a top-level check).
void render_doctor_checks(std::string& out, const Json& check, std::size_t depth);

}  // namespace tarv
