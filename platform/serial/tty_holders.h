#pragma once

// Whether another process has a tty open, from the descriptors /proc shows: a program that opened
// a port without any lock (neither flock nor TIOCEXCL) is found only this way.

#include <sys/types.h>

#include <string_view>

namespace Corvane::Platform::tty_holders {

/// Whether a process other than this one has the character device `device` open, as its
/// /proc/PID/fd links show (every process for root; for other users only their own, since /proc
/// hides the descriptors of other users' processes). For a pseudo-terminal slave, a process that
/// also holds the pty's master is the device's own side (a virtual board keeping its slave open so
/// that the master never hangs up), not another application; nor does a descriptor opened with
/// O_PATH, which only names the node. Opens no device.
bool held_elsewhere(dev_t device, bool pty_slave);

/// The pty index in the text of a /proc/PID/fdinfo file of a pty master ("tty-index:\tN"), or -1.
long pty_index_in_fdinfo(std::string_view fdinfo);

/// The open flags in the text of a /proc/PID/fdinfo file ("flags:\t" in octal), or -1.
long open_flags_in_fdinfo(std::string_view fdinfo);

}  // namespace Corvane::Platform::tty_holders
