// The line speed a host set, in bits per second. Kept apart from the rest of the board because
// it needs the kernel's termios2 (<asm/termbits.h>), whose definitions clash with <termios.h>.

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "line_speed.h"

namespace Corvane::Board {

long line_speed(int pty_master) noexcept {
    // Hosts may set any rate through termios2 (BOTHER, a number of bits per second), which
    // cfgetospeed cannot report; TCGETS2 answers the rate as a number whichever way it was set.
    // On a pty master it answers the slave's settings, the ones the host made.
    termios2 settings{};
    if (::ioctl(pty_master, TCGETS2, &settings) != 0) {
        return -1;
    }
    return static_cast<long>(settings.c_ospeed);
}

}  // namespace Corvane::Board
