#include "service/worker_api.hpp"

#include "util/error.hpp"

namespace tarv {

boost::asio::awaitable<Json> handle_worker_action(std::shared_ptr<ServiceState>, Json, std::string,
                                                  Json) {
  // No action is served yet.
  throw Error("Unknown worker action");
  co_return Json();
}

}  // namespace tarv
