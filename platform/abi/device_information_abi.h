#pragma once

// The device record's runtime class, Windows.Devices.Enumeration.DeviceInformation, and the
// device map's collection objects, as the component library hands them to a host.

#include <memory>
#include <string>

#include "corvane/foundation.h"
#include "platform/runtime/export.h"
#include "platform/runtime/ordered_map.h"

namespace Corvane::Platform {
class DeviceInformation;
}

namespace Corvane::Abi {

/// The device map as the component builds it.
using device_map =
    Platform::ordered_map<std::u16string, std::shared_ptr<Platform::DeviceInformation>>;

/// The record's object, with one counted reference for the caller; null for a null record. The
/// same record answers the same object while anyone holds it, so hosts can compare records by
/// pointer. Throws hresult_error when memory runs out.
CORVANE_PLATFORM_API IDeviceInformation* project_device_information(
    const std::shared_ptr<Platform::DeviceInformation>& record);

/// The record behind an interface pointer; null for null. Throws hresult_error (E_INVALIDARG)
/// for an object the platform did not make as a device record, whatever interfaces and runtime
/// class name it claims: only the platform's records can be opened by their identifier.
CORVANE_PLATFORM_API std::shared_ptr<Platform::DeviceInformation> device_information_of(
    IDeviceInformation* object);

/// The map object over the component's own map, with one counted reference for the caller.
/// Changes through it change `map`.
CORVANE_PLATFORM_API IMap_String_DeviceInformation* project_device_map(
    std::shared_ptr<device_map> map);

}  // namespace Corvane::Abi
