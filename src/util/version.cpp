#include "util/version.hpp"

namespace tarv {
const char* const kVersion = TARV_VERSION;
}  // namespace tarv
