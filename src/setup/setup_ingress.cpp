/*
 * Obtains the public HTTPS address that GitHub will call and stores it, with the way it is
 * reached, in the configuration object. choose_public_address picks one of three ways from a
 * pending record, the command line or a prompt, lets that way's coroutine fill in `ingress` and
 * `publicUrl`, and saves once it returns. The Funnel way also saves midway, before it changes
 * Tailscale, so that a rerun resumes the same route. The Cloudflare way keeps its progress in
 * files under the home directory, and install_tunnel_unit later turns the recorded `ingress` into
 * a systemd user service.
 */
#include "setup/setup_ingress.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config_file.hpp"
#include "config/url_origin.hpp"
#include "http/url.hpp"
#include "operations/tool_command.hpp"
#include "setup/existing_app.hpp"
#include "setup/ingress_tools.hpp"
#include "setup/setup_checks.hpp"
#include "util/atomic_file.hpp"
#include "util/bounded_read.hpp"
#include "util/error.hpp"
#include "util/json_file.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::string ingress_path_text(const fs::path& path) {
  // These paths end up as JSON strings, which must be UTF-8, so other bytes are refused here; the
  // message shows a lossy form that can still be printed.
  if (!is_valid_utf8(path.native())) throw Error("Path is not valid UTF-8: " + utf8_lossy(path.native()));
  return path.native();
}

// The service's local address, with the port written as config.json holds it.
std::string local_target(const Json& config) { return "http://127.0.0.1:" + json_member(config, "port").dump(); }

// The first 12 characters of the worker id name this installation's tunnel.
std::string tunnel_suffix(const Json& config) {
  // An id shorter than 12 characters is used whole. The tunnel name and the unit name both build
  // on this text, so changing the length would make a rerun look for a different tunnel.
  return json_str_field(json_member(config, "worker"), "id").substr(0, 12);
}

Json parse_tool_json(const std::string& text) { return parse_json(text); }

asio::awaitable<void> set_up_existing_address(Json& config, const PromptStreams& streams) {
  // The operator's own proxy or tunnel must send GitHub's requests to this port.
  std::string label =
      "Public HTTPS address that forwards to " + local_target(config) + ", for example https://tarv.example.com";
  const std::string answer = co_await read_prompt_line(std::move(label), "", streams);
  // If parsing throws, `ingress` is left as it was and the caller never reaches its save.
  config["publicUrl"] = parse_https_origin(answer);
  config["ingress"] = Json{{"type", "existing"}};
}

asio::awaitable<Json> tailscale_status() {
  const std::vector<std::string> args = {"status", "--json"};
  co_return parse_tool_json(co_await run_tool_command("tailscale", args, false));
}

// Derives the origin from this host's DNS name and a port, then brackets the `funnel` command with
// the `pending` flag: saved as true beforehand, removed in memory afterwards, and cleared on disk
// by the caller's save.
asio::awaitable<void> set_up_funnel(const fs::path& home, Json& config, const PromptStreams& streams) {
  co_await install_ingress_tool("tailscale", streams);
  std::string status_text;
  // Only the command sits inside the try, so output that fails to parse is not reported as a
  // missing Tailscale.
  try {
    const std::vector<std::string> args = {"status", "--json"};
    status_text = co_await run_tool_command("tailscale", args, false);
  } catch (const std::exception&) {
    rethrow_with_context("Tailscale is needed for Funnel. Install it and rerun tarv setup.");
  }
  Json status = parse_tool_json(status_text);
  // `tailscale up` changes the state, so the status is read again afterwards; the first answer may
  // lack the DNS name needed below.
  if (json_member(status, "BackendState") != "Running") {
    std::vector<std::string> up = {"up"};
    co_await run_tailscale(std::move(up), streams);
    status = co_await tailscale_status();
  }
  std::string host = json_str_field(json_member(status, "Self"), "DNSName");
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) throw Error("Tailscale did not report this host's DNS name. Enable MagicDNS/HTTPS and retry.");

  const std::vector<std::string> serve_args = {"serve", "status", "--json"};
  const Json serve = parse_tool_json(co_await run_tool_command("tailscale", serve_args, false));
  const std::string target = local_target(config);
  // The earlier record has to be read before `config["ingress"]` is replaced below, because that
  // assignment discards the old port and flag.
  const Json& ingress = json_member(config, "ingress");
  // Stays empty on a first run or when the recorded port is unusable. The 0 to 65535 limit is what
  // keeps the narrowing cast lossless.
  std::optional<std::uint16_t> saved_port;
  if (const auto port = json_uint_in_range(json_member(ingress, "port"), 0, 65535)) {
    saved_port = static_cast<std::uint16_t>(*port);
  }
  const std::uint16_t port = parse_tailscale_serve_status(serve, saved_port, target);
  const std::string origin =
      parse_https_origin(port == 443 ? "https://" + host : fmt::format("https://{}:{}", host, port));

  // A resumed route must match its record in both port and address. An empty `saved_port` compares
  // unequal to any port, so a pending record without a usable port is refused too.
  if (json_member(ingress, "pending") == true &&
      (saved_port != port || json_member(config, "publicUrl") != origin)) {
    throw Error(
        "The pending Tarv Funnel route has changed. Restore its recorded hostname and dedicated port before resuming "
        "setup.");
  }
  // On record before Tailscale changes, so an interrupted setup resumes this very route.
  config["ingress"] = Json{{"type", "funnel"}, {"port", port}, {"target", target}, {"pending", true}};
  config["publicUrl"] = origin;
  // Port and address are saved together because the check above compares both when setup resumes.
  save_config(home, config);
  std::vector<std::string> funnel = {"funnel", "--bg", fmt::format("--https={}", port), target};
  co_await run_tailscale(std::move(funnel), streams);
  // Reached only if the command did not throw. After a failure the saved record still says
  // `pending`, which brings the next run back to this route.
  json_remove_member(config["ingress"], "pending");
}

std::string read_whole_file(const fs::path& path) {
  std::optional<std::string> text = read_file_bounded(path, kStateFileLimit);
  // An empty optional becomes an ENOENT error, so the caller gets either the contents or an
  // exception.
  if (!text) throw OsError(ENOENT);
  return std::move(*text);
}

// The id becomes part of a file name and a command argument, so only ASCII letters, digits and
// hyphens pass. Something like `../x` is refused, and so is an empty id.
bool valid_tunnel_id(const std::string& id) {
  if (id.empty()) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Looks the tunnel up by name before creating it, so a run that stopped after creation but before
// the file was written finds the same tunnel again.
asio::awaitable<void> create_named_tunnel(const fs::path& home, const Json& config) {
  const fs::path user_home = home_env_path();
  // The Cloudflare login leaves `cert.pem` here, and managing tunnels needs it, so the login runs
  // only when the file is absent.
  if (!fs::exists(user_home / ".cloudflared" / "cert.pem")) {
    const std::vector<std::string> login = {"tunnel", "login"};
    co_await run_tool_command("cloudflared", login, true);
  }
  const std::string name = "tarv-" + tunnel_suffix(config);
  // The returned pointer refers into the vector passed in. It must be looked up again once
  // `tunnels` is reassigned, as happens after a creation.
  const auto named = [&](const std::vector<Json>& tunnels) -> const Json* {
    for (const Json& tunnel : tunnels) {
      if (json_member(tunnel, "name") == name) return &tunnel;
    }
    return nullptr;
  };
  std::vector<Json> tunnels = co_await list_cloudflare_tunnels();
  if (named(tunnels) == nullptr) {
    const std::vector<std::string> create = {"tunnel", "create", name};
    co_await run_tool_command("cloudflared", create, true);
    tunnels = co_await list_cloudflare_tunnels();
  }
  const Json* tunnel = named(tunnels);
  if (tunnel == nullptr || !json_member(*tunnel, "id").is_string()) {
    throw Error("Cloudflare did not return the named tunnel ID.");
  }
  // Written last, as the mark that the tunnel exists; set_up_cloudflare skips creation when it can
  // read this file.
  write_json_file(home / "cloudflare-created.json", Json{{"id", json_member(*tunnel, "id")}, {"name", name}});
}

asio::awaitable<void> set_up_cloudflare(const fs::path& home, Json& config, const PromptStreams& streams) {
  co_await install_ingress_tool("cloudflared", streams);
  const std::string answer =
      co_await read_prompt_line("Cloudflare hostname, for example tarv.example.com", "", streams);
  const std::string host = http::parse_url(parse_https_origin("https://" + answer)).host;
  if (host.empty()) throw Error("Missing Cloudflare hostname");

  if (!read_json_file(home / "cloudflare-created.json")) co_await create_named_tunnel(home, config);
  // Read back in both cases, so a new tunnel and one from an earlier run pass the same checks.
  const std::optional<Json> created = read_json_file(home / "cloudflare-created.json");
  if (!created) throw Error("Missing saved Cloudflare tunnel");
  const std::string id = json_str_field(*created, "id");
  if (!valid_tunnel_id(id)) throw Error("Invalid saved tunnel ID");

  const fs::path credentials = home / "cloudflare-credentials.json";
  // cloudflared keeps a tunnel's credentials as `<id>.json` in its own directory. The copy lets
  // the configuration below refer to a file in Tarv's home.
  write_file_atomically(credentials, read_whole_file(home_env_path() / ".cloudflared" / (id + ".json")));
  const std::vector<std::string> route = {"tunnel", "route", "dns", id, host};
  co_await run_tool_command("cloudflared", route, true);

  const fs::path tunnel_config = home / "cloudflare.json";
  // cloudflared takes the first matching rule and requires a catch-all at the end: requests for
  // `host` go to the local service, and other hostnames get a 404.
  write_json_file(tunnel_config,
                  Json{{"tunnel", id},
                       {"credentials-file", ingress_path_text(credentials)},
                       {"ingress", Json::array({Json{{"hostname", host}, {"service", local_target(config)}},
                                                Json{{"service", "http_status:404"}}})}});
  config["ingress"] = Json{{"type", "cloudflare"}, {"file", ingress_path_text(tunnel_config)}, {"tunnel", id}};
  config["publicUrl"] = "https://" + host;
}

}  // namespace

asio::awaitable<void> choose_public_address(const fs::path& home, Json& config, const Json& ingress_choice,
                                            PromptStreams streams) {
  const bool pending = json_member(json_member(config, "ingress"), "pending") == true;
  // A saved address alone does not prove completion, since the Funnel way saves it before its
  // route exists.
  if (!json_str_field(config, "publicUrl").empty() && !pending) co_return;

  std::string way;
  if (pending) {
    // A pending route takes precedence over the command line: with Funnel pending, a given
    // `cloudflare` is ignored until that route is finished.
    way = json_str_field(json_member(config, "ingress"), "type");
  } else if (ingress_choice.is_string()) {
    way = ingress_choice.get<std::string>();
  } else {
    print_to_terminal(streams, "\nGitHub needs a public HTTPS address to send pull request events to Tarv.\n");
    // Named first: g++ 12 cannot keep a braced list alive across a co_await.
    std::vector<PromptChoice> ways = {{"funnel", "Tailscale Funnel. No domain needed."},
                                      {"cloudflare", "Cloudflare Tunnel. Use a domain in your account."},
                                      {"existing", "Use an HTTPS address you already manage."}};
    way = co_await prompt_choice("How should GitHub reach this machine?",
                                 json_str_field(json_member(config, "ingress"), "type"), std::move(ways), streams);
  }
  if (way == "existing") {
    co_await set_up_existing_address(config, streams);
  } else if (way == "funnel") {
    co_await set_up_funnel(home, config, streams);
  } else if (way == "cloudflare") {
    co_await set_up_cloudflare(home, config, streams);
  } else {
    // Text from the command line is not checked earlier, so an unknown way ends here with nothing
    // saved.
    throw Error("Choose funnel, cloudflare, or existing");
  }
  save_config(home, config);
}

asio::awaitable<void> install_tunnel_unit(const Json& config, PromptStreams streams) {
  const Json& ingress = json_member(config, "ingress");
  if (json_member(ingress, "type") != "cloudflare") co_return;
  print_to_terminal(streams, "Cloudflare tunnel startup is required for the browser callback.\n");
  const std::string file = json_str_field(ingress, "file");
  if (file.empty()) throw Error("Cloudflare tunnel configuration file is missing");
  const std::vector<std::string> which = {"cloudflared"};
  // A systemd user service does not share the shell's PATH, so ExecStart gets the full path.
  // Trimming removes the newline that `which` prints, and output not starting with a slash is
  // refused.
  const std::string located(trim_white_space(co_await run_tool_command("which", which, false)));
  if (located.empty() || located.front() != '/') throw Error("Cannot locate cloudflared");

  // The name depends only on the worker id, so a rerun overwrites the same unit instead of adding
  // another.
  const std::string unit = "tarv-tunnel-" + tunnel_suffix(config) + ".service";
  const std::string text = "[Unit]\nDescription=Tarv Cloudflare Tunnel\nAfter=network-online.target\n\n[Service]\n"
                           "ExecStart=" + check_systemd_argument(located) + " tunnel --config " +
                           check_systemd_argument(file) +
                           " run\nRestart=on-failure\nRestartSec=5\nUMask=0077\n\n[Install]\nWantedBy=default.target\n";
  write_file_atomically(home_env_path() / ".config" / "systemd" / "user" / unit, text);
  // systemd must reread its unit files before `enable` can rely on the text just written; `--now`
  // also starts the unit.
  const std::vector<std::string> reload = {"--user", "daemon-reload"};
  co_await run_tool_command("systemctl", reload, false);
  const std::vector<std::string> enable = {"--user", "enable", "--now", unit};
  co_await run_tool_command("systemctl", enable, false);
}

}  // namespace tarv
