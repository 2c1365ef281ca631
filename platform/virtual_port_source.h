#pragma once

// The virtual ports: the entries of the folder named by CORVANE_VIRTUAL_PORTS, each a link to (or
// the node of) a tty such as a pty slave. Listing, and removal notices through inotify.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "platform/device_sources.h"
#include "platform/tty_policy.h"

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

/// The same for a listing, deciding with the listing's tty tables. Throws when the process runs
/// out of descriptors or memory on the way (EMFILE, ENFILE, ENOMEM), which says nothing about
/// the folder, instead of answering fewer entries.
std::vector<entry> find_all(const std::string& folder, bool system_ports,
                            tty_policy::system_tables& tables);

/// The record of an entry: Id its path, Name its file name, DeviceNode its target.
port_record to_record(const entry& e);

/// Reports entries that vanish: the entry deleted or renamed away, or its target gone (a pty
/// whose master closed: the kernel removes /dev/pts/N at once) or replaced by another device.
/// Watches the folder and the folders of the targets with inotify; rescans every quarter second
/// where inotify cannot be had.
class watch : public std::enable_shared_from_this<watch> {
  public:
    using removed_handler = std::function<void(const std::string& id)>;
    watch(std::string folder, bool system_ports, removed_handler on_removed);
    ~watch();

    /// Takes the entries present now and starts following changes.
    void start();
    /// Stops following; does not wait for a notice in progress.
    void stop();

  private:
    void arm_locked();
    void on_readable(const std::error_code& ec);
    void on_timer(const std::error_code& ec);
    // Compares the folder with what is known; moves vanished entries to `removed`.
    void rescan_locked(std::vector<std::string>& removed);
    void watch_target_folders_locked();

    std::string folder_;
    bool system_ports_;
    removed_handler on_removed_;
    std::mutex mutex_;
    bool stopped_ = false;
    std::map<std::string, entry> known_;  // by Id
    std::map<int, std::string> folders_;  // inotify watch -> folder path
    int folder_watch_ = -1;
    asio::posix::stream_descriptor inotify_;
    asio::steady_timer timer_;
};

}  // namespace Corvane::Platform::virtual_ports
