#pragma once

#include <functional>
#include <span>
#include <string>

namespace Corvane {

/// The host's read callback: called with one received line, on the main view's user-interface
/// thread. The line is valid only during the call. An empty function is a null callback.
using ReadCallback = std::function<void(const std::u16string& payload)>;

/// The host's read callback in its batch shape: called with every line of one delivery that is
/// left to deliver, in order, in one call, on the main view's user-interface thread. The lines
/// are valid only during the call. A disconnection or removal during the call takes effect for
/// the lines of the next delivery. An empty function is a null callback.
using ReadLinesCallback = std::function<void(std::span<const std::u16string> lines)>;

/// The host's removal callback: called with no argument, on the main view's user-interface
/// thread, after the connected device was removed and disconnected. An empty function is a null
/// callback.
using DeviceRemovedCallback = std::function<void()>;

}  // namespace Corvane
