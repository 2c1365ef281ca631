#include "platform/devices/virtual_port_source.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string_view>

#include <asio/error.hpp>

#include "platform/runtime/error.h"
#include "platform/runtime/sys.h"
#include "platform/runtime/thread_pool.h"
#include "platform/serial/open_ports.h"

namespace Corvane::Platform::virtual_ports {

namespace {

constexpr auto rescan_period = std::chrono::milliseconds(250);

std::string absolute_folder(const std::string& folder) {
    std::error_code ec;
    auto path = std::filesystem::absolute(folder, ec);
    std::string text = ec ? folder : path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

std::string parent_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

namespace {

// What a path leads to: its status and its canonical path, from one O_PATH descriptor, so that
// both describe the same inode (and the kernel names the node in one call, where realpath()
// reads every component of the path again). Falls back to stat and realpath where the
// descriptor cannot be had (no /proc, or no descriptor left). Answers false, with errno set, when
// the path leads nowhere.
bool resolve(const std::string& path, struct stat& st, std::string& target) {
    sys::unique_fd handle(sys::retry([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); }));
    if (handle) {
        char link[PATH_MAX];
        const std::string self = "/proc/self/fd/" + std::to_string(handle.get());
        const ssize_t n = ::readlink(self.c_str(), link, sizeof link);
        if (::fstat(handle.get(), &st) == 0 && n > 0 && static_cast<std::size_t>(n) < sizeof link &&
            link[0] == '/') {
            target.assign(link, static_cast<std::size_t>(n));
            // The kernel marks a node removed since the open (a pty whose master just closed)
            // with this suffix; looking again by name tells a real name ending so from that.
            constexpr std::string_view deleted = " (deleted)";
            if (!target.ends_with(deleted)) {
                return true;
            }
        }
    } else if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES) {
        return false;
    }
    char resolved[PATH_MAX];
    if (::stat(path.c_str(), &st) != 0 || ::realpath(path.c_str(), resolved) == nullptr) {
        return false;
    }
    target = resolved;
    return true;
}

// Reads the folder. With `report_exhaustion`, running out of descriptors or memory throws
// instead of leaving entries out.
std::vector<entry> read_folder(const std::string& folder_setting, bool system_ports,
                               tty_policy::system_tables& tables, bool report_exhaustion,
                               std::vector<entry>* consoles = nullptr) {
    std::vector<entry> entries;
    if (folder_setting.empty()) {
        return entries;
    }
    const auto exhausted = [&](const std::string& doing) {
        if (report_exhaustion && is_resource_exhaustion(errno)) {
            throw errno_error(errno, doing);
        }
    };
    const std::string folder = absolute_folder(folder_setting);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
        exhausted("Cannot read the virtual ports folder " + folder);
        return entries;
    }
    const uid_t caller = ::geteuid();
    while (const dirent* d = ::readdir(dir.get())) {
        const std::string name = d->d_name;
        if (name.empty() || name.front() == '.') {
            continue;
        }
        entry e;
        e.name = name;
        e.id = folder + "/" + name;
        // The entry itself (the link, not what it leads to) must be the caller's or root's.
        struct stat own {};
        if (::lstat(e.id.c_str(), &own) != 0) {
            exhausted("Cannot read the entry " + e.id);
            continue;
        }
        if (own.st_uid != caller && own.st_uid != 0) {
            continue;
        }
        // What counts is what the entry leads to: its device and the node's own path.
        struct stat st {};
        if (!resolve(e.id, st, e.target)) {
            // The entry or its target vanished, or leads nowhere: it is gone.
            exhausted("Cannot read the entry " + e.id);
            continue;
        }
        if (!S_ISCHR(st.st_mode)) {
            continue;
        }
        e.device = st.st_rdev;
        const auto verdict = tty_policy::classify(st.st_rdev, system_ports, tables);
        if (!tty_policy::allows(verdict)) {
            if (consoles != nullptr && verdict == tty_policy::verdict::console) {
                consoles->push_back(std::move(e));
            }
            continue;
        }
        entries.push_back(std::move(e));
    }
    std::sort(entries.begin(), entries.end(),
              [](const entry& a, const entry& b) { return natural_less(a.name, b.name); });
    return entries;
}

}  // namespace

std::vector<entry> list(const std::string& folder, bool system_ports) {
    tty_policy::system_tables tables;
    return read_folder(folder, system_ports, tables, false);
}

std::vector<entry> find_all(const std::string& folder, bool system_ports,
                            tty_policy::system_tables& tables) {
    return read_folder(folder, system_ports, tables, true);
}

std::vector<entry> list(const std::string& folder, bool system_ports,
                        std::vector<entry>& consoles) {
    tty_policy::system_tables tables;
    auto entries = read_folder(folder, system_ports, tables, false, &consoles);
    std::sort(consoles.begin(), consoles.end(),
              [](const entry& a, const entry& b) { return natural_less(a.name, b.name); });
    return entries;
}

port_record to_record(const entry& e) {
    port_record record;
    record.id = e.id;
    record.name = e.name;
    record.properties["DeviceNode"] = e.target;
    record.device = e.device;
    return record;
}

watch::watch(std::string folder, bool system_ports, removed_handler on_removed)
    : folder_(absolute_folder(folder)),
      system_ports_(system_ports),
      on_removed_(std::move(on_removed)),
      inotify_(reactor_io_context()),
      timer_(reactor_io_context()) {}

watch::~watch() {
    stop();
}

bool watch::owns(const std::string& path) const {
    return !path.empty() && path.front() == '/' && parent_of(absolute_folder(path)) == folder_;
}

void watch::start() {
    std::vector<std::string> removed;
    {
        std::lock_guard lock(mutex_);
        // The folder is watched before it is listed, so that nothing that changes between the
        // listing and the watch goes unseen.
        // The descriptor is owned here until the reactor has taken it, and closed if it cannot.
        sys::unique_fd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (fd) {
            asio::error_code ec;
            inotify_.assign(fd.get(), ec);
            if (!ec) {
                fd.release();
            }
        }
        bool folder_missing = false;
        if (inotify_.is_open()) {
            folder_watch_ =
                ::inotify_add_watch(inotify_.native_handle(), folder_.c_str(),
                                    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR);
            folder_missing = folder_watch_ < 0 && (errno == ENOENT || errno == ENOTDIR);
        }
        // Devices opened from now on are followed from their open; those open already are taken
        // after the subscription, so none falls between the two.
        std::weak_ptr<watch> weak = weak_from_this();
        opened_subscription_ = open_ports::subscribe([weak](const port_ptr& port) {
            if (auto self = weak.lock()) {
                self->on_opened(port);
            }
        });
        for (auto& e : list(folder_, system_ports_)) {
            follow_locked(e, removed);
        }
        for (const auto& port : open_ports::held()) {
            hold_locked(port, removed);
        }
        if (inotify_.is_open() && (folder_watch_ >= 0 || folder_missing)) {
            // A folder that does not exist holds nothing to follow; one made later is taken at
            // the next start.
            arm_locked();
        } else {
            // Without inotify (or with its limits reached) the folder is rescanned instead.
            auto self = shared_from_this();
            timer_.expires_after(rescan_period);
            timer_.async_wait([self](const std::error_code& ec) { self->on_timer(ec); });
        }
    }
    report_later(std::move(removed));
}

void watch::stop() {
    std::lock_guard lock(mutex_);
    if (stopped_) {
        return;
    }
    stopped_ = true;
    if (opened_subscription_ != 0) {
        open_ports::unsubscribe(opened_subscription_);
    }
    asio::error_code ignored;
    if (inotify_.is_open()) {
        inotify_.close(ignored);
    }
    timer_.cancel();
    known_.clear();
}

void watch::report(const std::vector<std::string>& removed) {
    for (const auto& id : removed) {
        on_removed_(id);
    }
}

void watch::report_later(std::vector<std::string> removed) {
    if (removed.empty()) {
        return;
    }
    // The caller of start(), or the opener of a device, may hold locks that the handlers of the
    // notice take (a connection being set up holds its device lock): notices always come from a
    // worker of their own.
    post_to_worker(
        [self = shared_from_this(), removed = std::move(removed)] { self->report(removed); });
}

void watch::follow_locked(const entry& e, std::vector<std::string>& removed) {
    if (stopped_ || known_.contains(e.id)) {
        return;
    }
    followed f;
    f.e = e;
    if (inotify_.is_open()) {
        // Watching through the entry follows the link to the very inode that it leads to now. A
        // pty's inode is deleted when its master closes and nobody holds it open; its number
        // (and so its path and device number) is reused at once, its inode never.
        f.target_watch =
            ::inotify_add_watch(inotify_.native_handle(), e.id.c_str(), IN_DELETE_SELF);
        struct stat st {};
        if (f.target_watch < 0 && (errno == ENOENT || errno == ENOTDIR)) {
            // Gone between the listing and the watch.
            removed.push_back(e.id);
            return;
        }
        if (f.target_watch >= 0 &&
            (::stat(e.id.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != e.device)) {
            // What the watch took is not the device that was listed.
            removed.push_back(e.id);
            if (std::none_of(known_.begin(), known_.end(), [&](const auto& k) {
                    return k.second.target_watch == f.target_watch;
                })) {
                ::inotify_rm_watch(inotify_.native_handle(), f.target_watch);
            }
            return;
        }
    }
    reported_.erase(e.id);
    known_.emplace(e.id, std::move(f));
}

void watch::forget_locked(const std::string& id, std::vector<std::string>& removed) {
    const auto it = known_.find(id);
    if (it == known_.end()) {
        return;
    }
    if (std::find(removed.begin(), removed.end(), id) == removed.end()) {
        removed.push_back(id);
    }
    reported_.insert(id);
    const int wd = it->second.target_watch;
    known_.erase(it);
    if (wd >= 0 && inotify_.is_open() &&
        std::none_of(known_.begin(), known_.end(),
                     [&](const auto& k) { return k.second.target_watch == wd; })) {
        ::inotify_rm_watch(inotify_.native_handle(), wd);
    }
}

void watch::hold_locked(const port_ptr& port, std::vector<std::string>& removed) {
    if (stopped_ || !owns(port->opened_path())) {
        return;
    }
    const std::string id = absolute_folder(port->opened_path());
    auto it = known_.find(id);
    if (it != known_.end() && it->second.held.lock() == port) {
        return;
    }
    // The device was opened through this entry; if the entry is gone, or leads to another device
    // now, the device that was opened is no longer there as this entry.
    if (it == known_.end()) {
        // Reported already when the entry went, unless it came back since.
        if (reported_.insert(id).second) {
            removed.push_back(id);
        }
        return;
    }
    if (it->second.e.device != port->device_number()) {
        // The entry was replaced since this port was opened through it: the port's device is
        // gone as this entry, and is reported under the entry's Id, which is all a notice names
        // (whoever holds the port tells it from the device behind the entry now, which is
        // there). The entry itself stays followed, for the removal of the device it leads to.
        removed.push_back(id);
        return;
    }
    it->second.held = port;
    std::weak_ptr<watch> weak = weak_from_this();
    std::weak_ptr<SerialDevice::impl> weak_port = port;
    const bool waiting = port->wait_hang_up([weak, weak_port, id](const std::error_code& ec) {
        if (auto self = weak.lock()) {
            self->on_hang_up(weak_port, id, ec);
        }
    });
    // The hang-up may have come before the wait: a pty whose master closed before the watch
    // started reports no further event.
    if (waiting && port->hung_up()) {
        forget_locked(id, removed);
    }
}

void watch::on_opened(const port_ptr& port) {
    std::vector<std::string> removed;
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || !owns(port->opened_path())) {
            return;
        }
        if (!known_.contains(absolute_folder(port->opened_path()))) {
            // The entry may have come after the last look at the folder.
            rescan_locked(removed);
        }
        hold_locked(port, removed);
    }
    report_later(std::move(removed));
}

void watch::on_hang_up(const std::weak_ptr<SerialDevice::impl>& weak_port, const std::string& id,
                       const std::error_code& ec) {
    std::vector<std::string> removed;
    {
        std::lock_guard lock(mutex_);
        auto port = weak_port.lock();
        const auto it = known_.find(id);
        if (stopped_ || !port || it == known_.end() || it->second.held.lock() != port) {
            return;
        }
        if (ec == asio::error::operation_aborted || port->is_closed()) {
            // Closed by its owner: not a removal. The entry is still followed.
            it->second.held.reset();
            return;
        }
        forget_locked(id, removed);
    }
    report(removed);
}

void watch::arm_locked() {
    auto self = shared_from_this();
    inotify_.async_wait(asio::posix::descriptor_base::wait_read,
                        [self](const std::error_code& ec) { self->on_readable(ec); });
}

void watch::on_readable(const std::error_code& ec) {
    std::vector<std::string> removed;
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || ec == asio::error::operation_aborted) {
            return;
        }
        bool rescan = false;
        alignas(inotify_event) char events[16384];
        for (;;) {
            const ssize_t n =
                sys::retry([&] { return ::read(inotify_.native_handle(), events, sizeof events); });
            if (n <= 0) {
                break;
            }
            for (ssize_t offset = 0; offset < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    rescan = true;
                } else if (event->wd == folder_watch_ && folder_watch_ >= 0) {
                    if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                        // The folder itself went: so did every entry in it.
                        folder_watch_ = -1;
                        while (!known_.empty()) {
                            forget_locked(known_.begin()->first, removed);
                        }
                    } else if (event->len > 0 && (event->mask & (IN_DELETE | IN_MOVED_FROM))) {
                        // An entry that goes counts even when one of the same name comes back
                        // before the folder is looked at again.
                        forget_locked(folder_ + "/" + event->name, removed);
                    } else if (event->len > 0) {
                        rescan = true;
                    }
                } else if (event->mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                    // The inode an entry led to is gone (a removed device node, a pty closed
                    // and held by nobody), even if a new device took its name since.
                    std::vector<std::string> gone;
                    for (const auto& [id, f] : known_) {
                        if (f.target_watch == event->wd) {
                            gone.push_back(id);
                        }
                    }
                    for (const auto& id : gone) {
                        forget_locked(id, removed);
                    }
                }
            }
        }
        if (rescan) {
            rescan_locked(removed);
        }
        arm_locked();
    }
    report(removed);
}

void watch::on_timer(const std::error_code& ec) {
    std::vector<std::string> removed;
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || ec == asio::error::operation_aborted) {
            return;
        }
        rescan_locked(removed);
        auto self = shared_from_this();
        timer_.expires_after(rescan_period);
        timer_.async_wait([self](const std::error_code& e) { self->on_timer(e); });
    }
    report(removed);
}

void watch::rescan_locked(std::vector<std::string>& removed) {
    std::map<std::string, entry> present;
    for (auto& e : list(folder_, system_ports_)) {
        present[e.id] = e;
    }
    std::vector<std::string> gone;
    for (const auto& [id, f] : known_) {
        const auto now = present.find(id);
        if (now == present.end() || now->second.device != f.e.device ||
            now->second.target != f.e.target) {
            gone.push_back(id);
        }
    }
    for (const auto& id : gone) {
        forget_locked(id, removed);
    }
    // Entries that appeared since (an entry pointed at another device among them) are followed
    // from now on.
    for (const auto& [id, e] : present) {
        follow_locked(e, removed);
    }
}

}  // namespace Corvane::Platform::virtual_ports
