// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, for stand-ins of
// outside servers. It runs on its own thread with its own io_context, so tests
// may block while it answers; the handler runs on that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_keys.hpp"
#include "util/json.hpp"

namespace tarv::test {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // before the first "?"
  std::string query;   // after it, or empty
  FakeHeaders headers; // names lower-cased
  std::string body;
  std::chrono::steady_clock::time_point received;

  // The first value of a header (name in any case), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // A query parameter's raw value, or none.
  std::optional<std::string> query_param(std::string_view name) const;
};

struct FakeResponse {
  unsigned status = 200;
  FakeHeaders headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  // With a delay: send this many bytes of the answer (head and body) first,
  // then wait, as a slow download does.
  std::optional<std::size_t> pause_after{};

  static FakeResponse json(unsigned status, const Json& body);
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  // Serves https with the identity when one is given.
  explicit FakeHttpServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" (https with TLS).
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarv::test
