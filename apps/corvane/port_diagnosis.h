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

/// A port the device sources find (or a configured network port) that is not in the device map,
/// and why.
struct Unavailable {
    std::string id;      ///< the Id a listing would give it
    std::string name;    ///< the source's name for it
    std::string node;    ///< its device node
    std::string cause;   ///< "held", "permission", "console", "unreachable" or "unknown"
    std::string reason;  ///< one line, for people: "held by another program: picocom (pid 7)"
    std::vector<Holder> holders;
};

/// The ports present but not in `listed` (the map of a listing just made), each with its reason,
/// in the sources' order, then the configured network ports the listing left out, with the
/// reason it found. Opens none of them.
std::vector<Unavailable> unavailable_ports(const std::vector<Port>& listed);

/// The unavailable port that `text` names (by the rules of find_port), if one does.
std::optional<Unavailable> diagnose(const std::vector<Port>& listed, const std::string& text);

/// Who holds a device node, for a connection refused as "possibly opened by another app": "held
/// by another program: picocom (pid 7)", the processes found as for list --all; empty when none
/// is seen (another user's program without a lock, or the holder let go meanwhile).
std::string holders_reason(const std::string& node);

/// Whether a port name is a pseudo-terminal's node (/dev/pts/N).
bool is_pty_node(const std::string& path);

/// Warnings about CORVANE_VIRTUAL_PORTS naming no folder, CORVANE_SYSTEM_PORTS holding a value
/// that is neither on nor off, and each entry of CORVANE_NETWORK_PORTS that cannot be used (or a
/// file it names that cannot be read), with its reason; empty when there is nothing to say.
std::vector<std::string> environment_warnings();

/// Removes the private folders (see DirectPort) that earlier runs left behind when they could not
/// remove them (killed by SIGKILL, a crash): those in this run's temporary folder that are named
/// with the process id of a process that is gone, belong to this user, are no link, are not
/// locked by a live run, and hold nothing but links. Links are removed, never followed.
void sweep_direct_folders();

/// A tty named by its path that no device source lists (a pty, a socat or QEMU pty): linked into
/// a private virtual ports folder (mode 0700, made with mkdtemp) that CORVANE_VIRTUAL_PORTS then
/// names, so that the component finds it. Must exist before the component is activated: its
/// device watcher reads the folder setting when it starts. The folder is removed when this is
/// destroyed, and at exit() if that comes first; its name holds this run's process id, and the
/// run holds a lock on it while it lives, so that a later run can sweep it away when this one
/// was killed before it could (sweep_direct_folders).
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
    /// Whether the refusal is for a console, which is there but never opened.
    bool console() const noexcept { return console_; }

  private:
    std::string folder_;
    std::string entry_;
    std::string refusal_;
    bool console_ = false;
};

}  // namespace corvane::cli
