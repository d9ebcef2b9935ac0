/*
 * Reads and writes a borrowed descriptor from coroutines along one of two paths.
 * open_raw_fd_stream makes it non-blocking, probes it with epoll and either registers it with the
 * executor's reactor or, on EPERM, leaves registration empty. read_some and write_some choose by
 * that field: Asio's own wait, or plain system calls retried on a timer. State undoes the setup
 * when it is destroyed.
 */
#include "process/raw_fd_stream.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/sleep.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace asio = boost::asio;

namespace tarv {

constexpr std::chrono::milliseconds kRetryDelay{20};

struct RawFdStream::State {
  int fd = -1;
  int saved_flags = 0;
  std::optional<asio::posix::stream_descriptor> registration;

  ~State() {
    ::fcntl(fd, F_SETFL, saved_flags);  // a failure leaves nothing better to do
    // release() gives up the descriptor without closing it; the stream_descriptor's own destructor
    // would close it.
    if (registration) registration->release();
  }
};

namespace {

// Whether epoll watches this descriptor: 0, or the errno of its refusal.
int epoll_refusal(int fd) {
  // A throwaway set, closed on return, so the trial leaves no entry behind.
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return errno;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  return ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0 ? 0 : errno;
}

// One unregistered attempt after another, 20 ms apart while it would block.
template <class Attempt>
asio::awaitable<std::size_t> retry_until_ready(Attempt attempt) {
  for (;;) {
    ssize_t n = attempt();
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw OsError(errno);
    co_await sleep_for(kRetryDelay);
  }
}

}  // namespace

RawFdStream::RawFdStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
RawFdStream::RawFdStream(RawFdStream&&) noexcept = default;
// Defaulted here because unique_ptr needs the complete State to delete it.
RawFdStream::~RawFdStream() = default;

int RawFdStream::descriptor() const { return state_->fd; }
bool RawFdStream::registered() const { return state_->registration.has_value(); }

asio::awaitable<std::size_t> RawFdStream::read_some(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return 0;
  State& state = *state_;
  if (!state.registration) {
    // The references hold because this frame, with buffer in it, stays suspended until the awaited
    // retry ends.
    auto attempt = [&] { return ::read(state.fd, buffer.data(), buffer.size()); };
    co_return co_await retry_until_ready(attempt);
  }
  boost::system::error_code ec;
  std::size_t n = co_await state.registration->async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  // Asio reports end of input as an error; 0 matches what ::read returns on the other path.
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw OsError(ec.value());
  co_return n;
}

asio::awaitable<std::size_t> RawFdStream::write_some(asio::const_buffer buffer) {
  if (buffer.size() == 0) co_return 0;
  State& state = *state_;
  if (!state.registration) {
    auto attempt = [&] { return ::write(state.fd, buffer.data(), buffer.size()); };
    co_return co_await retry_until_ready(attempt);
  }
  boost::system::error_code ec;
  std::size_t n = co_await state.registration->async_write_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw OsError(ec.value());
  co_return n;
}

RawFdStream open_raw_fd_stream(const asio::any_io_executor& executor, int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) throw_last_os_error();
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw_last_os_error();
  auto state = std::make_unique<RawFdStream::State>();
  state->fd = fd;
  state->saved_flags = flags;  // from here on the state puts the flags back
  int refusal = epoll_refusal(fd);
  if (refusal == 0) {
    boost::system::error_code ec;
    state->registration.emplace(executor);
    state->registration->assign(fd, ec);
    if (ec) {
      // Dropped before the throw, as it never took the descriptor: ~State then only restores the
      // flags.
      state->registration.reset();
      throw OsError(ec.value());
    }
  } else if (refusal != EPERM) {
    // EPERM falls through with registration empty, which selects the timed retries.
    throw OsError(refusal);
  }
  return RawFdStream(std::move(state));
}

}  // namespace tarv
