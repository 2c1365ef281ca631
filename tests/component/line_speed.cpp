// termios2 comes from the kernel's own header, which cannot share a file with <termios.h>.
#include "tests/component/line_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <stdexcept>

namespace Corvane::Testing {

unsigned line_speed(int fd) {
    struct termios2 settings {};
    if (::ioctl(fd, TCGETS2, &settings) != 0) {
        throw std::runtime_error("TCGETS2 failed");
    }
    return settings.c_ospeed;
}

}  // namespace Corvane::Testing
