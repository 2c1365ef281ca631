#include "boundary/usb_factory.h"

#include <memory>

#include "boundary/usb_projection.h"

namespace Corvane::Boundary {

using namespace Abi;

HRESULT usb_factory::ActivateInstance(IInspectable** instance) {
    clear(instance);
    auto projection = make<usb_projection>(USB::Create());
    if (instance) {
        // IUSBClass is based on IInspectable: its pointer is the instance's IInspectable too.
        *instance = reinterpret_cast<IInspectable*>(projection->detach_as<Corvane_IUSBClass>());
    }
    return S_OK;
}

HRESULT usb_factory::get_Current(Corvane_IUSBClass** current) {
    clear(current);
    auto& shared = usb_projection::shared();
    if (current) {
        *current = shared.detach_as<Corvane_IUSBClass>();
    }
    return S_OK;
}

}  // namespace Corvane::Boundary
