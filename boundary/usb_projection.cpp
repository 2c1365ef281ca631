#include "boundary/usb_projection.h"

#include <string>

#include "boundary/host_callbacks.h"

namespace Corvane::Boundary {

using namespace Abi;

namespace {

// Answers a Result into the host's record, or drops it when the host gave no location.
HRESULT answer(const Result& value, Corvane_Result* record) {
    if (record) {
        write_result(value, record);
    }
    return S_OK;
}

// Hands an operation object to the host, or drops it when the host gave no location; the work
// behind it runs on either way.
template <class Operation>
HRESULT answer(Operation* operation, Operation** location) {
    if (location) {
        *location = operation;
    } else {
        operation->lpVtbl->Release(operation);
    }
    return S_OK;
}

}  // namespace

usb_projection::usb_projection(std::shared_ptr<USB> instance) : usb_(std::move(instance)) {}

usb_projection::usb_projection(immortal_t, std::shared_ptr<USB> instance)
    : implements(immortal), usb_(std::move(instance)) {}

usb_projection& usb_projection::shared() {
    // Made on the first read of Current and never destroyed, like the instance itself: every
    // get_Current answers this one object, however often the host releases it.
    static usb_projection* const projection = new usb_projection(immortal, USB::Current());
    return *projection;
}

HRESULT usb_projection::ConnectToDevice(IDeviceInformation* deviceInfo,
                                        IAsyncOperation_Corvane_Result** operation) {
    clear(operation);
    // An object of another class fails here, before the member is called: no attempt starts.
    auto record = device_information_of(deviceInfo);
    auto work = usb_->ConnectToDevice(std::move(record));
    return answer(async_operation_object<result_operation>::start(std::move(work)), operation);
}

HRESULT usb_projection::DisconnectDevice(Corvane_Result* result) {
    clear(result);
    return answer(usb_->DisconnectDevice(), result);
}

HRESULT usb_projection::GetDeviceList(IAsyncOperation_IMap_String_DeviceInformation** operation) {
    clear(operation);
    auto work = usb_->GetDeviceList();
    return answer(async_operation_object<device_map_operation>::start(std::move(work)), operation);
}

HRESULT usb_projection::RegisterDeviceRemovedCallback(Corvane_DeviceRemovedCallback* callback) {
    usb_->RegisterDeviceRemovedCallback(device_removed_callback_of(callback));
    return S_OK;
}

HRESULT usb_projection::RegisterReadCallback(Corvane_ReadCallback* callback,
                                             Corvane_Result* result) {
    clear(result);
    // An object that answers Corvane.ReadLinesCallback takes each delivery in one call.
    if (auto lines = read_lines_callback_of(callback)) {
        return answer(usb_->RegisterReadLinesCallback(std::move(lines)), result);
    }
    auto callable = read_callback_of(callback);
    return answer(usb_->RegisterReadCallback(std::move(callable)), result);
}

HRESULT usb_projection::RemoveReadCallback(Corvane_Result* result) {
    clear(result);
    return answer(usb_->RemoveReadCallback(), result);
}

HRESULT usb_projection::Write(HSTRING data, IAsyncOperation_Corvane_Result** operation) {
    clear(operation);
    // The host's handle is borrowed for the call only, which is as long as Write reads the text:
    // it is encoded into the writer before Write returns, so it is not copied.
    auto work = usb_->Write(view_of(data));
    return answer(async_operation_object<result_operation>::start(std::move(work)), operation);
}

}  // namespace Corvane::Boundary
