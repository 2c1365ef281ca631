#pragma once

// The serial devices this process holds open, so that a device watcher can follow the very device
// a connection opened (by its descriptor and device number) rather than whatever its path leads
// to when the watcher first looks.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/serial/serial_port.h"

namespace Corvane::Platform::open_ports {

using port_ptr = std::shared_ptr<SerialDevice::impl>;
/// Called on the opening thread for each device opened while the subscription lasts, with no
/// lock of the registry held.
using opened_handler = std::function<void(const port_ptr& port)>;

/// Records a device that was just opened and tells the subscribers.
void add(const port_ptr& port);

/// The devices open now, in the order they were opened.
std::vector<port_ptr> held();

/// Subscribes to devices opened from now on; answers the subscription's token. Subscribe first,
/// then take held(): a device opened in between is then seen twice, never missed.
std::uint64_t subscribe(opened_handler handler);
/// Ends a subscription. A call already under way may still run after this returns.
void unsubscribe(std::uint64_t token);

}  // namespace Corvane::Platform::open_ports
