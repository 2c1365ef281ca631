#include "platform/devices/device_watcher.h"

#include <vector>

#include "platform/devices/network_port_source.h"
#include "platform/devices/udev_watch.h"
#include "platform/devices/virtual_port_source.h"
#include "platform/devices/watcher_impl.h"
#include "platform/runtime/text.h"
#include "platform/runtime/thread_pool.h"
#include "platform/serial/tty_policy.h"

namespace Corvane::Platform {

DeviceWatcher::DeviceWatcher(std::shared_ptr<impl> state) : impl_(std::move(state)) {}

DeviceWatcher::~DeviceWatcher() {
    impl_->stop();
}

event_token DeviceWatcher::Removed(RemovedHandler handler) {
    return impl_->subscribe(std::move(handler));
}

void DeviceWatcher::Removed(event_token token) {
    impl_->unsubscribe(token);
}

void DeviceWatcher::Start() {
    impl_->start(weak_from_this());
}

void DeviceWatcher::Stop() {
    impl_->stop();
}

DeviceWatcher::impl::~impl() {
    stop();
}

event_token DeviceWatcher::impl::subscribe(RemovedHandler handler) {
    if (!handler) {
        throw hresult_error(errc::invalid_argument, u"A removal handler is needed");
    }
    std::lock_guard lock(mutex_);
    const std::int64_t token = next_token_++;
    handlers_.emplace(token, std::make_shared<const RemovedHandler>(std::move(handler)));
    return event_token{token};
}

void DeviceWatcher::impl::unsubscribe(event_token token) {
    std::lock_guard lock(mutex_);
    handlers_.erase(token.value);
}

void DeviceWatcher::impl::start(std::weak_ptr<DeviceWatcher> owner) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (started_) {
            throw hresult_error(errc::illegal_state, u"The device watcher is started already");
        }
        started_ = true;
        generation = ++generation_;
        owner_ = std::move(owner);
    }
    // The settings are read at Start, like every other call reads them at the call.
    const bool system_ports = tty_policy::system_ports_enabled();
    const std::string folder = sources_.virtual_ports ? tty_policy::virtual_ports_folder() : "";
    std::weak_ptr<impl> weak = weak_from_this();
    const auto notice = [weak, generation](const std::string& id) {
        if (auto self = weak.lock()) {
            self->notify(id, generation);
        }
    };
    std::shared_ptr<virtual_ports::watch> virtual_watch;
    std::shared_ptr<udev_source::watch> system_watch;
    if (!folder.empty()) {
        virtual_watch = std::make_shared<virtual_ports::watch>(folder, system_ports, notice);
        virtual_watch->start();
    }
    if (sources_.system && system_ports) {
        system_watch =
            std::make_shared<udev_source::watch>(notice, [virtual_watch](const std::string& path) {
                return virtual_watch && virtual_watch->owns(path);
            });
        system_watch->start();
    }
    std::shared_ptr<network_ports::watch> network_watch;
    if (sources_.network) {
        network_watch = std::make_shared<network_ports::watch>(notice);
        network_watch->start();
    }
    {
        std::lock_guard lock(mutex_);
        if (generation == generation_) {
            virtual_watch_ = virtual_watch;
            system_watch_ = system_watch;
            network_watch_ = network_watch;
            return;
        }
    }
    // Stopped while starting: the watches just made are not kept.
    if (network_watch) {
        network_watch->stop();
    }
    if (virtual_watch) {
        virtual_watch->stop();
    }
    if (system_watch) {
        system_watch->stop();
    }
}

void DeviceWatcher::impl::stop() {
    std::shared_ptr<virtual_ports::watch> virtual_watch;
    std::shared_ptr<udev_source::watch> system_watch;
    std::shared_ptr<network_ports::watch> network_watch;
    {
        std::lock_guard lock(mutex_);
        if (!started_) {
            return;
        }
        started_ = false;
        ++generation_;
        queue_.clear();
        virtual_watch.swap(virtual_watch_);
        system_watch.swap(system_watch_);
        network_watch.swap(network_watch_);
    }
    if (network_watch) {
        network_watch->stop();
    }
    // A notice being delivered right now (perhaps the very one whose handler called Stop) is not
    // waited for: its handler may be waiting for a lock that Stop's caller holds.
    if (virtual_watch) {
        virtual_watch->stop();
    }
    if (system_watch) {
        system_watch->stop();
    }
}

void DeviceWatcher::impl::deliver(std::string id, std::shared_ptr<DeviceWatcher> owner,
                                  std::vector<std::shared_ptr<const RemovedHandler>> handlers) {
    // Everything taken for the notice ends here, without the lock: the last reference to the
    // watcher may be among them, and its destructor stops the watcher, which takes the lock.
    auto update = std::make_shared<DeviceInformationUpdate>(to_utf16(id));
    for (const auto& handler : handlers) {
        try {
            (*handler)(owner, update);
        } catch (...) {
            // A handler's failure is its own; it must not stop the notices of the others.
        }
    }
}

void DeviceWatcher::impl::notify(const std::string& id, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (!started_ || generation != generation_) {
        return;
    }
    queue_.emplace_back(id, generation);
    if (delivering_) {
        // The delivery under way takes this one next: notices run one at a time.
        return;
    }
    delivering_ = true;
    // Notices are seen on the reactor's thread, which must not wait for the handlers (a removal
    // disconnects, and closing a device may wait for its output to drain): a worker runs them.
    post_to_worker([self = shared_from_this()] { self->deliver_queued(); });
}

void DeviceWatcher::impl::deliver_queued() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) {
        auto [next, from] = std::move(queue_.front());
        queue_.pop_front();
        if (!started_ || from != generation_) {
            continue;
        }
        std::vector<std::shared_ptr<const RemovedHandler>> handlers;
        for (const auto& [token, handler] : handlers_) {
            handlers.push_back(handler);
        }
        auto owner = owner_.lock();
        lock.unlock();
        deliver(std::move(next), std::move(owner), std::move(handlers));
        lock.lock();
    }
    delivering_ = false;
}

}  // namespace Corvane::Platform
