/*
 * Answers HTTP requests one at a time on a background thread. serve() waits on the listening
 * socket and a wake-up pipe, and hands each accepted connection to handle(), which reads, parses
 * and records the request, picks a reply and writes it. Routes and recorded requests are shared
 * with the test's thread under the mutex. The destructor writes to the pipe to end the loop, then
 * joins the thread. As there is one thread, a slow handler or client holds up later connections.
 */
#include "loopback_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>

namespace tarv::test {

namespace {

// Limits each single wait for the socket, not the whole request: every chunk that arrives starts a
// new wait.
constexpr int kIoTimeoutMs = 10000;

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Reads until the predicate is met, the peer closes or the time runs out.
bool read_more(int fd, std::string& buffer) {
  // Makes one wait and one read of up to 8192 bytes, so callers loop until they have enough. False
  // covers a timeout, an error and a closed peer alike.
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, kIoTimeoutMs) <= 0) return false;
  char chunk[8192];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// send() may take part of the data, so the loop goes on from what was accepted. MSG_NOSIGNAL turns
// a vanished client into an error return instead of a SIGPIPE that could end the test process; the
// rest of the reply is then dropped.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, kIoTimeoutMs) <= 0) return;
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string lower(std::string text) {
  // tolower() is undefined for negative values, hence the unsigned char parameter.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// For " 12 " the first and last kept positions are 1 and 2, so two characters are copied. Text of
// blanks alone has no such position and gives "".
std::string trim(const std::string& text) {
  std::size_t b = text.find_first_not_of(" \t");
  std::size_t e = text.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

// The thread starts last, when the socket, port and pipe are ready. The socket listens by then, so
// a client may connect as soon as the constructor returns.
LoopbackHttpServer::LoopbackHttpServer(Handler fallback) : fallback_(std::move(fallback)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname() reads back below.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    // The destructor does not run for a constructor that throws, so the socket is closed by hand
    // before each throw.
    throw std::runtime_error("bind or listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("pipe failed");
  }
  thread_ = std::thread([this] { serve(); });
}

// The order matters: the byte wakes the poll, the join lets a request in progress finish, and the
// descriptors are closed once no thread uses them.
LoopbackHttpServer::~LoopbackHttpServer() {
  char byte = 0;
  (void)::write(wake_pipe_[1], &byte, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

std::string LoopbackHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// A second reply for the same method and path replaces the first.
void LoopbackHttpServer::route(const std::string& method, const std::string& path, CannedReply reply) {
  std::lock_guard lock(mutex_);
  routes_[method + " " + path] = std::move(reply);
}

// Returns a copy, so a test can walk through it while the server records more.
std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void LoopbackHttpServer::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Looked at before the listening socket, so shutdown wins over a connection that is still
    // waiting. The byte is never read; the loop just ends.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }
}

void LoopbackHttpServer::handle(int fd) {
  std::string buffer;
  std::size_t head_end;
  // The head may come in several chunks, so the buffer is searched again after each. A client that
  // stops before the blank line gets no reply and is not recorded.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd, buffer)) return;
  }
  RecordedRequest request;
  std::size_t line_end = buffer.find("\r\n");
  const std::string request_line = buffer.substr(0, line_end);
  std::size_t first_space = request_line.find(' ');
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the six characters
  // "/a?b=1" and the path "/a".
  std::size_t second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return;
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  request.path = request.target.substr(0, request.target.find('?'));
  std::size_t position = line_end + 2;
  // head_end is where the last header line's own line break starts, so the search below always
  // finds one. With no headers, position already lies beyond head_end and the loop is skipped.
  while (position < head_end) {
    std::size_t end = buffer.find("\r\n", position);
    const std::string line = buffer.substr(position, end - position);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      request.headers.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    position = end + 2;
  }
  std::size_t length = 0;
  if (request.has_header("content-length")) length = std::stoul(request.header("content-length"));
  // Reads for the head may have brought part of the body along; the 4 skips the blank line's
  // "\r\n\r\n".
  request.body = buffer.substr(head_end + 4);
  // A body cut short by the peer or a timeout is still recorded and answered with what arrived.
  while (request.body.size() < length) {
    if (!read_more(fd, request.body)) break;
  }

  std::optional<CannedReply> routed;
  {
    // Recorded before the reply is sent, so a client holding its answer can count on finding the
    // request. The route is copied so that the fall-back handler runs without the lock and may
    // call route() or requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto found = routes_.find(request.method + " " + request.path);
    if (found != routes_.end()) routed = found->second;
  }
  const CannedReply reply = routed     ? *routed
                            : fallback_ ? fallback_(request)
                                        : CannedReply{404, "{\"error\":\"Not found\"}"};
  std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
  if (!reply.content_type.empty()) response += "Content-Type: " + reply.content_type + "\r\n";
  for (const auto& [name, value] : reply.headers) response += name + ": " + value + "\r\n";
  response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  // A HEAD reply keeps the Content-Length of the body it leaves out.
  if (request.method != "HEAD") response += reply.body;
  write_all(fd, response);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace tarv::test
