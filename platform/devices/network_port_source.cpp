/*
 * Turns the user's list of network serial ports into entries and problems, probes entries for a
 * listing, and watches opened ports for a lost connection. Configuration text goes through
 * parse_configuration, where add_entry either keeps an item or records why it cannot be used.
 * find_reachable gathers the probe results and stores them in a process-wide table that
 * last_outcome reads. A watch works apart from that: it hears of ports from open_ports, and follow
 * waits for each one's hang-up. It must be owned by a shared_ptr before start, because its
 * callbacks reach it only through weak references.
 */
#include "platform/devices/network_port_source.h"

#include <asio/error.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "platform/runtime/sys.h"
#include "platform/runtime/thread_pool.h"
#include "platform/serial/network_port.h"
#include "platform/serial/network_url.h"
#include "platform/serial/open_ports.h"

namespace Corvane::Platform::network_ports {

namespace {

// A configuration file is the user's own short list; a larger one is not read further.
constexpr std::size_t max_file_size = 64 * 1024;

void add_entry(std::string_view item, configuration& c, std::set<std::string>& seen) {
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
    std::string written(item);
    while (!written.empty() && (written.back() == '\r' || written.back() == ' ')) {
        written.pop_back();
    }
    std::string why;
    auto url = parse_network_url(id, &why);
    if (!url) {
        c.problems.push_back({written, why});
        return;
    }
    if (!seen.insert(id).second) {
        c.problems.push_back({written, "listed already: each port is listed once"});
        return;
    }
    c.entries.push_back(entry{id, name.empty() ? id : name, std::move(*url)});
}

// The outcome of the latest listing's try of each port.
struct outcomes {
    std::mutex mutex;
    std::map<std::string, std::string> by_id;
};
outcomes& latest() {
    // Never freed, so a probe that ends on a worker during process exit still finds a live table.
    static auto* instance = new outcomes;
    return *instance;
}

}  // namespace

configuration parse_configuration(std::string_view text, bool from_file) {
    configuration c;
    std::set<std::string> seen;
    if (from_file) {
        std::size_t start = 0;
        while (start <= text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            std::string_view line = text.substr(start, end - start);
            const auto first = line.find_first_not_of(" \t\r");
            if (first != std::string_view::npos && line[first] != '#') {
                add_entry(line.substr(first), c, seen);
            }
            start = end + 1;
        }
        return c;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        // Adjacent separators give empty pieces: in "a,,b" the second pass has start and end both
        // 2 and adds nothing. A name cannot hold a space here, as the space ends the item.
        const auto end = std::min(text.find_first_of(" ,\t\n", start), text.size());
        if (end > start) {
            add_entry(text.substr(start, end - start), c, seen);
        }
        start = end + 1;
    }
    return c;
}

std::vector<entry> parse(std::string_view text, bool from_file) {
    return parse_configuration(text, from_file).entries;
}

configuration read_configuration() {
    const char* value = std::getenv("CORVANE_NETWORK_PORTS");
    if (value == nullptr || *value == '\0') {
        return {};
    }
    const std::string_view text(value);
    if (text.find(network_url_scheme) == 0 ||
        text.find_first_of(" ,\t\n") != std::string_view::npos) {
        return parse_configuration(text, false);
    }
    struct stat st {};
    if (::stat(value, &st) != 0) {
        // Saved at once, since building the strings below may change errno.
        const int error = errno;
        // Not a file: a single entry of another scheme, or a URL mistyped, is told as such.
        if (text.find("://") != std::string_view::npos) {
            return parse_configuration(text, false);
        }
        return {{},
                {{std::string(text),
                  std::string("no such file, and not a URL (") + std::strerror(error) + ")"}}};
    }
    if (!S_ISREG(st.st_mode)) {
        return {{}, {{std::string(text), "not a file of URLs, one a line"}}};
    }
    std::string contents;
    // One byte more than the bound is asked for, so a file of exactly 65536 bytes is told apart
    // from a longer one.
    if (!sys::read_file(value, contents, max_file_size + 1)) {
        return {{},
                {{std::string(text),
                  std::string("the file cannot be read (") + std::strerror(errno) + ")"}}};
    }
    const bool cut = contents.size() > max_file_size;
    if (cut) {
        // The entries up to the last whole line within the bound are used.
        contents.resize(max_file_size);
        // Dropping the partial last line matters because a shortened URL can still parse: a port
        // 4000 cut to 40 would name another port. With no line end at all, nothing is kept.
        contents.resize(contents.rfind('\n') == std::string::npos ? 0 : contents.rfind('\n'));
    }
    auto c = parse_configuration(contents, true);
    if (cut) {
        c.problems.push_back({std::string(text), "the file is longer than " +
                                                     std::to_string(max_file_size / 1024) +
                                                     " KiB: the lines past that are not read"});
    }
    return c;
}

std::vector<entry> configured() {
    return read_configuration().entries;
}

std::optional<std::string> last_outcome(const std::string& id) {
    auto& o = latest();
    std::lock_guard lock(o.mutex);
    const auto found = o.by_id.find(id);
    if (found == o.by_id.end()) {
        return std::nullopt;
    }
    return found->second;
}

// Each probe writes its reason at its entry's index, and the one that brings left to zero builds
// the records, so they keep the entries' order whatever order the answers come in. done depends on
// every probe calling back exactly once.
void find_reachable(std::vector<entry> entries,
                    std::function<void(std::vector<port_record>)> done) {
    if (entries.empty()) {
        done({});
        return;
    }
    struct gathering {
        std::mutex mutex;
        std::vector<entry> entries;
        std::vector<std::string> why;
        std::size_t left = 0;
        std::function<void(std::vector<port_record>)> done;
    };
    auto g = std::make_shared<gathering>();
    g->entries = std::move(entries);
    g->why.resize(g->entries.size());
    // Set in full before the first probe starts, so an early answer cannot reach zero while others
    // are still to be started.
    g->left = g->entries.size();
    g->done = std::move(done);
    // One deadline for all: a port that has not answered by then costs the listing nothing more,
    // however many there are and whatever their servers do.
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < g->entries.size(); ++i) {
        network_port::probe(
            g->entries[i].id, start, network_listing_bound, [g, i](std::string why) {
                {
                    std::lock_guard lock(g->mutex);
                    g->why[i] = std::move(why);
                    if (--g->left != 0) {
                        return;
                    }
                }
                // Only the last probe gets here. The others wrote under the same mutex before the
                // count reached zero, so why can be read without it from now on.
                std::vector<port_record> records;
                {
                    // Stored before done runs, so a caller that asks last_outcome from there sees
                    // this listing's results.
                    auto& o = latest();
                    std::lock_guard lock(o.mutex);
                    for (std::size_t k = 0; k < g->entries.size(); ++k) {
                        o.by_id.insert_or_assign(g->entries[k].id, g->why[k]);
                    }
                }
                for (std::size_t k = 0; k < g->entries.size(); ++k) {
                    if (g->why[k].empty()) {
                        const entry& e = g->entries[k];
                        port_record r;
                        r.id = e.id;
                        r.name = e.name;
                        r.properties = {{"Host", e.url.host}, {"Port", std::to_string(e.url.port)}};
                        records.push_back(std::move(r));
                    }
                }
                // The probes end on a worker.
                g->done(std::move(records));
            });
    }
}

watch::watch(removed_handler on_removed) : on_removed_(std::move(on_removed)) {}

watch::~watch() {
    stop();
}

// Subscribing comes before the walk over held ports, so one opened in between is not missed.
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

// Final, as stopped_ is never cleared: a later start would follow nothing. The token is zeroed
// under the lock, so a second call does not unsubscribe again. unsubscribe runs outside the lock
// because a subscription callback takes the same mutex in follow.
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
    // The handler holds weak references, so a pending wait keeps neither the watch nor the port
    // alive.
    port->wait_hang_up([weak, weak_port, id](const std::error_code& ec) {
        auto self = weak.lock();
        auto p = weak_port.lock();
        if (!self || !p || ec == asio::error::operation_aborted || p->is_closed()) {
            return;
        }
        {
            // The lock ends before on_removed_ is called, so that handler may call stop without
            // deadlocking.
            std::lock_guard lock(self->mutex_);
            if (self->stopped_) {
                return;
            }
        }
        // The port's hang-up handlers run on the reactor; the watcher's delivery goes to a worker.
        self->on_removed_(id);
    });
}

}  // namespace Corvane::Platform::network_ports
