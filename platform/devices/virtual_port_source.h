#pragma once

// The virtual ports: the entries of the folder named by CORVANE_VIRTUAL_PORTS, each a link to (or
// the node of) a tty such as a pty slave. Listing, and removal notices through inotify.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "platform/devices/device_sources.h"
#include "platform/serial/serial_port.h"
#include "platform/serial/tty_policy.h"

namespace Corvane::Platform::virtual_ports {

/// One entry of the folder that leads to a tty the platform may open.
struct entry {
    std::string name;    // the entry's file name
    std::string id;      // the entry's path: the device's Id
    std::string target;  // the device node it leads to, for example /dev/pts/3
    dev_t device = 0;
};

/// The folder's entries that lead to a tty character device the tty policy allows, ordered by
/// name (digits compared as numbers). Only entries owned by the caller (the effective user) or by
/// root count: in a folder others may write to, anyone else's entry could pose as a device.
/// Empty when the folder is empty, missing or unreadable.
std::vector<entry> list(const std::string& folder, bool system_ports);

/// The same, and in `consoles` the entries left out because they lead to a console (an active
/// kernel console, a virtual console, /dev/console or /dev/tty).
std::vector<entry> list(const std::string& folder, bool system_ports, std::vector<entry>& consoles);

/// The same for a listing, deciding with the listing's tty tables. Throws when the process runs
/// out of descriptors or memory on the way (EMFILE, ENFILE, ENOMEM), which says nothing about
/// the folder, instead of answering fewer entries.
std::vector<entry> find_all(const std::string& folder, bool system_ports,
                            tty_policy::system_tables& tables);

/// The record of an entry: Id its path, Name its file name, DeviceNode its target.
port_record to_record(const entry& e);

/// Reports entries that vanish: the entry deleted, renamed away or pointed elsewhere, the device
/// it led to gone (its inode deleted: a pty whose master closed and that nobody holds open), or,
/// for a device this process holds open through an entry, that device hanging up.
///
/// It watches the folder and the inode of each entry's target with inotify, and the held devices'
/// descriptors with the pool's reactor: nothing that other ptys opening and closing in /dev/pts
/// would wake, and no timer. The held device is followed from its open on, by its device number
/// and descriptor, so a device that went before the watch starts is reported too. Rescans every
/// quarter second only where inotify cannot be had at all.
class watch : public std::enable_shared_from_this<watch> {
  public:
    using removed_handler = std::function<void(const std::string& id)>;
    watch(std::string folder, bool system_ports, removed_handler on_removed);
    ~watch();

    /// Takes the entries present now and the devices held open through them, and starts
    /// following changes. A held device that is gone already is reported at once, from a worker
    /// like every notice.
    void start();
    /// Stops following; does not wait for a notice in progress.
    void stop();

    /// Whether ports of this folder are opened by `path` (an Id of one of its entries).
    bool owns(const std::string& path) const;

  private:
    struct followed {
        entry e;
        int target_watch = -1;  // the inotify watch on the inode the entry leads to
        std::weak_ptr<SerialDevice::impl> held;
    };
    using port_ptr = std::shared_ptr<SerialDevice::impl>;

    void arm_locked();
    void on_readable(const std::error_code& ec);
    void on_timer(const std::error_code& ec);
    void on_hang_up(const std::weak_ptr<SerialDevice::impl>& port, const std::string& id,
                    const std::error_code& ec);
    void on_opened(const port_ptr& port);
    // Compares the folder with what is known; moves vanished entries to `removed`.
    void rescan_locked(std::vector<std::string>& removed);
    void follow_locked(const entry& e, std::vector<std::string>& removed);
    void hold_locked(const port_ptr& port, std::vector<std::string>& removed);
    void forget_locked(const std::string& id, std::vector<std::string>& removed);
    void report(const std::vector<std::string>& removed);
    void report_later(std::vector<std::string> removed);

    std::string folder_;
    bool system_ports_;
    removed_handler on_removed_;
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::map<std::string, followed> known_;  // by Id
    std::set<std::string> reported_;         // Ids reported gone and not followed again since
    int folder_watch_ = -1;
    std::uint64_t opened_subscription_ = 0;
    asio::posix::stream_descriptor inotify_;
    asio::steady_timer timer_;
};

}  // namespace Corvane::Platform::virtual_ports
