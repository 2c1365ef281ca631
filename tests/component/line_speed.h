#pragma once

namespace Corvane::Testing {

/// The output speed of a tty in bits per second, as the kernel holds it (termios2, so that a
/// rate set as a number reads back as that number).
unsigned line_speed(int fd);

}  // namespace Corvane::Testing
