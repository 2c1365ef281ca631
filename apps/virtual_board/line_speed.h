#pragma once

namespace Corvane::Board {

/// The output speed of the pty's slave in bits per second, as its host set it last (through
/// termios or termios2); -1 when it cannot be read.
long line_speed(int pty_master) noexcept;

}  // namespace Corvane::Board
