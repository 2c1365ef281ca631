#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/export.h"

namespace Corvane::Platform {

/// What a watcher reports about one device.
class CORVANE_PLATFORM_API DeviceInformationUpdate {
  public:
    explicit DeviceInformationUpdate(std::u16string id) : id_(std::move(id)) {}
    const std::u16string& Id() const noexcept { return id_; }

  private:
    std::u16string id_;
};

/// A subscription, for removing it again.
struct event_token {
    std::int64_t value = 0;
};

/// Reports devices that vanish while it is started. Notices arrive on one of the pool's workers
/// (never the reactor's thread, where the sources see them), one at a time, promptly (well under a
/// second).
class CORVANE_PLATFORM_API DeviceWatcher : public std::enable_shared_from_this<DeviceWatcher> {
  public:
    using RemovedHandler = std::function<void(std::shared_ptr<DeviceWatcher> sender,
                                              std::shared_ptr<DeviceInformationUpdate> update)>;

    class CORVANE_PLATFORM_HIDDEN impl;
    explicit DeviceWatcher(std::shared_ptr<impl> state);
    /// Stops the watcher.
    ~DeviceWatcher();
    DeviceWatcher(const DeviceWatcher&) = delete;
    DeviceWatcher& operator=(const DeviceWatcher&) = delete;

    /// Subscribes a handler to removal notices.
    event_token Removed(RemovedHandler handler);
    /// Removes a subscription.
    void Removed(event_token token);

    /// Turns notices on: from now on each device that was present at Start, or appeared since,
    /// and vanishes is reported once. Throws when already started.
    void Start();
    /// Turns notices off; no notice starts after Stop returns. Idempotent.
    void Stop();

  private:
    std::shared_ptr<impl> impl_;
};

}  // namespace Corvane::Platform
