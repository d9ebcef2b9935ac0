/*
 * Picks a Funnel port from a parsed Tailscale status, runs the `tailscale` and `cloudflared`
 * command-line tools, and installs a missing tool after asking. The port choice works on its
 * arguments alone; the rest goes through `run_tool_command`, whose exceptions are the failure
 * signal that leads to a sudo retry or an install offer. Packages come from apt-get or from a
 * download into a temporary directory that lives as long as the coroutine running the installer.
 * Nothing is kept between calls, so the caller passes in the saved port and target each time.
 */
#include "setup/ingress_tools.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "github/origins.hpp"
#include "install/release_client.hpp"
#include "install/release_target.hpp"
#include "operations/tool_command.hpp"
#include "util/error.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace tarv {
namespace {

namespace fs = std::filesystem;

// The order is the preference: the search for a free port walks from left to right, so 443 is
// taken only when 8443 and 10000 are both in use.
constexpr std::uint16_t kFunnelPorts[] = {8443, 10000, 443};
// 256 MiB as a byte count, since 256 shifted left by 20 is 268435456; the script cap below is 1
// MiB in the same way.
constexpr std::size_t kCloudflaredPackageCap = 256u << 20;
constexpr std::size_t kTailscaleScriptCap = 1u << 20;

// An optional "+" and decimal digits worth 0 to 65535; anything else is none.
std::optional<std::uint16_t> port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so `value` is at most 65535 * 10 + 9 = 655359 here and a long run
    // of digits cannot overflow it.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool is_funnel_port(std::uint16_t port) {
  return std::find(std::begin(kFunnelPorts), std::end(kFunnelPorts), port) != std::end(kFunnelPorts);
}

// A directory of its own in the system's temporary directory, removed with
// everything in it when the owner goes.
class InstallerDirectory {
 public:
  InstallerDirectory() {
    // `mkdtemp` replaces the six X characters in place, so the pattern must be a writable string,
    // and `path_` is taken from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / ".tmpXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw OsError(errno, " at " + pattern);
    path_ = pattern;
  }
  ~InstallerDirectory() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor,
    // which may be running while another exception unwinds.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the directory a second time, or while the other owner still uses it.
  InstallerDirectory(const InstallerDirectory&) = delete;
  InstallerDirectory& operator=(const InstallerDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct InstallMethod {
  std::string url;
  std::string file;
  std::size_t cap;
  std::vector<std::string> installer;  // run under sudo, followed by the file's path
};

// Gives nullopt for a tool without a direct download; `download_and_install` turns that into an
// error before fetching.
std::optional<InstallMethod> download_method(const std::string& tool) {
  if (tool == "cloudflared") {
    return InstallMethod{github_web_origin() +
                             fmt::format("/cloudflare/cloudflared/releases/latest/download/cloudflared-linux-{}.deb",
                                         kCloudflaredArchWord),
                         "cloudflared.deb", kCloudflaredPackageCap, {"dpkg", "-i"}};
  }
  if (tool == "tailscale") {
    return InstallMethod{tailscale_web_origin() + "/install.sh", "install.sh", kTailscaleScriptCap, {"sh"}};
  }
  return std::nullopt;
}

// Fetches the installer into a fresh directory and runs it under sudo; nothing
// runs unless the whole download succeeded, and the directory goes either way.
boost::asio::awaitable<void> download_and_install(const std::string& tool) {
  // Lives in the coroutine frame across both awaits below, so the installer's file is still there
  // while sudo runs it.
  const InstallerDirectory directory;
  const std::optional<InstallMethod> method = download_method(tool);
  if (!method) throw Error(fmt::format("Automatic installation is unavailable for {}.", tool));
  // https on every hop (http only on a loopback host), redirects followed.
  const auto client = release_http_client(true, 120);
  const fs::path file = directory.path() / method->file;
  co_await download_release_file(method->url, file, method->cap, *client);
  // The command for cloudflared becomes `sudo dpkg -i DIR/cloudflared.deb`, and for tailscale
  // `sudo sh DIR/install.sh`.
  std::vector<std::string> args = method->installer;
  args.push_back(utf8_lossy(file.native()));
  co_await run_tool_command("sudo", std::move(args), true);
}

}  // namespace

// Gathers every port the status mentions, then decides. A section of the wrong type throws instead
// of counting as empty, because a port wrongly taken for free could cost someone else's route.
std::uint16_t parse_tailscale_serve_status(const Json& status, std::optional<std::uint16_t> saved_port,
                                           const std::optional<std::string>& target) {
  if (!status.is_object()) throw Error("Invalid Tailscale Serve status");
  std::vector<std::uint16_t> used;
  // A multimap, because two web keys with different hosts can name the same port; the count then
  // shows that the port is shared.
  std::multimap<std::uint16_t, const Json*> web_routes;
  const Json& tcp = json_member(status, "TCP");
  if (!tcp.is_null()) {
    if (!tcp.is_object()) throw Error("Invalid Tailscale TCP routes");
    for (const auto& [key, value] : tcp.items()) {
      if (const auto port = port_text(key)) used.push_back(*port);
    }
  }
  const Json& web = json_member(status, "Web");
  if (!web.is_null()) {
    if (!web.is_object()) throw Error("Invalid Tailscale web routes");
    for (const auto& [key, route] : web.items()) {
      if (!route.is_object()) throw Error("Invalid Tailscale web route");
      const Json& handlers = json_member(route, "Handlers");
      if (!handlers.is_null()) {
        if (!handlers.is_object()) throw Error("Invalid Tailscale handlers");
        for (const auto& [path, handler] : handlers.items()) {
          if (!handler.is_object()) throw Error("Invalid Tailscale handler");
        }
      }
      // The port is the text after the last colon, so `host.example:8443` gives 8443; a key
      // without a colon is parsed whole, and one that yields no port is skipped.
      const auto colon = key.rfind(':');
      if (const auto port = port_text(colon == std::string::npos ? key : key.substr(colon + 1))) {
        used.push_back(*port);
        web_routes.emplace(*port, &route);
      }
    }
  }
  const auto in_use = [&](std::uint16_t port) { return std::find(used.begin(), used.end(), port) != used.end(); };

  // A saved port outside the three Funnel ports is ignored, and the search below starts afresh.
  if (saved_port && is_funnel_port(*saved_port)) {
    if (!in_use(*saved_port)) return *saved_port;
    // Ours only when its one web route sends the root path, and only it, here.
    if (web_routes.count(*saved_port) == 1) {
      const Json& handlers = json_member(*web_routes.find(*saved_port)->second, "Handlers");
      if (handlers.is_object() && handlers.size() == 1 && handlers.begin().key() == "/") {
        const Json& proxy = json_member(handlers.begin().value(), "Proxy");
        // Without a `target` a saved port in use is never recognised as ours, so the choice moves
        // on to a free one.
        if (target && proxy.is_string() && proxy.get_ref<const std::string&>() == *target) return *saved_port;
      }
    }
  }
  for (const std::uint16_t port : kFunnelPorts) {
    if (!in_use(port)) return port;
  }
  throw Error(
      "All supported Funnel ports are in use. Free one or choose another HTTPS provider; Tarv will not overwrite "
      "existing routes.");
}

boost::asio::awaitable<void> run_tailscale(std::vector<std::string> args, PromptStreams streams) {
  // A coroutine cannot await inside a catch handler, so the failure is stored and the question is
  // asked after the handler has ended.
  std::exception_ptr failure;
  try {
    co_await run_tool_command("tailscale", args, true);
    co_return;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  print_to_terminal(streams, "Tailscale could not complete the command. Check its message above.\n");
  if (!co_await prompt_yes_no("If it needs system permissions, retry with sudo?", false, streams)) {
    // Declining, which is also the default answer, reports the first failure to the caller.
    std::rethrow_exception(failure);
  }
  args.insert(args.begin(), "tailscale");
  co_await run_tool_command("sudo", std::move(args), true);
}

boost::asio::awaitable<std::vector<Json>> list_cloudflare_tunnels() {
  const std::vector<std::string> args = {"tunnel", "list", "--output", "json"};
  const std::string output = co_await run_tool_command("cloudflared", args, false);
  const Json list = parse_json(output);
  if (!list.is_array()) throw Error("Invalid Cloudflare tunnel list");
  std::vector<Json> tunnels;
  for (const Json& tunnel : list) {
    // One malformed entry fails the whole list, so callers can read `id` and `name` from each
    // result without checking again.
    if (!tunnel.is_object() || !json_member(tunnel, "id").is_string() || !json_member(tunnel, "name").is_string()) {
      throw Error("Invalid Cloudflare tunnel");
    }
    tunnels.push_back(tunnel);
  }
  co_return tunnels;
}

std::string tailscale_web_origin() {
  const char* value = std::getenv("TARV_TAILSCALE_WEB_URL");
  // An empty variable counts as unset.
  if (value == nullptr || *value == '\0') return std::string(kTailscaleWebOrigin);
  return checked_github_origin("TARV_TAILSCALE_WEB_URL", value);
}

boost::asio::awaitable<void> install_ingress_tool(std::string tool, PromptStreams streams) {
  const std::vector<std::string> version = {"--version"};
  bool present = true;
  try {
    co_await run_tool_command(tool, version, false);
  } catch (const std::exception&) {
    present = false;  // missing, unable to start or failing: all the same here
  }
  if (present) co_return;
  if (!co_await prompt_yes_no(fmt::format("{} is missing. Install the official Linux package using sudo?", tool),
                              true, streams)) {
    // Declining is an error, so setup cannot go on without the tool.
    throw Error(fmt::format("Install {}, then rerun tarv setup.", tool));
  }
  // These two come from the system's package repositories, with the index refreshed first; other
  // names go to the download path.
  if (tool == "git" || tool == "gh") {
    const std::vector<std::string> update = {"apt-get", "update"};
    co_await run_tool_command("sudo", update, true);
    const std::vector<std::string> install = {"apt-get", "install", "-y", tool};
    co_await run_tool_command("sudo", install, true);
  } else {
    co_await download_and_install(tool);
  }
  // Not caught this time: a tool that still fails after its installation ends the step with that
  // error.
  co_await run_tool_command(tool, version, false);
}

}  // namespace tarv
