// Helpers of the fuzz targets: invariant checks that stop the run, a reader
// that splits one input into the pieces a target needs, a private scratch
// directory, and a way to run a coroutine to its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tarv::fuzz {

// Prints what broke and aborts, so that both libFuzzer and the replay stop
// on it with the input saved or named.
[[noreturn]] void invariant_broken(const char* condition, const char* file, int line, std::string_view detail);

#define FUZZ_CHECK(condition, detail)                                                   \
  do {                                                                                  \
    if (!(condition)) ::tarv::fuzz::invariant_broken(#condition, __FILE__, __LINE__, detail); \
  } while (0)

// Takes pieces off the front of one input; past its end every piece is empty
// or zero, so any input is usable.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t byte();
  // The text up to the next separator byte (which is dropped), or all the rest.
  std::string_view until(char separator);
  std::string_view rest() { return std::exchange(rest_, {}); }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// A directory of this process, made once and emptied per input.
const std::filesystem::path& scratch_root();
std::filesystem::path fresh_scratch(const std::string& name);

// Runs the coroutine on a fresh io_context to its end and returns its value
// or rethrows its error.
template <class T>
T run_to_end(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return future.get();
}

std::string read_whole(const std::filesystem::path& path);
void write_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tarv::fuzz
