#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/async_operation.h"
#include "platform/runtime/export.h"

namespace Corvane::Platform {

class DeviceWatcher;
class DeviceInformation;

/// Records in the order of enumeration.
using DeviceInformationCollection = std::vector<std::shared_ptr<DeviceInformation>>;

/// Read-only properties of a device record. Keys: "VendorId", "ProductId", "SerialNumber",
/// "Manufacturer", "Product", "DeviceNode", "ByPath"; for a network port "Host" and "Port"; a
/// property that is not known is absent.
using DevicePropertyMap = std::map<std::u16string, std::u16string>;

/// The record of one serial device, as the enumeration found it. Immutable.
class CORVANE_PLATFORM_API DeviceInformation {
  public:
    DeviceInformation(std::u16string id, std::u16string name, DevicePropertyMap properties);

    /// The stable identifier: a /dev/serial/by-id link when the system has one, else the
    /// device node; for a virtual port the path of its entry; for a network port its URL,
    /// rfc2217://HOST:PORT.
    const std::u16string& Id() const noexcept { return id_; }
    /// A human description: model or product, else the node's name.
    const std::u16string& Name() const noexcept { return name_; }
    const DevicePropertyMap& Properties() const noexcept { return properties_; }

    /// The records of every device the selector names, in a stable order. Completes on a worker;
    /// ends in error when the selector is not one of GetDeviceSelector's.
    static async_operation<DeviceInformationCollection> FindAllAsync(
        std::u16string_view selector, std::nullptr_t additionalProperties);

    /// A watcher over the devices the selector names, not yet started.
    static std::shared_ptr<DeviceWatcher> CreateWatcher(std::u16string_view selector);

  private:
    std::u16string id_;
    std::u16string name_;
    DevicePropertyMap properties_;
};

}  // namespace Corvane::Platform
