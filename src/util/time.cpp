#include "util/time.hpp"

#include <chrono>

#include <date/date.h>

namespace tarv {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string format_rfc3339_ms(std::int64_t epoch_ms) {
  using namespace std::chrono;
  sys_time<milliseconds> t{milliseconds{epoch_ms}};
  return date::format("%FT%TZ", t);
}

std::string now_rfc3339() { return format_rfc3339_ms(now_ms()); }

}  // namespace tarv
