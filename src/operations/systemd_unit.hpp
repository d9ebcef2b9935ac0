// The background service's systemd user unit: its name, its text and the
// quoting of values inside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarv {

// Absolute form of a path without touching the filesystem: relative paths are
// joined to the current directory (kept relative when it cannot be read), "."
// components vanish, ".." drops the last name, never climbing above the root.
std::filesystem::path lexical_absolute_path(const std::filesystem::path& path);

// "tarv-" + the first 16 hex digits of the SHA-256 of the normalised home path
// + ".service"; stable for one home, different between homes. The home is
// named as the environment spells it (home_as_spelt), links kept, as units
// installed earlier were.
std::string service_unit_name(const std::filesystem::path& home);

// A value put between double quotes for a unit file. Backslashes, double
// quotes, line breaks and "%" (systemd's specifier sign) are escaped.
std::string quote_systemd_value(std::string_view value);

// The unit file: runs `executable run` with TARV_HOME (the home as spelt)
// and a PATH that starts with the executable's own directory, followed by
// search_path.
std::string service_unit_text(const std::filesystem::path& home,
                              const std::filesystem::path& executable,
                              std::string_view search_path);

}  // namespace tarv
