/*
 * Runs blocking jobs on eight shared threads and completes a waiter after each to resume the
 * suspended coroutine; the posted handler shares ownership of the job, so a cancelled await cannot
 * destroy it while it runs.
 */
#include "async/blocking_pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/waiter.hpp"

namespace asio = boost::asio;

namespace tarv {

using async_detail::Waiter;
using async_detail::WaitHandler;

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(8);
  return *pool;
}

asio::awaitable<void> run_blocking_job(std::shared_ptr<BlockingJob> job) {
  auto start = [job](WaitHandler handler, const asio::any_io_executor& executor) {
    auto waiter = Waiter::start(std::move(handler), executor);
    asio::post(blocking_pool(), [job, waiter] {
      job->run();
      waiter->complete({});
    });
  };
  co_await async_detail::wait_for(start);
}

}  // namespace tarv
