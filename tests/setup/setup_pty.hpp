// The terminal of the setup tests, in-process: a pseudo-terminal pair whose
// slave side the prompts use while the test types at and reads the master.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "setup/prompts.hpp"
#include "util/unique_fd.hpp"

namespace tarv::test {

// A pseudo-terminal pair: the prompt reads and writes the slave side, the
// test types at and reads the master side. Lines as a terminal gives them,
// nothing rewritten on output; echo as the test asks.
struct Pty {
  UniqueFd master, slave;
  explicit Pty(bool echo = false) {
    termios settings{};
    ::cfmakeraw(&settings);
    settings.c_lflag |= ICANON | ISIG | (echo ? ECHO : 0);
    settings.c_iflag |= ICRNL;
    settings.c_cc[VEOF] = 4;
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, &settings, nullptr) != 0) throw std::runtime_error("openpty failed");
    master = UniqueFd(m);
    slave = UniqueFd(s);
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  }
  PromptStreams streams() const { return {slave.get(), slave.get()}; }
  void type(const std::string& text) const { ASSERT_EQ(::write(master.get(), text.data(), text.size()), ssize_t(text.size())); }
  std::string output;
  const std::string& read_output() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(master.get(), buffer, sizeof buffer)) > 0) output.append(buffer, n);
    return output;
  }
  bool echo_on() const {
    termios t{};
    ::tcgetattr(slave.get(), &t);
    return (t.c_lflag & ECHO) != 0;
  }
};

}  // namespace tarv::test
