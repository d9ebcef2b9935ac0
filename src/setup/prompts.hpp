// The setup wizard's questions at the terminal: a line of text with a
// default, a numbered choice and a yes/no question. Each reads its input
// without blocking the runtime and ends at an interrupt; the input
// descriptor's file-status flags (and, for a secret, the terminal's echo) are
// put back on every path.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/interrupt_watch.hpp"

namespace tarv {

struct PromptStreams {
  int input = 0;
  int output = 1;
};

struct PromptChoice {
  std::string name;
  std::string description;
};

// Writes text to the prompt's output as it is (waiting while a non-blocking
// terminal is full).
void print_to_terminal(const PromptStreams& streams, std::string_view text);

// Returns the interrupt's error once SIGINT, SIGTERM or SIGHUP arrives (or the
// listener's own failure); never throws, so it may race other waits.
boost::asio::awaitable<std::exception_ptr> interrupt_arrives();

// Setup's ear for the interrupts, listening from its construction on: a
// signal that comes while no step races it is kept for the next race. A step
// that the interrupt beats is cancelled, so that what it started ends with it
// (a tool's process group, a download's staging), and setup fails with
// "Setup interrupted. Run tarv setup to continue.".
class SetupInterrupts : public InterruptWatch {
 public:
  explicit SetupInterrupts(const boost::asio::any_io_executor& executor);
};

// Prints "label [default]: " (no brackets for an empty default) and reads one
// line; the trimmed answer, or the default when nothing is left.
boost::asio::awaitable<std::string> read_prompt_line(std::string label, std::string default_text,
                                                     PromptStreams streams = {});

// The same without a default and, on a terminal, with echo off; a line feed
// follows the answer since the operator's own was not shown.
boost::asio::awaitable<std::string> read_secret_line(std::string label, PromptStreams streams = {});

// The name of the chosen option as written in the list; asks again until the
// answer is a number of the list or one of its names (ASCII case ignored).
boost::asio::awaitable<std::string> prompt_choice(std::string title, std::string current,
                                                  std::vector<PromptChoice> choices, PromptStreams streams = {});

boost::asio::awaitable<bool> prompt_yes_no(std::string question, bool default_answer, PromptStreams streams = {});

}  // namespace tarv
