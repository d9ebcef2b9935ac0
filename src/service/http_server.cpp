#include "service/http_server.hpp"

#include <algorithm>
#include <cerrno>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "async/sleep.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/large_json.hpp"

namespace tarv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// After an answer that left a body unread, the rest of the request is read
// and dropped for a short while before the socket closes, so that the peer
// sees the answer rather than a reset.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
// Beast reads at most this much per read of a body.
constexpr std::size_t kBodyReadChunk = 64 * 1024;

bool is_text_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE || ec == asio::error::interrupted ||
         ec == asio::error::would_block || ec == asio::error::try_again;
}

SocketAddress to_socket_address(const tcp::endpoint& endpoint) {
  return SocketAddress{endpoint.address().to_string(), endpoint.port()};
}

class HttpConnection;

}  // namespace

struct HttpServer::Impl {
  Impl(const asio::any_io_executor& executor, HttpServerLimits limits)
      : acceptor(executor),
        limits(limits),
        all_closed(executor, asio::steady_timer::time_point::max()) {}

  tcp::acceptor acceptor;
  HttpServerLimits limits;
  bool shutting_down = false;
  std::list<HttpConnection*> connections;
  asio::steady_timer all_closed;  // cancelled when the last connection ends

  void shutdown();
};

namespace {

class HttpConnection final : public HttpBodyReader {
 public:
  HttpConnection(std::shared_ptr<HttpServer::Impl> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)) {
    registration_ = server_->connections.insert(server_->connections.end(), this);
  }

  ~HttpConnection() override {
    server_->connections.erase(registration_);
    if (server_->connections.empty()) server_->all_closed.cancel();
  }

  static asio::awaitable<void> run(std::shared_ptr<HttpConnection> self,
                                   std::shared_ptr<HttpHandler> handler) {
    try {
      co_await self->serve(*handler);
    } catch (...) {
      // A handler that throws, or a failed write: the connection just ends.
    }
    boost::system::error_code ignored;
    self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    self->stream_.socket().close(ignored);
  }

  // Shutdown reached this connection: a wait for the next request (with no
  // byte of it yet) or for a body ends. Closing the receiving side rather than
  // cancelling reaches a composed read between two of its steps too: its next
  // read finds the end of the stream.
  void on_shutdown() {
    if ((phase_ == Phase::idle && buffer_.size() == 0) || phase_ == Phase::body) {
      boost::system::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_receive, ignored);
    }
  }

  asio::awaitable<HttpBody> read_body(std::size_t limit) override {
    if (body_taken_) throw Error("The request body was already read");
    body_taken_ = true;
    if (server_->shutting_down) co_return HttpBody{HttpBodyStatus::shutting_down, {}};
    auto& parser = *parser_;
    if (!parser.is_done()) {
      auto declared = parser.content_length();
      if (declared && *declared > limit) co_return HttpBody{HttpBodyStatus::too_large, {}};
      parser.body_limit(limit);
      if (expects_continue_) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_after(server_->limits.timeout);
        auto [ec, n] =
            co_await asio::async_write(stream_, asio::buffer(kContinue), use_tuple);
        if (ec) co_return HttpBody{HttpBodyStatus::too_large, {}};
      }
      // Room for the declared body (up to one read's worth), so that it
      // arrives in a few large reads rather than many small ones.
      if (declared) buffer_.reserve(buffer_.size() + std::min<std::uint64_t>(*declared, kBodyReadChunk));
      // The body with the spare room the JSON reader needs, so that a
      // webhook payload is parsed where it lies instead of copied.
      if (declared) parser.get().body().reserve(static_cast<std::size_t>(*declared) + kLargeJsonPadding);
      phase_ = Phase::body;
      stream_.expires_after(server_->limits.timeout);
      auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser, use_tuple);
      phase_ = Phase::handling;
      if (server_->shutting_down) co_return HttpBody{HttpBodyStatus::shutting_down, {}};
      if (ec) co_return HttpBody{HttpBodyStatus::too_large, {}};
    }
    if (server_->shutting_down) co_return HttpBody{HttpBodyStatus::shutting_down, {}};
    co_return HttpBody{HttpBodyStatus::complete, std::move(parser.get().body())};
  }

 private:
  enum class Phase { idle, handling, body, writing };

  asio::awaitable<void> serve(HttpHandler& handler) {
    stream_.socket().set_option(tcp::no_delay(true));
    for (;;) {
      if (server_->shutting_down && buffer_.size() == 0) co_return;
      parser_.emplace();
      // The body limit is set when the handler asks for the body, so that a
      // route that reads none answers whatever length is declared.
      parser_->body_limit(boost::none);
      body_taken_ = false;
      phase_ = Phase::idle;
      stream_.expires_after(server_->limits.timeout);
      auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, *parser_, use_tuple);
      phase_ = Phase::handling;
      if (ec) {
        if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          // Not HTTP: answer once and close.
          HttpResponse bad{400, {{"content-type", "application/json"}}, R"({"error":"Bad request"})"};
          co_await write(bad, 11, false, false);
          co_await linger();
        }
        co_return;
      }
      const auto& message = parser_->get();
      HttpRequestHead head;
      head.method = std::string(message.method_string());
      head.target = std::string(message.target());
      head.path = head.target.substr(0, head.target.find('?'));
      if (head.path.empty()) head.path = "/";
      for (const auto& field : message) {
        head.headers.emplace_back(ascii_lower(field.name_string()), std::string(field.value()));
      }
      expects_continue_ = false;
      if (auto expect = head.text_header("expect")) {
        expects_continue_ = ascii_lower(*expect) == "100-continue";
      }
      const unsigned version = message.version();
      const bool wants_keep_alive = parser_->keep_alive();

      HttpResponse response = co_await handler(head, *this);

      // An answer that leaves the body unread ends the connection: what
      // follows on it is not a request.
      const bool body_pending = !parser_->is_done();
      const bool keep_alive = wants_keep_alive && !body_pending && !server_->shutting_down;
      if (!co_await write(response, version, keep_alive, head.method == "HEAD")) co_return;
      if (!keep_alive) {
        if (body_pending) co_await linger();
        co_return;
      }
    }
  }

  // Sends the answer; false when the write failed.
  asio::awaitable<bool> write(const HttpResponse& response, unsigned version, bool keep_alive,
                              bool head_only) {
    bhttp::response<bhttp::string_body> message;
    message.version(version);
    message.result(response.status);
    for (const auto& [name, value] : response.headers) message.set(name, value);
    message.body() = response.body;
    message.keep_alive(keep_alive);
    message.prepare_payload();
    phase_ = Phase::writing;
    stream_.expires_after(server_->limits.timeout);
    boost::system::error_code ec;
    if (head_only) {
      bhttp::response<bhttp::empty_body> header_only(message.base());
      auto [e, n] = co_await bhttp::async_write(stream_, header_only, use_tuple);
      ec = e;
    } else {
      auto [e, n] = co_await bhttp::async_write(stream_, message, use_tuple);
      ec = e;
    }
    phase_ = Phase::handling;
    co_return !ec;
  }

  // Half-closes and drops what the peer still sends, for a bounded time.
  asio::awaitable<void> linger() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    stream_.expires_after(kLingerTime);
    std::size_t dropped = 0;
    char scratch[16384];
    while (dropped < kLingerBytes) {
      auto [e, n] = co_await stream_.async_read_some(asio::buffer(scratch), use_tuple);
      if (e) break;
      dropped += n;
    }
  }

  std::shared_ptr<HttpServer::Impl> server_;
  std::list<HttpConnection*>::iterator registration_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Phase phase_ = Phase::idle;
  bool body_taken_ = false;
  bool expects_continue_ = false;
};

}  // namespace

void HttpServer::Impl::shutdown() {
  if (shutting_down) return;
  shutting_down = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  for (HttpConnection* connection : connections) connection->on_shutdown();
}

std::optional<std::string> HttpRequestHead::text_header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) {
      if (!is_text_value(value)) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

std::string SocketAddress::to_string() const {
  if (address.find(':') != std::string::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

std::shared_ptr<HttpServer> HttpServer::listen(const asio::any_io_executor& executor,
                                               const std::string& host, std::uint16_t port,
                                               HttpServerLimits limits) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    tcp::resolver resolver(executor);
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (!ec) {
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
  }
  if (endpoints.empty()) throw Error("could not resolve to any address");

  auto impl = std::make_shared<Impl>(executor, limits);
  for (const auto& endpoint : endpoints) {
    tcp::acceptor acceptor(executor);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      impl->acceptor = std::move(acceptor);
      return std::shared_ptr<HttpServer>(new HttpServer(std::move(impl)));
    }
  }
  throw Error(ec.message());
}

SocketAddress HttpServer::local_address() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  if (ec) throw Error(ec.message());
  return to_socket_address(endpoint);
}

asio::awaitable<void> HttpServer::serve(HttpHandler handler) {
  auto impl = impl_;
  auto shared_handler = std::make_shared<HttpHandler>(std::move(handler));
  auto executor = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  {
    boost::system::error_code ignored;
    impl->acceptor.non_blocking(true, ignored);
  }
  while (!impl->shutting_down) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(use_tuple);
    if (impl->shutting_down) break;
    if (ec) {
      if (is_transient_accept_error(ec)) {
        // Out of descriptors or memory: try again shortly instead of spinning.
        co_await quiet_sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      failure = std::make_exception_ptr(Error(ec.message()));
      impl->shutdown();
      break;
    }
    auto serve_connection = [&](tcp::socket accepted) {
      auto connection = std::make_shared<HttpConnection>(impl, std::move(accepted));
      asio::co_spawn(executor, HttpConnection::run(std::move(connection), shared_handler), asio::detached);
    };
    serve_connection(std::move(socket));
    // Every other connection already waiting is taken in the same turn, so
    // that a burst is not taken one connection per turn of a busy thread.
    // The listener does not block (set above); a failure here is left to the
    // next asynchronous accept to report.
    for (;;) {
      tcp::socket waiting(executor);
      boost::system::error_code more;
      impl->acceptor.accept(waiting, more);
      if (more) break;
      serve_connection(std::move(waiting));
    }
  }
  while (!impl->connections.empty()) {
    co_await impl->all_closed.async_wait(use_tuple);
  }
  if (failure) std::rethrow_exception(failure);
}

void HttpServer::shutdown() { impl_->shutdown(); }

}  // namespace tarv
