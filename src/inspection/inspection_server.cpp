/*
 * Reads requests line by line from one stream and writes the replies to another.
 * serve_inspection_mcp drives the loop: LineReader gathers a line, the parsed method picks a
 * branch, tool_call runs a tool, and the reply is written before the next line is read.
 * until_shutdown wraps the waits and turns a signal into an empty optional, so that the loop ends
 * by a plain return. Beneath it, outcome_of carries an error through the race as a value.
 */
#include "inspection/inspection_server.hpp"

#include <exception>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "delegation/delegation_tools.hpp"
#include "inspection/inspection_tools.hpp"
#include "util/error.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace tarv {
namespace {

// Counted in bytes, with the line feed included.
constexpr std::size_t kMaxRequestLine = 4 * 1024 * 1024;
constexpr std::size_t kInputBuffer = 8192;

// Not a std::variant: the awaitable operators flatten nested variants.
template <class T>
struct Outcome {
  // Empty when the work threw; `error` is then set instead.
  std::optional<T> value;
  std::exception_ptr error;
};

// The work's value or error, so that `||` below never sees a throwing branch
// (which would leave the race waiting). Rethrows only when cancelled.
template <class T>
asio::awaitable<Outcome<T>> outcome_of(asio::awaitable<T> work) {
  Outcome<T> outcome;
  try {
    outcome.value.emplace(co_await std::move(work));
  } catch (...) {
    outcome.error = std::current_exception();
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // A cancelled branch has to end with its error, while a failure without cancellation travels on
  // inside the outcome and is rethrown by until_shutdown after the race.
  if (outcome.error && state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(outcome.error);
  co_return outcome;
}

// The work's value, or nullopt when a shutdown signal came first (the work is
// then cancelled and awaited).
template <class T>
asio::awaitable<std::optional<T>> until_shutdown(asio::awaitable<T> work, SignalListener& shutdown) {
  auto work_branch = outcome_of(std::move(work));
  auto signal_branch = shutdown.next();
  // Index 0 is the work and index 1 the signal. The operator cancels the loser and waits for it to
  // end, so nothing of the work still runs after this line.
  auto winner = co_await (std::move(work_branch) || std::move(signal_branch));
  if (winner.index() == 1) co_return std::nullopt;
  auto& outcome = std::get<0>(winner);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(outcome.value);
}

// Only `line` leaves a request to handle; `end` means that the input closed with nothing left
// over.
enum class Read { line, end, shutdown };

// The bytes from start_ up to end_ are read but not yet handed out. They survive between calls, so
// several requests that arrive in one read are returned one after another.
class LineReader {
 public:
  explicit LineReader(RawFdStream& input) : input_(input), buffer_(kInputBuffer, '\0') {}

  // The next line with its line feed; an unfinished last line counts as one.
  asio::awaitable<Read> next(std::string& line, SignalListener& shutdown) {
    line.clear();
    for (;;) {
      if (start_ == end_) {
        // Bytes gathered before the end of input still form a line; the call after that finds the
        // line empty and reports the end.
        if (eof_) co_return line.empty() ? Read::end : Read::line;
        auto n = co_await until_shutdown(input_.read_some(asio::buffer(buffer_)), shutdown);
        if (!n) co_return Read::shutdown;
        start_ = 0;
        end_ = *n;
        eof_ = *n == 0;
        continue;
      }
      std::size_t feed = buffer_.find('\n', start_);
      // The search covers the whole buffer, including old bytes past end_. With end_ = 5 and an
      // old line feed at 7, the piece stops at 5 and the loop reads on; a line feed at 3 gives a
      // piece that ends at 4.
      std::size_t piece_end = feed < end_ ? feed + 1 : end_;
      // Checked before appending, so the gathered line never grows past the limit.
      if (line.size() + (piece_end - start_) > kMaxRequestLine) throw Error("MCP request exceeds 4 MiB");
      line.append(buffer_, start_, piece_end - start_);
      start_ = piece_end;
      if (feed < piece_end) co_return Read::line;
    }
  }

 private:
  RawFdStream& input_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// Loops because one write may take only part of the bytes. The count is returned because
// until_shutdown needs a value type to put in its optional. `bytes` is a reference: the caller's
// string must live until the write has ended.
asio::awaitable<std::size_t> write_all_to_stream(RawFdStream& output, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    written += co_await output.write_some(asio::buffer(bytes.data() + written, bytes.size() - written));
  }
  co_return written;
}

Json tool_result_content(const std::string& text) {
  return Json::array({Json{{"type", "text"}, {"text", text}}});
}

// A tool call's result; its error becomes a failure result, never an error
// of the server.
bool is_delegation_tool(const std::string& name) {
  for (const Json& definition : delegation_tool_definitions()) {
    if (definition["name"] == name) return true;
  }
  return false;
}

// Bad parameters and tool errors both come back as a result with isError, so the caller needs no
// error path for them. `source` and `delegation` are references and must outlive the call.
asio::awaitable<Json> tool_call(const Json& source, const DelegationStatePtr& delegation, Json params) {
  const Json* name = json_find(params, "name");
  if (!params.is_object() || name == nullptr || !name->is_string()) co_return tool_call_failure("Invalid tool request");
  const Json* given = json_find(params, "arguments");
  // Missing and null arguments both become an empty object, since the inspection tools refuse
  // anything but an object.
  Json arguments = given == nullptr || given->is_null() ? Json::object() : *given;
  std::string message;
  try {
    std::string tool = name->get<std::string>();
    Json value;
    // Without a delegation state, a delegation tool's name falls through to call_inspection_tool,
    // which answers "Unknown inspection tool".
    if (delegation && is_delegation_tool(tool)) {
      value = co_await call_delegation_tool(delegation, std::move(tool), std::move(arguments));
    } else {
      value = co_await call_inspection_tool(source, std::move(tool), std::move(arguments));
    }
    co_return tool_call_success(value);
  } catch (const std::exception& e) {
    message = e.what();
  }
  co_return tool_call_failure(message);
}

// The answer is fixed: the request's parameters are not consulted.
Json initialize_result() {
  return Json{{"protocolVersion", "2024-11-05"},
              {"capabilities", Json{{"tools", Json::object()}}},
              {"serverInfo", Json{{"name", "tarv-inspection"}, {"version", "1.0.0"}}}};
}

}  // namespace

Json tool_call_success(const Json& value) {
  // A string skips compact_json, which would add quotes and escapes to it.
  return Json{{"content", tool_result_content(value.is_string() ? value.get<std::string>() : compact_json(value))}};
}

Json tool_call_failure(const std::string& message) {
  return Json{{"isError", true}, {"content", tool_result_content(message)}};
}

// Requests are handled strictly in turn, so replies keep the order of their requests. The
// reference parameters must outlive the coroutine.
asio::awaitable<void> serve_inspection_mcp(const Json& source, DelegationStatePtr delegation, const Json& tools,
                                           RawFdStream& input, RawFdStream& output, SignalListener& shutdown) {
  LineReader reader(input);
  std::string line;
  for (;;) {
    Read read = co_await reader.next(line, shutdown);
    if (read != Read::line) co_return;

    Json request;
    try {
      request = parse_json(line);
    } catch (const Error&) {
      continue;  // not JSON: dropped without a reply
    }
    // Points into `request`, which lives until the end of this turn of the loop, so the id can
    // still be copied into the reply below.
    const Json* id = json_find(request, "id");
    if (id == nullptr) continue;  // a notification (or not an object): no reply
    const Json* method = json_find(request, "method");
    // A missing or non-string method becomes the empty name and so ends in the "Unsupported
    // method" branch.
    std::string name = method != nullptr && method->is_string() ? method->get<std::string>() : std::string();

    Json reply = Json::object();
    if (name == "initialize") {
      reply["result"] = initialize_result();
    } else if (name == "ping") {
      reply["result"] = Json::object();
    } else if (name == "tools/list") {
      reply["result"] = Json{{"tools", tools}};
    } else if (name == "tools/call") {
      const Json* given = json_find(request, "params");
      Json params = given != nullptr ? *given : Json();
      auto call = tool_call(source, delegation, std::move(params));
      auto result = co_await until_shutdown(std::move(call), shutdown);
      // Empty only after a signal, because tool_call hands back its failures as results.
      if (!result) co_return;
      reply["result"] = std::move(*result);
    } else {
      // -32601 is JSON-RPC's code for a method that was not found.
      reply["error"] = Json{{"code", -32601}, {"message", "Unsupported method"}};
    }
    reply["jsonrpc"] = "2.0";
    reply["id"] = *id;

    // The line feed marks the end of the message for the client.
    std::string text = compact_json(reply) + "\n";
    auto write = write_all_to_stream(output, text);
    auto written = co_await until_shutdown(std::move(write), shutdown);
    // A signal during the write can leave the last reply cut short.
    if (!written) co_return;
  }
}

}  // namespace tarv
