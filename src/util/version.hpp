#pragma once

namespace tarv {
// The program's own release version. Defined in version.cpp alone, outside
// the unity batches, so that a test executable can supply a later one.
extern const char* const kVersion;
}  // namespace tarv
