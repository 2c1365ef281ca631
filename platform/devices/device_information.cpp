#include "platform/devices/device_information.h"

#include <set>

#include "platform/devices/device_sources.h"
#include "platform/devices/device_watcher.h"
#include "platform/devices/network_port_source.h"
#include "platform/devices/udev_source.h"
#include "platform/devices/virtual_port_source.h"
#include "platform/devices/watcher_impl.h"
#include "platform/runtime/text.h"
#include "platform/runtime/thread_pool.h"
#include "platform/serial/tty_policy.h"

namespace Corvane::Platform {

DeviceInformation::DeviceInformation(std::u16string id, std::u16string name,
                                     DevicePropertyMap properties)
    : id_(std::move(id)), name_(std::move(name)), properties_(std::move(properties)) {}

async_operation<DeviceInformationCollection> DeviceInformation::FindAllAsync(
    std::u16string_view selector, std::nullptr_t) {
    const auto sources = parse_selector(selector);
    if (!sources) {
        return async_operation<DeviceInformationCollection>::failed(
            hresult_error(errc::invalid_argument,
                          u"Not a device selector of this platform: " + std::u16string(selector)));
    }
    // The settings are read at the call, on the caller's thread.
    const bool system_ports = tty_policy::system_ports_enabled();
    const bool list_system = sources->system && system_ports;
    const std::string folder = sources->virtual_ports ? tty_policy::virtual_ports_folder() : "";
    auto network =
        sources->network ? network_ports::configured() : std::vector<network_ports::entry>{};
    async_operation<DeviceInformationCollection> operation;
    post_to_worker([operation, list_system, system_ports, folder, network = std::move(network)] {
        try {
            // One reading of the tty driver table and the consoles serves the whole listing.
            tty_policy::system_tables tables;
            std::vector<port_record> records;
            if (list_system) {
                records = udev_source::list(tables);
            }
            for (const auto& e : virtual_ports::find_all(folder, system_ports, tables)) {
                records.push_back(virtual_ports::to_record(e));
            }
            // One device reached twice (two entries linking to one pty, or an entry linking to a
            // system port) is listed once, under its first record: the listing opens each record,
            // and a second one would only find the device held, or report the same port name.
            DeviceInformationCollection collection;
            std::set<dev_t> seen;
            for (const auto& record : records) {
                if (seen.insert(record.device).second) {
                    collection.push_back(to_device_information(record));
                }
            }
            // The network ports are probed all at once, each for a bounded time, and follow
            // the local ones in the order of their configuration.
            network_ports::find_reachable(network, [operation, collection = std::move(collection)](
                                                       std::vector<port_record> reachable) mutable {
                try {
                    for (const auto& record : reachable) {
                        collection.push_back(to_device_information(record));
                    }
                    operation.complete(std::move(collection));
                } catch (...) {
                    operation.fail(to_hresult_error(std::current_exception()));
                }
            });
        } catch (...) {
            operation.fail(to_hresult_error(std::current_exception()));
        }
    });
    return operation;
}

std::shared_ptr<DeviceWatcher> DeviceInformation::CreateWatcher(std::u16string_view selector) {
    const auto sources = parse_selector(selector);
    if (!sources) {
        throw hresult_error(errc::invalid_argument,
                            u"Not a device selector of this platform: " + std::u16string(selector));
    }
    return std::make_shared<DeviceWatcher>(std::make_shared<DeviceWatcher::impl>(*sources));
}

}  // namespace Corvane::Platform
