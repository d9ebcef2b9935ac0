/*
 * Sends one HTTP/1.1 request over a new connection and returns the answer, following redirects
 * when a policy allows them. send checks the request, fixes one deadline and calls hop for each
 * address. hop resolves, connects and, for https, performs the TLS handshake, then hands a
 * ByteStream to exchange. exchange writes the request and calls read_until twice: first for the
 * header, which decides what happens to the body, then for the body itself. Every step measures
 * against the same deadline.
 */
#include "http/http_client.hpp"

#include <array>
#include <mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "util/ascii.hpp"
#include "util/error.hpp"

namespace tarv::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Makes the asynchronous calls return their error code instead of throwing, so that each step can
// word its own failure.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// The length 3 is needed: without it the set would end before the NUL. A CR or LF would end the
// header line and start another one.
bool is_header_value(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Transport failures name the address without its query (which may carry
// anything) and never a header value.
[[noreturn]] void fail_request(const Url& url, std::string_view what, const error_code& ec, Clock::time_point deadline,
                       std::chrono::milliseconds timeout) {
  // An operation aborted before the deadline was cancelled from outside; one aborted at or after
  // it is reported as a timeout below.
  if (ec == asio::error::operation_aborted && Clock::now() < deadline) {
    // Cancelled by the caller: pass the cancellation on as such.
    throw boost::system::system_error(ec);
  }
  if (ec == beast::error::timeout || Clock::now() >= deadline) {
    throw Error(fmt::format("The request to {} timed out after {} ms", url.display(), timeout.count()));
  }
  // The system error travels along as the cause, since the message does not carry its text.
  throw Error(fmt::format("{} {}", what, url.display()),
              std::make_exception_ptr(boost::system::system_error(ec)));
}

// The connection as the exchange sees it: plain TCP or TLS over it. One
// exchange for both keeps Beast's templates instantiated once.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<std::tuple<error_code, std::size_t>> write(asio::const_buffer buffer) = 0;
};

// Borrows the connection, which must outlive it. read_some may return fewer bytes than the buffer
// holds, while write finishes the whole buffer or fails.
class PlainStream final : public ByteStream {
 public:
  explicit PlainStream(beast::tcp_stream& tcp) : tcp_(tcp) {}
  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) override {
    co_return co_await tcp_.async_read_some(buffer, kUseTuple);
  }
  asio::awaitable<std::tuple<error_code, std::size_t>> write(asio::const_buffer buffer) override {
    co_return co_await asio::async_write(tcp_, buffer, kUseTuple);
  }

 private:
  beast::tcp_stream& tcp_;
};

// Runs TLS over a borrowed connection, so the deadline set on the tcp_stream covers these reads
// and writes too. stream() is there for the handshake, which hop must finish before exchange uses
// the object.
class TlsStream final : public ByteStream {
 public:
  TlsStream(beast::tcp_stream& tcp, asio::ssl::context& context) : stream_(tcp, context) {}
  asio::ssl::stream<beast::tcp_stream&>& stream() { return stream_; }
  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) override {
    co_return co_await stream_.async_read_some(buffer, kUseTuple);
  }
  asio::awaitable<std::tuple<error_code, std::size_t>> write(asio::const_buffer buffer) override {
    co_return co_await asio::async_write(stream_, buffer, kUseTuple);
  }

 private:
  asio::ssl::stream<beast::tcp_stream&> stream_;
};

// A string body, or the caller's sink: one body type keeps one parser
// instantiation. A failure of the sink is kept to be rethrown as it is.
struct SinkableBody {
  struct value_type {
    std::string text;
    // Null collects the body in text. exchange sets it after the header is parsed and before any
    // body byte is.
    BodySink* sink = nullptr;
    std::exception_ptr sink_failure;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      // The parser's body limit has already refused a longer announcement.
      if (length && body_.sink == nullptr) body_.text.reserve(beast::detail::clamp(*length));
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      std::size_t used = 0;
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        const std::string_view bytes(static_cast<const char*>(piece.data()), piece.size());
        if (body_.sink == nullptr) {
          body_.text.append(bytes);
        } else {
          try {
            body_.sink->write(bytes);
          } catch (...) {
            // The exception is stored and the parser stopped with an error code. read_until turns
            // that code into an Error, and exchange then finds sink_failure and rethrows the
            // original.
            body_.sink_failure = std::current_exception();
            ec = asio::error::operation_aborted;
            return used;
          }
        }
        used += bytes.size();
      }
      return used;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Writes the method, target and headers as they are given, so send must have checked the method
// and headers before. "Connection: close" fits the use of one connection per hop and makes the
// server end it after the answer.
std::string serialize(const Url& url, const Request& request) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", request.method, url.target, url.authority());
  for (const auto& [name, value] : request.headers) out += fmt::format("{}: {}\r\n", name, value);
  if (request.body) {
    out += fmt::format("Content-Length: {}\r\n", request.body->size());
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    // States explicitly that no body follows; a server may otherwise refuse such a request for
    // lacking a length.
    out += "Content-Length: 0\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (request.body) out += *request.body;
  return out;
}

}  // namespace

// Gives the first match when a name is repeated. The view points into the given headers and lasts
// no longer than they do.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

struct Client::Impl {
  explicit Impl(ClientOptions opts) : options(std::move(opts)), tls(asio::ssl::context::tls_client) {
    // Without this the handshake would accept a certificate that no trusted authority has signed.
    tls.set_verify_mode(asio::ssl::verify_peer);
    if (SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) != 1) {
      throw Error("Cannot require TLS 1.2");
    }
  }

  // The state shared by the two read_until calls on one answer. Bytes that arrive behind the
  // header stay in pending and are the start of the body for the second call.
  struct Reader {
    ByteStream& stream;
    bhttp::response_parser<SinkableBody> parser;
    std::string pending;  // received, not yet parsed
    bool eof;
  };

  asio::awaitable<Response> exchange(ByteStream& stream, const Url& url, const Request& request,
                                     Clock::time_point deadline) const;
  asio::awaitable<void> read_until(Reader& reader, bool whole, const Url& url, Clock::time_point deadline) const;
  asio::awaitable<Response> hop(const Url& url, const Request& request, Clock::time_point deadline) const;

  // The context with the system's trust store. Loading the store is the
  // costly part of a client, so plain-http clients (the local service) skip it.
  asio::ssl::context& trusted_tls() const {
    // Concurrent first requests wait for a single load. If loading throws, the flag stays unset
    // and the next https request tries again.
    std::call_once(trust_loaded, [this] {
      with_context("TLS client initialization", [this] { tls.set_default_verify_paths(); });
    });
    return tls;
  }

  ClientOptions options;
  mutable asio::ssl::context tls;  // streams take it by non-const reference
  mutable std::once_flag trust_loaded;
};

asio::awaitable<Response> Client::Impl::exchange(ByteStream& stream, const Url& url, const Request& request,
                                                 Clock::time_point deadline) const {
  // Must live until the write completes, because the buffer passed to it is only a view.
  const std::string bytes = serialize(url, request);
  auto [write_ec, written] = co_await stream.write(asio::buffer(bytes));
  (void)written;
  if (write_ec) fail_request(url, "Could not send the request to", write_ec, deadline, options.timeout);

  Reader reader{stream, {}, {}, false};
  reader.parser.header_limit(64 * 1024);
  if (request.body_sink != nullptr) {
    // Lifts the parser's default limit, which would otherwise cut off a large download.
    reader.parser.body_limit(boost::none);  // the sink's own limit applies
  } else {
    reader.parser.body_limit(options.max_body_bytes);
  }
  // An answer to HEAD may announce a length but carries no body. Without skip the parser would
  // wait for bytes that do not come.
  if (request.method == "HEAD") reader.parser.skip(true);
  // The parser is not eager yet, so it stops at the end of the header and no body byte is stored
  // before the sink is chosen.
  co_await read_until(reader, false, url, deadline);

  Response response;
  response.status = reader.parser.get().result_int();
  response.url = url.text;
  for (const auto& field : reader.parser.get()) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  const bool success = response.status >= 200 && response.status < 300;
  // Redirects and error answers do not reach the sink. It gets the status, headers and announced
  // length through head first, then the bytes.
  if (success && request.body_sink != nullptr) {
    const auto announced = reader.parser.content_length();
    request.body_sink->head(response, announced ? std::optional<std::uint64_t>(*announced) : std::nullopt);
    // Decides the unread answers: any non-success when a sink was given, or when the caller did
    // not ask for error bodies. The response then has an empty body, and the connection is dropped
    // with the rest unread.
    reader.parser.get().body().sink = request.body_sink;
  } else if (!success && (request.body_sink != nullptr || !request.read_error_body)) {
    co_return response;
  }
  reader.parser.eager(true);
  try {
    co_await read_until(reader, true, url, deadline);
  } catch (const Error& e) {
    // The sink's own exception goes first, since the Error caught here is merely its echo. Other
    // failures become AnswerReadError, which tells the caller that a status had already arrived. A
    // cancellation is a system_error, not an Error, and passes by this handler.
    if (const auto failure = reader.parser.get().body().sink_failure) std::rethrow_exception(failure);
    if (dynamic_cast<const AnswerReadError*>(&e) != nullptr) throw;
    throw AnswerReadError(e.message(), e.cause());
  }
  response.body = std::move(reader.parser.get().body().text);
  co_return response;
}

// Feeds the parser until the header, or with whole the complete message, is done. Each round
// parses what is pending before it reads more, as the needed bytes may already be there.
asio::awaitable<void> Client::Impl::read_until(Reader& reader, bool whole, const Url& url,
                                               Clock::time_point deadline) const {
  auto throw_invalid = [&](const error_code& ec) {
    if (ec == bhttp::error::body_limit) {
      throw BodyLimitError(
          fmt::format("The answer of {} is larger than {} bytes", url.display(), options.max_body_bytes));
    }
    throw Error(fmt::format("Invalid HTTP answer from {}", url.display()),
                std::make_exception_ptr(boost::system::system_error(ec)));
  };
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    if (whole ? reader.parser.is_done() : reader.parser.is_header_done()) co_return;
    error_code ec;
    if (!reader.pending.empty()) {
      const std::size_t used = reader.parser.put(asio::buffer(reader.pending), ec);
      reader.pending.erase(0, used);
      // need_more is no failure: the unused tail stays in pending and is parsed again together
      // with the next bytes.
      if (ec && ec != bhttp::error::need_more) throw_invalid(ec);
      // Progress was made, so the loop checks for completion before it waits on the network. With
      // nothing used, it has to read on.
      if (!ec && used > 0) continue;
    }
    if (reader.eof) {
      // The server closed: the answer must be complete now (a body delimited
      // by the end of the connection ends here).
      reader.parser.put_eof(ec);
      if (ec) throw_invalid(ec);
      if (!(whole ? reader.parser.is_done() : reader.parser.is_header_done())) {
        throw_invalid(bhttp::error::partial_message);
      }
      co_return;
    }
    auto [read_ec, count] = co_await reader.stream.read_some(asio::buffer(chunk));
    // Both ways of closing just set eof; the parser then judges whether the message is complete. A
    // body shorter than its Content-Length fails there.
    if (read_ec == asio::error::eof || read_ec == asio::ssl::error::stream_truncated) {
      reader.eof = true;
    } else if (read_ec) {
      fail_request(url, "Could not read the answer of", read_ec, deadline, options.timeout);
    }
    reader.pending.append(chunk.data(), count);
  }
}

// Makes one connection, sends the request once and returns the answer, redirect or not. The
// connection closes when this frame ends.
asio::awaitable<Response> Client::Impl::hop(const Url& url, const Request& request, Clock::time_point deadline) const {
  auto executor = co_await asio::this_coro::executor;

  // The resolver cannot be given a deadline itself: a timer cancels it. Both
  // live in shared state, since the timer's handler may run after this frame.
  struct Resolution {
    explicit Resolution(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}
    asio::ip::tcp::resolver resolver;
    asio::steady_timer timer;
    bool expired = false;
  };
  auto resolution = std::make_shared<Resolution>(executor);
  resolution->timer.expires_at(deadline);
  resolution->timer.async_wait([resolution](const error_code& ec) {
    // Cancelling the timer also runs this handler, but with an error code, so expired is set by a
    // real expiry alone.
    if (!ec) {
      resolution->expired = true;
      resolution->resolver.cancel();
    }
  });
  auto [resolve_ec, endpoints] =
      co_await resolution->resolver.async_resolve(url.host, std::to_string(url.port), kUseTuple);
  resolution->timer.cancel();
  // Tested before resolve_ec, because an expiry cancels the lookup and would otherwise show up as
  // an aborted one.
  if (resolution->expired) fail_request(url, "", beast::error::timeout, deadline, options.timeout);
  if (resolve_ec) fail_request(url, "Could not resolve the host of", resolve_ec, deadline, options.timeout);

  beast::tcp_stream tcp(executor);
  // An absolute time, so the connection gets what the lookup has left and not a fresh timeout.
  tcp.expires_at(deadline);
  auto [connect_ec, endpoint] = co_await tcp.async_connect(endpoints, kUseTuple);
  (void)endpoint;
  if (connect_ec) fail_request(url, "Could not connect to", connect_ec, deadline, options.timeout);

  if (url.scheme == "http") {
    PlainStream plain(tcp);
    co_return co_await exchange(plain, url, request, deadline);
  }
  TlsStream secure(tcp, trusted_tls());
  SSL* ssl = secure.stream().native_handle();
  // Must be set before the handshake. Peer verification alone accepts a valid certificate for any
  // host; these calls tie it to the one requested. An address is matched against the certificate's
  // IP entries. A name is also sent as SNI, so that a server with several certificates can pick
  // the right one.
  if (url.ip_literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1) {
      throw Error(fmt::format("Cannot verify the address of {}", url.display()));
    }
  } else if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1 || SSL_set1_host(ssl, url.host.c_str()) != 1) {
    throw Error(fmt::format("Cannot verify the host name of {}", url.display()));
  }
  tcp.expires_at(deadline);
  auto [handshake_ec] = co_await secure.stream().async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (handshake_ec) fail_request(url, "TLS handshake failed with", handshake_ec, deadline, options.timeout);
  co_return co_await exchange(secure, url, request, deadline);
}

Client::Client(ClientOptions options) {
  try {
    impl_ = std::make_unique<Impl>(std::move(options));
  } catch (...) {
    rethrow_with_context("TLS client initialization");
  }
}

// Defined here because the unique_ptr needs the complete Impl to destroy it.
Client::~Client() = default;

// Checks the request before any connection is made, then loops over hops. Whatever prevents
// following a redirect returns the redirect answer itself, not an error.
asio::awaitable<Response> Client::send(Request request) const {
  if (!is_token(request.method)) throw Error("Invalid HTTP method");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) throw Error("Invalid HTTP header");
  }
  Url url = parse_url(request.url);
  if (url.scheme != "http" && url.scheme != "https") {
    throw Error(fmt::format("Unsupported URL scheme: {}", url.scheme));
  }
  // One allowance for the whole chain: with a timeout of 10 s and a first hop of 7 s, the next hop
  // has 3 s left.
  const auto deadline = Clock::now() + impl_->options.timeout;
  std::vector<Url> chain;
  for (;;) {
    // Holds the addresses requested so far, the current one included, so the policy can limit the
    // count or spot a loop.
    chain.push_back(url);
    Response response = co_await impl_->hop(url, request, deadline);
    if (!is_redirect(response.status) || !impl_->options.redirect_policy) co_return response;
    const auto location = find_header(response.headers, "location");
    if (!location) co_return response;
    Url target;
    try {
      target = resolve_url(url, *location);
    } catch (const Error&) {
      co_return response;  // an unusable Location hands the redirect back
    }
    if ((target.scheme != "http" && target.scheme != "https") || !impl_->options.redirect_policy(target, chain)) {
      co_return response;
    }
    // A POST answered with 302 goes on as GET without its body, while a PUT answered with 302
    // stays a PUT. 303 turns every method but HEAD into GET; 307 and 308 keep method and body.
    if ((response.status == 303 && request.method != "HEAD") ||
        ((response.status == 301 || response.status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.reset();
      // Content-Length needs no removal, as serialize derives it from the body.
      std::erase_if(request.headers, [](const auto& h) { return iequals(h.first, "content-type"); });
    }
    // Compared with the previous address, not the first. Headers removed here stay removed, even
    // if a later redirect returns to the first origin.
    if (!same_origin(target, url)) {
      // Credentials stay with the origin they were meant for.
      std::erase_if(request.headers, [](const auto& h) {
        return iequals(h.first, "authorization") || iequals(h.first, "cookie");
      });
    }
    url = std::move(target);
  }
}

}  // namespace tarv::http
