// The version of tarv_next_build: the program itself, one release later, for
// the tests that update an installation to a second build. Its definition
// takes the place of the core library's.
#include "util/version.hpp"

namespace tarv {
const char* const kVersion = "0.3.2";
}  // namespace tarv
