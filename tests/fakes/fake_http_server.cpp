/*
 * Runs a small HTTP/1.1 server on a loopback port, over plain TCP or TLS, that passes each parsed
 * request to a caller-supplied handler and writes back what it returns. The accept loop spawns one
 * session coroutine per connection; the session wraps its socket or TLS stream in a Connection,
 * and the serve loop then parses, calls the handler, waits out any delay and writes the serialized
 * answer. Accepting, sessions and handler calls share one thread, so a handler that blocks holds
 * up every connection, while delays are timers and do not.
 */
#include "fake_http_server.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "util/ascii.hpp"

namespace tarv::test {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
// Makes each awaited operation return its error code as a value instead of throwing, so a dropped
// connection ends a coroutine through an ordinary check.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Matches without regard to case, because the serve loop stores header names lower-cased. The
// first of several equal names wins, and an absent header gives the same empty string as an empty
// one.
std::string FakeRequest::header(std::string_view name) const {
  const std::string key = ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return {};
}

bool FakeRequest::has_header(std::string_view name) const {
  const std::string key = ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return true;
  }
  return false;
}

// Walks the pairs from the left and returns the first match as sent, without percent-decoding. For
// "state=open&page=2" and "page", the first pair ends at 10, 11 characters are dropped, and
// "page=2" yields "2". A bare name without "=" yields an empty string, which differs from the
// nullopt of an absent one.
std::optional<std::string> FakeRequest::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

FakeResponse FakeResponse::json(unsigned status, const Json& body) {
  FakeResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  response.body = compact_json(body);
  return response;
}

// The connection as a session sees it: plain TCP or TLS over it, so that the
// session is compiled once.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer b) = 0;
  virtual asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write(asio::const_buffer b) = 0;
};

template <class Stream>
class StreamConnection final : public Connection {
 public:
  // Keeps only a reference, so the stream must outlive this object; the session holds both in its
  // coroutine frame.
  explicit StreamConnection(Stream& stream) : stream_(stream) {}
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer b) override {
    co_return co_await stream_.async_read_some(b, kTuple);
  }
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write(asio::const_buffer b) override {
    // Completes only when the whole buffer is written or an error occurs, unlike read_some, which
    // returns whatever has arrived.
    co_return co_await asio::async_write(stream_, b, kTuple);
  }

 private:
  Stream& stream_;
};

std::string serialize(const FakeResponse& answer, bool keep_alive, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                    std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(answer.status))) + "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  // These statuses carry no body in HTTP, so neither a body nor a computed Content-Length is sent
  // for them.
  const bool bodiless = answer.status == 204 || answer.status == 304 || answer.status < 200;
  // An answer that names its own framing is sent as given (bad framing included).
  const bool framed = std::any_of(answer.headers.begin(), answer.headers.end(), [](const auto& header) {
    const std::string name = ascii_lower(header.first);
    return name == "content-length" || name == "transfer-encoding";
  });
  if (!bodiless && !framed) out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  // A HEAD answer still states the length of the body it leaves out.
  if (!bodiless && !head) out += answer.body;
  return out;
}

struct FakeHttpServer::Impl {
  // Declared before the io_context: coroutine frames still pending when the
  // server stops are destroyed with it and may refer to these.
  std::optional<asio::ssl::context> tls;
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(Connection& connection);
  asio::awaitable<void> session(tcp::socket socket);
};

asio::awaitable<void> FakeHttpServer::Impl::serve(Connection& connection) {
  // Outlives the single request: bytes read past its end stay here and start the next one on the
  // same connection.
  std::string pending;
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    // Raises Beast's default limit of 1 MiB for request bodies to 64 MiB; a larger body is a parse
    // error and closes the connection unanswered.
    parser.body_limit(64 * 1024 * 1024);
    // Without eager parsing, put would stop after the header and leave the body for a further
    // call.
    parser.eager(true);
    bool eof = false;
    while (!parser.is_done()) {
      boost::system::error_code ec;
      if (!pending.empty()) {
        const std::size_t used = parser.put(asio::buffer(pending), ec);
        pending.erase(0, used);
        // need_more only means that the input is incomplete: the unused bytes stay in pending and
        // are offered again together with the next read.
        if (ec && ec != bhttp::error::need_more) co_return;
        if (!ec && used > 0) continue;
      }
      if (eof) co_return;
      auto [read_ec, count] = co_await connection.read_some(asio::buffer(chunk));
      // Does not return at once, so that bytes already pending get one more pass through the
      // parser before the check above ends the session.
      if (read_ec) eof = true;
      pending.append(chunk.data(), count);
    }
    auto& message = parser.get();
    FakeRequest request;
    request.received = std::chrono::steady_clock::now();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const auto mark = request.target.find('?');
    request.path = request.target.substr(0, mark);
    if (mark != std::string::npos) request.query = request.target.substr(mark + 1);
    for (const auto& field : message) {
      request.headers.emplace_back(ascii_lower(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());

    FakeResponse answer;
    try {
      answer = handler(request);
    } catch (const std::exception& e) {
      answer = FakeResponse::json(500, Json{{"message", e.what()}});
    }
    if (answer.delay.count() > 0) {
      asio::steady_timer timer(io, answer.delay);
      co_await timer.async_wait(kTuple);
    }
    const bool keep_alive = message.keep_alive();
    const std::string bytes = serialize(answer, keep_alive, request.method == "HEAD");
    auto [write_ec, written] = co_await connection.write(asio::buffer(bytes));
    (void)written;
    // Keeps the connection open and silent after the answer, then closes it even if keep-alive was
    // agreed; no further request is read from it.
    if (!write_ec && answer.hold.count() > 0) {
      asio::steady_timer timer(io, answer.hold);
      co_await timer.async_wait(kTuple);
      co_return;
    }
    if (write_ec || !keep_alive) co_return;
  }
}

asio::awaitable<void> FakeHttpServer::Impl::session(tcp::socket socket) {
  if (!tls) {
    StreamConnection<tcp::socket> connection(socket);
    co_await serve(connection);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (handshake_ec) co_return;
  StreamConnection<asio::ssl::stream<tcp::socket>> connection(stream);
  co_await serve(connection);
}

asio::awaitable<void> FakeHttpServer::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    // An accept error ends the loop for good, while sessions already spawned carry on.
    if (ec) co_return;
    asio::co_spawn(io, session(std::move(socket)), asio::detached);
  }
}

FakeHttpServer::FakeHttpServer(Handler handler, std::optional<TlsIdentity> identity) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (identity) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(identity->cert_pem));
    impl_->tls->use_private_key(asio::buffer(identity->key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, so several servers can run side by side; port()
  // reads the choice back from the acceptor.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  // Listening starts before the constructor returns, so a client may connect at once, even if the
  // thread has not yet begun to accept.
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Makes run() return without finishing pending sessions. The join must follow before the members
  // go, since the thread may still be inside the handler.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeHttpServer::url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

}  // namespace tarv::test
