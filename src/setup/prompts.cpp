/*
 * Asks setup's questions over a pair of file descriptors. `prompt_line` is the core: it writes the
 * label, races reading one line against an interrupt, and returns the trimmed answer or the
 * default. Plain, secret, choice and yes/no questions all pass through it, and the last two repeat
 * until the answer fits, ending early only by an exception. Each question opens its own input
 * stream and interrupt watch, so no state carries over from one to the next.
 */
#include "setup/prompts.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <limits>
#include <optional>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "process/raw_fd_stream.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace tarv {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kSetupInterrupted = "Setup interrupted. Run tarv setup to continue.";
constexpr const char* kNoInput = "Setup requires interactive input. Run tarv setup in a terminal.";

// The output often shares its open file with the input, which the prompt has
// made non-blocking: a full terminal buffer is waited out here.
void write_text(int fd, std::string_view text) {
  // The text goes straight to the descriptor, so anything still buffered in `std::cout` must leave
  // first or it would appear after the prompt.
  if (fd == STDOUT_FILENO) std::cout.flush();
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The poll result is not needed: the loop writes again, and a real error shows up there.
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      throw_last_os_error();
    }
    // A write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Turns the terminal's echo off for a secret; puts the settings back when dropped.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    // For input that is not a terminal `active_` stays false, so a secret can be piped in and
    // `restore` does nothing.
    if (::isatty(fd) != 1 || ::tcgetattr(fd, &saved_) != 0) return;
    termios quiet = saved_;
    // ECHONL is cleared too, since it echoes the line feed even with ECHO off and `prompt_line`
    // writes one of its own.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    active_ = ::tcsetattr(fd, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() { restore(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  // Can be called repeatedly: `prompt_line` calls it as soon as the race ends, and the destructor
  // covers the paths that leave earlier.
  void restore() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    active_ = false;
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

struct LineRead {
  std::string bytes;
  std::exception_ptr error;
};

// Both branches of the race return values: a branch that throws would leave
// the race waiting for the other.
asio::awaitable<LineRead> read_line(RawFdStream& stream) {
  LineRead line;
  try {
    char byte = 0;
    // One byte at a time, so nothing past the line feed is consumed: with `a\nb\n` piped in, this
    // question takes `a` and the next one, on a new stream, still finds `b`. A count other than 1
    // ends the line as well.
    while (co_await stream.read_some(asio::buffer(&byte, 1)) == 1) {
      line.bytes.push_back(byte);
      if (byte == '\n') break;
      // Lets other work on the executor, such as the interrupt branch, have a turn during a long
      // line whose bytes are all ready at once.
      if (line.bytes.size() % 1024 == 0) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }
  } catch (...) {
    line.error = std::current_exception();
  }
  co_return line;
}

asio::awaitable<std::string> prompt_line(std::string label, std::string default_text, PromptStreams streams,
                                         bool secret) {
  auto stream = open_raw_fd_stream(co_await asio::this_coro::executor, streams.input);
  std::string shown = label;
  if (!default_text.empty()) shown += " [" + default_text + "]";
  write_text(streams.output, shown + ": ");

  std::optional<EchoOff> echo;
  if (secret) echo.emplace(streams.input);
  // The first branch to finish cancels the other; index 0 is the interrupt and index 1 the line.
  auto outcome = co_await (interrupt_arrives() || read_line(stream));
  if (echo) {
    echo->restore();
    try {
      write_text(streams.output, "\n");
    } catch (const std::exception&) {
      // A failed line feed is reported only when the line itself was read; otherwise the interrupt
      // or read error below is the one to report.
      if (outcome.index() == 1 && !std::get<1>(outcome).error) throw;
    }
  }
  if (outcome.index() == 0) std::rethrow_exception(std::get<0>(outcome));
  LineRead& line = std::get<1>(outcome);
  if (line.error) std::rethrow_exception(line.error);
  if (!is_valid_utf8(line.bytes)) throw Error("stream did not contain valid UTF-8");
  // No bytes at all means the input has ended, while a bare Enter yields a line feed and so gets
  // the default. Without this error the questions that ask again would loop forever on closed
  // input.
  if (line.bytes.empty()) throw Error(kNoInput);
  const std::string_view answer = trim_white_space(line.bytes);
  co_return answer.empty() ? default_text : std::string(answer);
}

// An optional single "+" and decimal digits, nothing else; nullopt on overflow.
std::optional<std::size_t> choice_number(std::string_view text) {
  const std::optional<std::uint64_t> value = parse_plus_decimal(text);
  if (!value || *value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return static_cast<std::size_t>(*value);
}

}  // namespace

void print_to_terminal(const PromptStreams& streams, std::string_view text) { write_text(streams.output, text); }

asio::awaitable<std::exception_ptr> interrupt_arrives() {
  try {
    // Built inside the try block, so a failure to start listening also comes back as a value.
    InterruptWatch watch(co_await asio::this_coro::executor, kSetupInterrupted);
    co_await watch.signalled();
    watch.check();
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;  // not reached: check() throws once signalled
}

SetupInterrupts::SetupInterrupts(const asio::any_io_executor& executor)
    : InterruptWatch(executor, kSetupInterrupted) {}

asio::awaitable<std::string> read_prompt_line(std::string label, std::string default_text, PromptStreams streams) {
  co_return co_await prompt_line(std::move(label), std::move(default_text), streams, false);
}

asio::awaitable<std::string> read_secret_line(std::string label, PromptStreams streams) {
  // With an empty default a blank secret comes back as an empty string; the caller must refuse it
  // if it needs one.
  co_return co_await prompt_line(std::move(label), "", streams, true);
}

asio::awaitable<std::string> prompt_choice(std::string title, std::string current, std::vector<PromptChoice> choices,
                                           PromptStreams streams) {
  std::string listing = "\n" + title + "\n";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const PromptChoice& choice = choices[i];
    listing += "  " + std::to_string(i + 1) + ". " + choice.name;
    if (!choice.description.empty() && choice.description != choice.name) {
      // Pads names to 12 characters so descriptions line up: `both` gets 8 spaces plus the
      // separating one. Width counts Unicode scalars, or bytes if the name is not valid UTF-8.
      const std::size_t width = is_valid_utf8(choice.name) ? scalar_count(choice.name) : choice.name.size();
      if (width < 12) listing.append(12 - width, ' ');
      listing += " " + choice.description;
    }
    listing += "\n";
  }
  write_text(streams.output, listing);
  for (;;) {
    const std::string answer = co_await read_prompt_line("Choose a number or name", current, streams);
    const auto number = choice_number(answer);
    // Numbers are tried before names, so an option named `2` cannot be picked by name when the
    // list has a second entry. 0 or a number past the end falls through to the names.
    if (number && *number >= 1 && *number <= choices.size()) co_return choices[*number - 1].name;
    const std::string lower = ascii_lower(answer);
    for (const PromptChoice& choice : choices) {
      if (ascii_lower(choice.name) == lower) co_return choice.name;
    }
    // Enter returns `current`, which must itself match an option; otherwise the question comes
    // back.
    write_text(streams.output, "Choose one of the options above. Press Enter to keep " + current + ".\n");
  }
}

asio::awaitable<bool> prompt_yes_no(std::string question, bool default_answer, PromptStreams streams) {
  const std::string default_text = default_answer ? "Y/n" : "y/N";
  for (;;) {
    const std::string answer = ascii_lower(co_await read_prompt_line(question, default_text, streams));
    if (answer == "y" || answer == "yes") co_return true;
    if (answer == "n" || answer == "no") co_return false;
    // Enter returns the default text itself, and both `Y/n` and `y/N` become `y/n` in lower case,
    // so this one comparison stands for the default.
    if (answer == "y/n") co_return default_answer;
    write_text(streams.output, "Enter yes or no.\n");
  }
}

}  // namespace tarv
