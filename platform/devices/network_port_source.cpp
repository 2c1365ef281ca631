#include "platform/devices/network_port_source.h"

#include <asio/error.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/runtime/thread_pool.h"
#include "platform/serial/network_port.h"
#include "platform/serial/network_url.h"
#include "platform/serial/open_ports.h"

namespace Corvane::Platform::network_ports {

namespace {

// A configuration file is the user's own short list; a larger one is not read further.
constexpr std::size_t max_file_size = 64 * 1024;

void add_entry(std::string_view item, std::vector<entry>& entries, std::set<std::string>& seen) {
    const auto hash = item.find('#');
    std::string id(item.substr(0, hash));
    std::string name =
        hash == std::string_view::npos ? std::string() : std::string(item.substr(hash + 1));
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) {
        id.pop_back();
    }
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r')) {
        name.pop_back();
    }
    auto url = parse_network_url(id);
    if (!url || !seen.insert(id).second) {
        return;
    }
    entries.push_back(entry{id, name.empty() ? id : name, std::move(*url)});
}

}  // namespace

std::vector<entry> parse(std::string_view text, bool from_file) {
    std::vector<entry> entries;
    std::set<std::string> seen;
    if (from_file) {
        std::size_t start = 0;
        while (start <= text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            std::string_view line = text.substr(start, end - start);
            const auto first = line.find_first_not_of(" \t");
            if (first != std::string_view::npos && line[first] != '#') {
                add_entry(line.substr(first), entries, seen);
            }
            start = end + 1;
        }
        return entries;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = std::min(text.find_first_of(" ,\t\n", start), text.size());
        if (end > start) {
            add_entry(text.substr(start, end - start), entries, seen);
        }
        start = end + 1;
    }
    return entries;
}

std::vector<entry> configured() {
    const char* value = std::getenv("CORVANE_NETWORK_PORTS");
    if (value == nullptr || *value == '\0') {
        return {};
    }
    const std::string_view text(value);
    if (text.find(network_url_scheme) == 0 || text.find_first_of(" ,") != std::string_view::npos) {
        return parse(text, false);
    }
    std::ifstream file(value, std::ios::binary);
    if (!file) {
        return {};
    }
    std::string contents(max_file_size, '\0');
    file.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    contents.resize(static_cast<std::size_t>(file.gcount()));
    return parse(contents, true);
}

void find_reachable(std::vector<entry> entries,
                    std::function<void(std::vector<port_record>)> done) {
    if (entries.empty()) {
        done({});
        return;
    }
    struct gathering {
        std::mutex mutex;
        std::vector<entry> entries;
        std::vector<bool> reachable;
        std::size_t left = 0;
        std::function<void(std::vector<port_record>)> done;
    };
    auto g = std::make_shared<gathering>();
    g->entries = std::move(entries);
    g->reachable.assign(g->entries.size(), false);
    g->left = g->entries.size();
    g->done = std::move(done);
    for (std::size_t i = 0; i < g->entries.size(); ++i) {
        network_port::probe(g->entries[i].url, [g, i](bool reachable) {
            {
                std::lock_guard lock(g->mutex);
                g->reachable[i] = reachable;
                if (--g->left != 0) {
                    return;
                }
            }
            std::vector<port_record> records;
            for (std::size_t k = 0; k < g->entries.size(); ++k) {
                if (g->reachable[k]) {
                    const entry& e = g->entries[k];
                    port_record r;
                    r.id = e.id;
                    r.name = e.name;
                    r.properties = {{"Host", e.url.host}, {"Port", std::to_string(e.url.port)}};
                    records.push_back(std::move(r));
                }
            }
            // The probes end on the reactor; the listing goes on on the pool.
            post_to_pool(
                [g, records = std::move(records)]() mutable { g->done(std::move(records)); });
        });
    }
}

watch::watch(removed_handler on_removed) : on_removed_(std::move(on_removed)) {}

watch::~watch() {
    stop();
}

void watch::start() {
    std::weak_ptr<watch> weak = weak_from_this();
    const auto token = open_ports::subscribe([weak](const port_ptr& port) {
        if (auto self = weak.lock()) {
            self->follow(port);
        }
    });
    {
        std::lock_guard lock(mutex_);
        opened_subscription_ = token;
    }
    for (const auto& port : open_ports::held()) {
        follow(port);
    }
}

void watch::stop() {
    std::uint64_t token = 0;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        token = opened_subscription_;
        opened_subscription_ = 0;
    }
    if (token != 0) {
        open_ports::unsubscribe(token);
    }
}

void watch::follow(const port_ptr& port) {
    if (!is_network_id(port->opened_path())) {
        return;
    }
    {
        // A port may be seen twice (subscribed, then found among the held ones): followed once.
        std::lock_guard lock(mutex_);
        std::erase_if(followed_, [](const auto& w) { return w.expired(); });
        if (stopped_ || std::any_of(followed_.begin(), followed_.end(),
                                    [&](const auto& w) { return w.lock() == port; })) {
            return;
        }
        followed_.push_back(port);
    }
    std::weak_ptr<watch> weak = weak_from_this();
    std::weak_ptr<SerialDevice::impl> weak_port = port;
    const std::string id = port->opened_path();
    port->wait_hang_up([weak, weak_port, id](const std::error_code& ec) {
        auto self = weak.lock();
        auto p = weak_port.lock();
        if (!self || !p || ec == asio::error::operation_aborted || p->is_closed()) {
            return;
        }
        {
            std::lock_guard lock(self->mutex_);
            if (self->stopped_) {
                return;
            }
        }
        // The port's hang-up handlers run on the reactor; the watcher's delivery goes to the pool.
        self->on_removed_(id);
    });
}

}  // namespace Corvane::Platform::network_ports
