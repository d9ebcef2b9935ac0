/*
 * Builds requests as text and speaks HTTP/1.1 over one blocking loopback socket. Received bytes
 * collect in pending_, from which read_response cuts one response and leaves the rest, so several
 * can be read in turn from the same connection. Socket failures and timeouts become exceptions,
 * except in wait_closed, which turns them into its result.
 */
#include "fakes/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "util/ascii.hpp"

namespace tarv::test {

std::string format_request(std::string_view method, std::string_view target,
                           const HeaderList& headers, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  out.append(body);
  return out;
}

RawHttpConnection::RawHttpConnection(std::uint16_t port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  timeval tv{};
  // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A limit of
  // zero would make the socket wait without end.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here. errno
    // is saved first because close may change it.
    int err = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(err));
  }
}

RawHttpConnection::~RawHttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawHttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error and so an exception; otherwise SIGPIPE could end
    // the test process. A partial send is continued by the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

RawResponse RawHttpConnection::read_response(bool head_request) {
  // Adds at least one byte to pending_ or throws, so the loops that wait for more data cannot
  // spin.
  auto fill = [&] {
    char buf[16384];
    ssize_t n;
    do {
      n = ::recv(fd_, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) throw std::runtime_error("connection closed before a full response");
    if (n < 0) throw std::runtime_error(std::string("recv failed: ") + std::strerror(errno));
    pending_.append(buf, static_cast<std::size_t>(n));
  };
  std::size_t head_end;
  while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) fill();
  RawResponse response;
  std::string head = pending_.substr(0, head_end);
  pending_.erase(0, head_end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK" gives 200: the three characters after the first space.
  response.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header keeps only its last value.
    response.headers[ascii_lower(line.substr(0, colon))] = value;
    pos = end + 2;
  }
  std::size_t length = 0;
  // Must come before Content-Length is looked at: a HEAD answer may announce the length of a body
  // that is never sent, and waiting for it would end in a timeout.
  if (head_request) return response;
  if (auto it = response.headers.find("content-length"); it != response.headers.end()) {
    length = std::stoul(it->second);
  }
  while (pending_.size() < length) fill();
  response.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return response;
}

bool RawHttpConnection::wait_closed() {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A reset counts as closed, while a timeout or another error gives false.
      return errno == ECONNRESET;
    }
  }
}

RawResponse http_exchange(std::uint16_t port, std::string_view method, std::string_view target,
                          const HeaderList& headers, std::string_view body) {
  RawHttpConnection connection(port);
  connection.send(format_request(method, target, headers, body));
  return connection.read_response();
}

}  // namespace tarv::test
