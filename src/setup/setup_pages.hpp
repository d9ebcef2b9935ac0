// The temporary web server of GitHub App registration: the page that posts
// the App manifest to GitHub, the callback that converts GitHub's one-time
// code into the App's credentials and saves them, and the pages around them.
#pragma once

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/notify.hpp"
#include "http/http_client.hpp"
#include "service/http_server.hpp"
#include "util/json.hpp"

namespace tarv {

// Shared by every request of one registration run. The server runs on one
// thread, so the configuration copy and the outcome need no lock of their own.
struct SetupServerState {
  std::filesystem::path home;
  std::string state_token;        // must come back in the callback's `state`
  std::string page_path;          // "/setup/" and the page token
  std::string registration_url;   // GitHub's registration page with the state
  Json manifest;
  Json config;                    // the configuration copy the callback saves
  std::shared_ptr<http::Client> client;
  std::string conversion_base;    // the API origin and "/app-manifests/"
  std::string web_origin;
  std::atomic<bool> used{false};  // set by the first callback that passes the checks

  // The outcome of the first callback that got past the checks: null for
  // success. Waiters learn of it through `reported`.
  std::optional<std::exception_ptr> outcome;
  Notify reported;
};

std::string escape_html(std::string_view text);
std::string render_setup_page(std::string_view title, std::string_view step, std::string_view body);
HttpResponse setup_page_response(unsigned status, std::string body, std::string content_type);

// Answers every request of the setup server; never fails.
boost::asio::awaitable<HttpResponse> handle_setup_page(SetupServerState& state, const HttpRequestHead& request);

}  // namespace tarv
