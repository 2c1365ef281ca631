#include "platform/devices/udev_watch.h"

#include <libudev.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <asio/error.hpp>

#include "platform/runtime/thread_pool.h"
#include "platform/serial/open_ports.h"
#include "platform/serial/tty_policy.h"

namespace Corvane::Platform::udev_source {

namespace {

// A listing walks sysfs (a few milliseconds), so the fallback rescans twice a second.
constexpr auto rescan_period = std::chrono::milliseconds(500);

}  // namespace

watch::watch(removed_handler on_removed, std::function<bool(const std::string& path)> virtual_path)
    : on_removed_(std::move(on_removed)),
      virtual_path_(std::move(virtual_path)),
      descriptor_(reactor_io_context()),
      timer_(reactor_io_context()) {}

watch::~watch() {
    stop();
}

std::string watch::source() const {
    std::lock_guard lock(mutex_);
    return source_;
}

void watch::start() {
    std::vector<std::string> removed;
    // Ports opened from now on are followed from their open; those open already are taken after
    // the subscription and the listing, so none falls between.
    std::weak_ptr<watch> weak = weak_from_this();
    {
        std::lock_guard lock(mutex_);
        opened_subscription_ = open_ports::subscribe([weak](const port_ptr& port) {
            if (auto self = weak.lock()) {
                std::vector<std::string> gone;
                {
                    std::lock_guard held(self->mutex_);
                    self->hold_locked(port, nullptr, gone);
                }
                self->report_later(std::move(gone));
            }
        });
    }
    const auto present = list();
    std::lock_guard lock(mutex_);
    tracker_.replace(present);
    for (const auto& port : open_ports::held()) {
        hold_locked(port, &present, removed);
    }
    report_later(std::move(removed));
    udev_.reset(udev_new());
    if (udev_) {
        // The udev daemon re-broadcasts each event after processing it, with the database
        // properties; without a daemon nothing comes on that group, but the kernel's own uevents
        // still do.
        struct stat st {};
        const bool daemon = ::stat("/run/udev/control", &st) == 0;
        monitor_ptr monitor(udev_monitor_new_from_netlink(udev_.get(), daemon ? "udev" : "kernel"));
        if (monitor &&
            udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr) >= 0 &&
            udev_monitor_enable_receiving(monitor.get()) >= 0) {
            asio::error_code ec;
            descriptor_.assign(udev_monitor_get_fd(monitor.get()), ec);
            if (!ec) {
                monitor_ = std::move(monitor);
                source_ = daemon ? "udev" : "kernel";
                arm_locked();
                return;
            }
        }
    }
    source_ = "rescan";
    arm_timer_locked();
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
    if (descriptor_.is_open()) {
        // The monitor owns its socket: take it back from the reactor without closing it.
        descriptor_.release();
    }
    timer_.cancel();
    monitor_.reset();
    udev_.reset();
}

void watch::report_later(std::vector<std::string> removed) {
    if (removed.empty()) {
        return;
    }
    // The caller may hold locks that the notice's handlers take: notices come from a worker.
    post_to_worker([self = shared_from_this(), removed = std::move(removed)] {
        for (const auto& id : removed) {
            self->on_removed_(id);
        }
    });
}

void watch::hold_locked(const port_ptr& port, const std::vector<port_record>* present,
                        std::vector<std::string>& removed) {
    if (stopped_ || virtual_path_(port->opened_path()) ||
        tty_policy::classify(port->device_number(), true) != tty_policy::verdict::serial_port) {
        return;
    }
    const std::string& id = port->opened_path();
    // A system port's device number names it (whichever path it was opened by); a port plugged
    // in again under the same number has a new descriptor, and the held one hung up.
    bool listed = true;
    if (present != nullptr) {
        listed = std::any_of(present->begin(), present->end(), [&](const port_record& r) {
            return r.device == port->device_number();
        });
    }
    std::weak_ptr<watch> weak = weak_from_this();
    std::weak_ptr<SerialDevice::impl> weak_port = port;
    const bool waiting = listed && port->wait_hang_up([weak, weak_port](const std::error_code& ec) {
        if (auto self = weak.lock()) {
            self->on_hang_up(weak_port, ec);
        }
    });
    // Unplugged before the listing, or hung up before the wait: no later event tells of it.
    if ((!listed || (waiting && port->hung_up())) && reported_.insert(id).second) {
        tracker_.removed(port->node());
        removed.push_back(id);
    }
}

void watch::on_hang_up(const std::weak_ptr<SerialDevice::impl>& weak_port,
                       const std::error_code& ec) {
    std::vector<std::string> removed;
    {
        std::lock_guard lock(mutex_);
        auto port = weak_port.lock();
        if (stopped_ || !port || ec == asio::error::operation_aborted || port->is_closed()) {
            return;
        }
        // The remove event, if it comes, finds the node reported already.
        const auto known = tracker_.removed(port->node());
        if (reported_.insert(port->opened_path()).second) {
            removed.push_back(port->opened_path());
        }
        if (known && *known != port->opened_path() && reported_.insert(*known).second) {
            removed.push_back(*known);
        }
    }
    for (const auto& id : removed) {
        on_removed_(id);
    }
}

void watch::arm_locked() {
    auto self = shared_from_this();
    descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                           [self](const std::error_code& ec) { self->on_readable(ec); });
}

void watch::on_readable(const std::error_code& ec) {
    std::vector<std::string> removed;
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || ec == asio::error::operation_aborted) {
            return;
        }
        for (;;) {
            device_ptr device(udev_monitor_receive_device(monitor_.get()));
            if (!device) {
                break;
            }
            const char* action = udev_device_get_action(device.get());
            const char* devnode = udev_device_get_devnode(device.get());
            if (action == nullptr || devnode == nullptr) {
                continue;
            }
            if (std::strcmp(action, "remove") == 0) {
                if (auto id = tracker_.removed(devnode); id && !reported_.contains(*id)) {
                    removed.push_back(std::move(*id));
                }
            } else if (std::strcmp(action, "add") == 0) {
                // A kernel event has no udev properties yet, so the record is made from what
                // sysfs shows now, as the listing would make it.
                device_ptr fresh(udev_device_new_from_syspath(
                    udev_.get(), udev_device_get_syspath(device.get())));
                if (auto record = record_of(fresh ? fresh.get() : device.get())) {
                    tracker_.add(devnode, record->id);
                    reported_.erase(record->id);
                }
            }
        }
        if (ec) {
            // The socket failed: carry on with rescans.
            source_ = "rescan";
            arm_timer_locked();
        } else {
            arm_locked();
        }
    }
    for (const auto& id : removed) {
        on_removed_(id);
    }
}

void watch::arm_timer_locked() {
    auto self = shared_from_this();
    timer_.expires_after(rescan_period);
    timer_.async_wait([self](const std::error_code& ec) { self->on_timer(ec); });
}

void watch::on_timer(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) {
        return;
    }
    const auto present = list();
    std::vector<std::string> removed;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        removed = tracker_.missing_from(present);
        for (const auto& record : present) {
            const auto node = record.properties.find("DeviceNode");
            tracker_.add(node == record.properties.end() ? record.id : node->second, record.id);
        }
        arm_timer_locked();
    }
    for (const auto& id : removed) {
        on_removed_(id);
    }
}

}  // namespace Corvane::Platform::udev_source
