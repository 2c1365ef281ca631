#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devices/device_sources.h"
#include "platform/devices/device_watcher.h"

namespace Corvane::Platform {

namespace udev_source {
class watch;
}
namespace virtual_ports {
class watch;
}
namespace network_ports {
class watch;
}

/// The state of a DeviceWatcher: the handlers, the source watches while started, and the queue
/// of notices, delivered one at a time on a worker.
class DeviceWatcher::impl : public std::enable_shared_from_this<DeviceWatcher::impl> {
  public:
    explicit impl(source_set sources) : sources_(sources) {}
    ~impl();

    event_token subscribe(RemovedHandler handler);
    void unsubscribe(event_token token);
    void start(std::weak_ptr<DeviceWatcher> owner);
    void stop();

  private:
    void notify(const std::string& id, std::uint64_t generation);
    void deliver_queued();
    static void deliver(std::string id, std::shared_ptr<DeviceWatcher> owner,
                        std::vector<std::shared_ptr<const RemovedHandler>> handlers);

    const source_set sources_;
    std::mutex mutex_;
    std::map<std::int64_t, std::shared_ptr<const RemovedHandler>> handlers_;
    std::int64_t next_token_ = 1;
    bool started_ = false;
    // Counts starts and stops: a notice of an earlier start that arrives late is dropped.
    std::uint64_t generation_ = 0;
    std::weak_ptr<DeviceWatcher> owner_;
    std::shared_ptr<virtual_ports::watch> virtual_watch_;
    std::shared_ptr<udev_source::watch> system_watch_;
    std::shared_ptr<network_ports::watch> network_watch_;
    std::deque<std::pair<std::string, std::uint64_t>> queue_;
    bool delivering_ = false;
};

}  // namespace Corvane::Platform
