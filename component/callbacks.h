#pragma once

#include <functional>
#include <string>

namespace Corvane {

/// The host's read callback: called with one received line, on the main view's user-interface
/// thread. The line is valid only during the call. An empty function is a null callback.
using ReadCallback = std::function<void(const std::u16string& payload)>;

/// The host's removal callback: called with no argument, on the main view's user-interface
/// thread, after the connected device was removed and disconnected. An empty function is a null
/// callback.
using DeviceRemovedCallback = std::function<void()>;

}  // namespace Corvane
