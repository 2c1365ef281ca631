#include "platform/serial/serial_device.h"

#include "platform/runtime/text.h"
#include "platform/runtime/thread_pool.h"
#include "platform/serial/device_selector.h"
#include "platform/serial/network_port.h"
#include "platform/serial/network_url.h"
#include "platform/serial/serial_port.h"
#include "platform/serial/tty_policy.h"

namespace Corvane::Platform {

SerialDevice::SerialDevice(std::shared_ptr<impl> state) : impl_(std::move(state)) {}

SerialDevice::~SerialDevice() {
    Close();
}

std::u16string SerialDevice::GetDeviceSelector() {
    return std::u16string(all_serial_devices_selector);
}

async_operation<std::shared_ptr<SerialDevice>> SerialDevice::FromIdAsync(
    std::u16string_view deviceId) {
    return FromIdAsync(deviceId, OpenPurpose::Connection);
}

async_operation<std::shared_ptr<SerialDevice>> SerialDevice::FromIdAsync(
    std::u16string_view deviceId, OpenPurpose purpose) {
    // The settings are read here, on the caller's thread, so that the open follows the
    // environment as it was at the call.
    std::string path = to_utf8(deviceId);
    const bool system_ports = tty_policy::system_ports_enabled();
    async_operation<std::shared_ptr<SerialDevice>> operation;
    if (is_network_id(path)) {
        // A network port is connected and negotiated on the reactor, without a thread of its
        // own; a malformed identifier answers null without a connection attempt.
        try {
            network_port::open(path, [operation](std::shared_ptr<impl> port) {
                operation.complete(port ? std::make_shared<SerialDevice>(std::move(port))
                                        : nullptr);
            });
        } catch (...) {
            operation.fail(to_hresult_error(std::current_exception()));
        }
        return operation;
    }
    const bool refuse_held = purpose == OpenPurpose::Connection;
    auto open = [operation, path = std::move(path), system_ports, refuse_held] {
        try {
            auto port = tty_port::open(path, system_ports, refuse_held);
            operation.complete(port ? std::make_shared<SerialDevice>(std::move(port)) : nullptr);
        } catch (...) {
            operation.fail(to_hresult_error(std::current_exception()));
        }
    };
    if (on_worker_thread()) {
        // Opening makes a few non-blocking system calls and never waits on the device, so a
        // worker does it at once: handing it to another worker would only add a wake-up (a
        // listing opens every port in turn). The reactor's thread hands it on: the opener's
        // continuation would run there.
        open();
    } else {
        post_to_worker(std::move(open));
    }
    return operation;
}

std::u16string SerialDevice::PortName() const {
    return impl_->node16();
}

bool SerialDevice::IsStillPresent() const {
    return impl_->still_present();
}

std::uint32_t SerialDevice::BaudRate() const {
    return impl_->baud();
}

void SerialDevice::BaudRate(std::uint32_t value) {
    impl_->set_baud(value);
}

bool SerialDevice::IsDataTerminalReadyEnabled() const {
    return impl_->dtr();
}

void SerialDevice::IsDataTerminalReadyEnabled(bool value) {
    impl_->set_dtr(value);
}

std::shared_ptr<Platform::InputStream> SerialDevice::InputStream() const {
    if (impl_->is_closed()) {
        throw impl_->closed_error();
    }
    return std::make_shared<Platform::InputStream>(
        std::make_shared<Platform::InputStream::impl>(impl_));
}

std::shared_ptr<Platform::OutputStream> SerialDevice::OutputStream() const {
    if (impl_->is_closed()) {
        throw impl_->closed_error();
    }
    return std::make_shared<Platform::OutputStream>(
        std::make_shared<Platform::OutputStream::impl>(impl_));
}

void SerialDevice::Close() {
    if (impl_) {
        impl_->close();
    }
}

}  // namespace Corvane::Platform
