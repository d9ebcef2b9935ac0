// A blocking HTTP/1.1 client over loopback that sends exactly the bytes it is
// given: it stands in for GitHub's webhook deliveries and the service's other
// callers, including misbehaving ones (partial bodies, bad framing).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarv::test {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The bytes of one request with a Content-Length (Host is added).
std::string format_request(std::string_view method, std::string_view target,
                           const HeaderList& headers, std::string_view body);

class RawHttpConnection {
 public:
  // Connects to 127.0.0.1:port; every read and write waits at most timeout.
  explicit RawHttpConnection(std::uint16_t port,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~RawHttpConnection();
  RawHttpConnection(const RawHttpConnection&) = delete;
  RawHttpConnection& operator=(const RawHttpConnection&) = delete;

  void send(std::string_view bytes);
  // Reads one response framed by Content-Length (an interim 100 too). Throws
  // on timeout or close.
  // A HEAD request's answer has no body.
  RawResponse read_response(bool head_request = false);
  // True when the peer closes the connection (end of stream or reset) within
  // the timeout, any bytes before that dropped.
  bool wait_closed();

 private:
  int fd_ = -1;
  std::string pending_;
};

// One request on a fresh connection.
RawResponse http_exchange(std::uint16_t port, std::string_view method, std::string_view target,
                          const HeaderList& headers = {}, std::string_view body = {});

}  // namespace tarv::test
