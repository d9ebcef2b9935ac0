// The check of a downloaded file against the release's SHA256SUMS list.
#pragma once

#include <string_view>

namespace tarv {

// Passes only when exactly one line of the list names the file ("HEX  name"
// or "HEX *name") and its digest equals `digest` (letters in either case);
// otherwise "Tarv release checksum verification failed".
void verify_release_checksum(std::string_view list, std::string_view name, std::string_view digest);

}  // namespace tarv
