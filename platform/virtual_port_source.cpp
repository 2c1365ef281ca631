#include "platform/virtual_port_source.h"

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

#include "platform/error.h"
#include "platform/sys.h"
#include "platform/thread_pool.h"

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
                               tty_policy::system_tables& tables, bool report_exhaustion) {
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
        if (!S_ISCHR(st.st_mode) ||
            !tty_policy::allows(tty_policy::classify(st.st_rdev, system_ports, tables))) {
            continue;
        }
        e.device = st.st_rdev;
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
      inotify_(pool_io_context()),
      timer_(pool_io_context()) {}

watch::~watch() {
    stop();
}

void watch::start() {
    std::lock_guard lock(mutex_);
    for (auto& e : list(folder_, system_ports_)) {
        known_[e.id] = e;
    }
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0) {
        asio::error_code ec;
        inotify_.assign(fd, ec);
        if (ec) {
            ::close(fd);
        }
    }
    if (inotify_.is_open()) {
        folder_watch_ = ::inotify_add_watch(inotify_.native_handle(), folder_.c_str(),
                                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB);
        if (folder_watch_ >= 0) {
            folders_[folder_watch_] = folder_;
        }
        watch_target_folders_locked();
        arm_locked();
    }
    if (!inotify_.is_open() || folder_watch_ < 0) {
        // Without inotify (or with its limits reached) the folder is rescanned instead.
        auto self = shared_from_this();
        timer_.expires_after(rescan_period);
        timer_.async_wait([self](const std::error_code& ec) { self->on_timer(ec); });
    }
}

void watch::stop() {
    std::lock_guard lock(mutex_);
    if (stopped_) {
        return;
    }
    stopped_ = true;
    asio::error_code ignored;
    if (inotify_.is_open()) {
        inotify_.close(ignored);
    }
    timer_.cancel();
}

void watch::watch_target_folders_locked() {
    if (!inotify_.is_open()) {
        return;
    }
    for (const auto& [id, e] : known_) {
        const std::string folder = parent_of(e.target);
        const int wd = ::inotify_add_watch(inotify_.native_handle(), folder.c_str(),
                                           IN_DELETE | IN_MOVED_FROM | IN_CREATE);
        if (wd >= 0) {
            folders_[wd] = folder;
        }
    }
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
                const auto folder = folders_.find(event->wd);
                if (event->len == 0 || folder == folders_.end() || event->wd == folder_watch_ ||
                    (event->mask & (IN_DELETE | IN_MOVED_FROM)) == 0) {
                    continue;
                }
                // A target that vanished counts even if a new device took its name before the
                // rescan below (pty numbers are reused at once).
                const std::string path = folder->second + "/" + event->name;
                for (auto it = known_.begin(); it != known_.end();) {
                    if (it->second.target == path) {
                        removed.push_back(it->first);
                        it = known_.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        }
        rescan_locked(removed);
        watch_target_folders_locked();
        arm_locked();
    }
    for (const auto& id : removed) {
        on_removed_(id);
    }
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
    for (const auto& id : removed) {
        on_removed_(id);
    }
}

void watch::rescan_locked(std::vector<std::string>& removed) {
    std::map<std::string, entry> present;
    for (auto& e : list(folder_, system_ports_)) {
        present[e.id] = e;
    }
    for (auto it = known_.begin(); it != known_.end();) {
        const auto now = present.find(it->first);
        if (now == present.end() || now->second.device != it->second.device ||
            now->second.target != it->second.target) {
            removed.push_back(it->first);
            it = known_.erase(it);
        } else {
            ++it;
        }
    }
    // Entries that appeared since are followed from now on.
    for (auto& [id, e] : present) {
        known_.try_emplace(id, e);
    }
}

}  // namespace Corvane::Platform::virtual_ports
