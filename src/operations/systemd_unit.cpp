/*
 * Derives the systemd unit's name and text from the home directory and the executable's path. The
 * name and the TARV_HOME value both take the home through home_as_spelt and lexical_absolute_path,
 * so they rest on the same spelling; a change to those steps would give an existing home another
 * unit name.
 */
#include "operations/systemd_unit.hpp"

#include <fmt/format.h>

#include "util/home.hpp"
#include "util/ids.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace fs = std::filesystem;

fs::path lexical_absolute_path(const fs::path& path) {
  if (path.is_absolute()) return normalize_path_lexically(path);
  std::error_code error;
  fs::path current = fs::current_path(error);
  return normalize_path_lexically(error ? path : current / path);
}

std::string service_unit_name(const fs::path& home) {
  const std::string text = utf8_lossy(lexical_absolute_path(home_as_spelt(home)).native());
  return fmt::format("tarv-{}.service", sha256_hex(text).substr(0, 16));
}

std::string quote_systemd_value(std::string_view value) {
  // "$" is left alone on purpose: systemd expands no variables in the path of
  // ExecStart nor in Environment values, so a doubled "$$" would name another
  // file. "%" is systemd's specifier sign everywhere and must be doubled.
  std::string out = "\"";
  // One pass over the input, so a backslash added as an escape is not escaped again: a"b%c becomes
  // "a\"b%%c" with its outer quotes.
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string service_unit_text(const fs::path& home, const fs::path& executable,
                              std::string_view search_path) {
  const fs::path exe = lexical_absolute_path(executable);
  fs::path exe_dir = exe.parent_path();
  // A bare name such as "tarv" has no parent directory; it is still bare here only when the
  // current directory could not be read.
  if (exe_dir.empty()) exe_dir = "/";
  const std::string exec_value = quote_systemd_value(utf8_lossy(exe.native()));
  // The name and the value are quoted as one piece, so a space in the path does not split the
  // assignment.
  const std::string home_value =
      quote_systemd_value("TARV_HOME=" + utf8_lossy(lexical_absolute_path(home_as_spelt(home)).native()));
  const std::string path_value =
      quote_systemd_value(fmt::format("PATH={}:{}", utf8_lossy(exe_dir.native()), search_path));
  // With KillMode=mixed the stop signal goes to the main process alone, which has 45 seconds to
  // finish before systemd kills what is left of the unit.
  return fmt::format(
      "[Unit]\n"
      "Description=Tarv PR review service\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} run\n"
      "Environment={}\n"
      "Environment={}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "KillMode=mixed\n"
      "TimeoutStopSec=45\n"
      "UMask=0077\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      exec_value, home_value, path_value);
}

}  // namespace tarv
