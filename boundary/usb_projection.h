#pragma once

// The projection of a USB instance as Corvane.IUSBClass: each slot checks its pointers,
// converts its arguments, calls the member, and converts the answer. No logic and no locks of
// its own.

#include <memory>

#include "boundary/abi_types.h"

namespace Corvane::Boundary {

class usb_projection final : public Abi::implements<usb_projection, Corvane_IUSBClass> {
  public:
    /// The projection of an instance the host made; it owns its share of the instance.
    explicit usb_projection(std::shared_ptr<USB> instance);

    /// The projection of the shared instance, which lives as long as the process.
    static usb_projection& shared();

    HRESULT ConnectToDevice(IDeviceInformation* deviceInfo,
                            IAsyncOperation_Corvane_Result** operation);
    HRESULT DisconnectDevice(Corvane_Result* result);
    HRESULT GetDeviceList(IAsyncOperation_IMap_String_DeviceInformation** operation);
    HRESULT RegisterDeviceRemovedCallback(Corvane_DeviceRemovedCallback* callback);
    HRESULT RegisterReadCallback(Corvane_ReadCallback* callback, Corvane_Result* result);
    HRESULT RemoveReadCallback(Corvane_Result* result);
    HRESULT Write(HSTRING data, IAsyncOperation_Corvane_Result** operation);

    std::u16string_view runtime_class_name() const noexcept override { return Abi::usb_class_name; }

  private:
    usb_projection(immortal_t, std::shared_ptr<USB> instance);

    const std::shared_ptr<USB> usb_;
};

}  // namespace Corvane::Boundary
