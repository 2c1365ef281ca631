#pragma once

// Why a serial port that is present is missing from the device map (held by another program,
// denied by permissions, a console), found without opening it; the warnings about the
// environment that selects the ports; and the private virtual ports folder through which a tty
// named by its path is used.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "port_lookup.h"

namespace corvane::cli {

/// A process that has a port open.
struct Holder {
    pid_t pid = 0;
    std::string program;  ///< its command name (/proc/PID/comm), or empty when unknown
};

/// A port the device sources find that is not in the device map, and why.
struct Unavailable {
    std::string id;      ///< the Id a listing would give it
    std::string name;    ///< the source's name for it
    std::string node;    ///< its device node
    std::string cause;   ///< "held", "permission", "console" or "unknown"
    std::string reason;  ///< one line, for people: "held by another program: picocom (pid 7)"
    std::vector<Holder> holders;
};

/// The ports present but not in `listed` (the map of a listing just made), each with its reason,
/// in the sources' order. Opens none of them.
std::vector<Unavailable> unavailable_ports(const std::vector<Port>& listed);

/// The unavailable port that `text` names (by the rules of find_port), if one does.
std::optional<Unavailable> diagnose(const std::vector<Port>& listed, const std::string& text);

/// Who holds a device node, for a connection refused as "possibly opened by another app": "held
/// by another program: picocom (pid 7)", the processes found as for list --all; empty when none
/// is seen (another user's program without a lock, or the holder let go meanwhile).
std::string holders_reason(const std::string& node);

/// Whether a port name is a pseudo-terminal's node (/dev/pts/N).
bool is_pty_node(const std::string& path);

/// Warnings about CORVANE_VIRTUAL_PORTS naming no folder and CORVANE_SYSTEM_PORTS holding a
/// value that is neither on nor off; empty when there is nothing to say.
std::vector<std::string> environment_warnings();

/// A tty named by its path that no device source lists (a pty, a socat or QEMU pty): linked into
/// a private virtual ports folder (mode 0700, made with mkdtemp) that CORVANE_VIRTUAL_PORTS then
/// names, so that the component finds it. Must exist before the component is activated: its
/// device watcher reads the folder setting when it starts. The folder is removed when this is
/// destroyed, and at exit() if that comes first.
class DirectPort {
  public:
    /// Does nothing unless `text` is a path to a character device that no source lists.
    explicit DirectPort(const std::string& text);
    ~DirectPort();
    DirectPort(const DirectPort&) = delete;
    DirectPort& operator=(const DirectPort&) = delete;

    /// The private folder, or empty when none was made.
    const std::string& folder() const noexcept { return folder_; }
    /// Why the device cannot be used as a serial port (a console, a system port while the
    /// system's ports are off, no serial tty), or empty.
    const std::string& refusal() const noexcept { return refusal_; }

  private:
    std::string folder_;
    std::string entry_;
    std::string refusal_;
};

}  // namespace corvane::cli
