#pragma once

#include <termios.h>

namespace corvane::cli {

/// The terminal on a descriptor in raw mode for as long as the object lives: input unbuffered,
/// unechoed, without signal keys or flow control; output processing kept, so that a line feed
/// still starts a new line. The settings found are put back by the destructor, at exit() (a path
/// that skips destructors), and on a fatal signal (a crash, an abort) before the signal's default
/// action runs. One at a time.
class RawTerminal {
  public:
    explicit RawTerminal(int fd);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    /// Puts the settings back now (the later calls do nothing). With `discard_input`, the bytes
    /// typed but not read yet are dropped, so that they do not reach the shell.
    void restore(bool discard_input);

  private:
    int fd_;
};

}  // namespace corvane::cli
