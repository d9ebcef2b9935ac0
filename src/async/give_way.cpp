#include "async/give_way.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarv {

boost::asio::awaitable<void> GiveWay::when_due() {
  if (std::chrono::steady_clock::now() - since_ < slice_) co_return;
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  since_ = std::chrono::steady_clock::now();
}

}  // namespace tarv
