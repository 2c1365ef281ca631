/*
 * Keeps the process's opened ports and the subscribers to new ones under a single mutex. Ports are
 * held weakly, so being listed keeps none open; add() drops expired entries and held() also skips
 * closed ports.
 */
#include "platform/serial/open_ports.h"

#include <map>
#include <mutex>

namespace Corvane::Platform::open_ports {

namespace {

struct registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<SerialDevice::impl>> ports;
    std::map<std::uint64_t, std::shared_ptr<const opened_handler>> handlers;
    std::uint64_t next_token = 1;
};

registry& the_registry() {
    // Never destroyed: devices may still be closed by objects torn down at exit.
    static auto* instance = new registry;
    return *instance;
}

}  // namespace

void add(const port_ptr& port) {
    auto& r = the_registry();
    std::vector<std::shared_ptr<const opened_handler>> handlers;
    {
        std::lock_guard lock(r.mutex);
        std::erase_if(r.ports, [](const auto& p) { return p.expired(); });
        r.ports.push_back(port);
        // Copied under the lock but called after it, so that a handler may itself call held() or
        // unsubscribe(); the shared pointer keeps it alive if it is unsubscribed meanwhile.
        for (const auto& [token, handler] : r.handlers) {
            handlers.push_back(handler);
        }
    }
    for (const auto& handler : handlers) {
        (*handler)(port);
    }
}

std::vector<port_ptr> held() {
    auto& r = the_registry();
    std::vector<port_ptr> open;
    std::lock_guard lock(r.mutex);
    for (const auto& weak : r.ports) {
        // A tty_port's is_closed() takes the port's own lock under the registry's, so a port must
        // not call in here while holding its own.
        if (auto port = weak.lock(); port && !port->is_closed()) {
            open.push_back(std::move(port));
        }
    }
    return open;
}

std::uint64_t subscribe(opened_handler handler) {
    auto& r = the_registry();
    std::lock_guard lock(r.mutex);
    const std::uint64_t token = r.next_token++;
    r.handlers.emplace(token, std::make_shared<const opened_handler>(std::move(handler)));
    return token;
}

void unsubscribe(std::uint64_t token) {
    auto& r = the_registry();
    std::lock_guard lock(r.mutex);
    r.handlers.erase(token);
}

}  // namespace Corvane::Platform::open_ports
