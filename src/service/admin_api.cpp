#include "service/admin_api.hpp"

#include "util/error.hpp"

namespace tarv {

boost::asio::awaitable<Json> handle_admin_action(std::shared_ptr<ServiceState>, std::string,
                                                 Json) {
  // No action is served yet.
  throw Error("Unknown administrative action");
  co_return Json();
}

}  // namespace tarv
