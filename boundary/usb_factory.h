#pragma once

// The factory of Corvane.USB: IActivationFactory makes independent instances, IUSBStatic answers
// the shared one. One factory exists per process, made by the library's initialisation.

#include "boundary/abi_types.h"

namespace Corvane::Boundary {

class usb_factory final
    : public Abi::implements<usb_factory, IActivationFactory, Corvane_IUSBStatic> {
  public:
    /// The factory lives as long as the process: surplus Releases leave it working.
    usb_factory() : implements(immortal) {}

    HRESULT ActivateInstance(IInspectable** instance);
    HRESULT get_Current(Corvane_IUSBClass** current);

    std::u16string_view runtime_class_name() const noexcept override { return Abi::usb_class_name; }
};

}  // namespace Corvane::Boundary
