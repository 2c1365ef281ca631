#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "arrival_watch.h"
#include "event_loop.h"
#include "output.h"
#include "port_diagnosis.h"
#include "port_lookup.h"
#include "port_survey.h"
#include "term.h"

namespace corvane::cli {

namespace {

using namespace std::chrono_literals;

/// How the component answers a connection to a port that it could not open although access is
/// allowed: another program holds it.
constexpr std::string_view held_prefix = "Unknown error, possibly opened by another app : ";

/// While monitor --reconnect waits for the device to come back, it lists the ports again when
/// something arrives where ports appear, a moment later (udev makes a port's links and sets its
/// permissions after the node appears), and at the latest after the fallback interval (a
/// virtual port's entry whose target comes back makes no event). Without inotify, it lists the
/// ports at the short interval.
constexpr auto arrival_settle = 100ms;
constexpr auto reconnect_fallback = 5s;
constexpr auto reconnect_interval = 500ms;

/// Why the connection to the port with this Id ended, as " (the server closed the connection)",
/// when the port knows it (a network port does); the component only says it was removed.
std::string removal_detail(const std::string& id) {
    const std::string why = network_survey::removal_reason(id);
    return why.empty() ? std::string() : " (" + why + ")";
}

void report(std::string_view message) {
    // Whatever was printed on standard output comes first, also when it is a pipe.
    flush_output();
    std::fprintf(stderr, "corvane: %.*s\n", static_cast<int>(message.size()), message.data());
}

/// Why standard output failed, reported once.
int report_output_failure() {
    const int error = output_error();
    if (error == EPIPE) {
        report("standard output was closed by its reader");
        return exit_output_closed;
    }
    report(std::string("cannot write to standard output: ") + std::strerror(error));
    return exit_failure;
}

/// What every command needs: the component, activated from its library, and the main view
/// pumped by the loop on this thread.
struct Host {
    explicit Host(const Options& options)
        : library(options.library), loop(view), usb(usb::activate(library)) {}

    component_library library;
    main_view view;
    EventLoop loop;
    corvane::usb usb;

    /// Lists the ports; nothing when a signal ended the wait.
    std::optional<std::vector<Port>> list() {
        auto op = usb.get_device_list();
        loop.watch(op);
        loop.run_until([&] { return op.done(); });
        if (!op.done()) {
            return std::nullopt;
        }
        return ports_of(op.get());
    }
};

int report_not_found(const Options& options, const Lookup& found, const std::vector<Port>& ports,
                     const DirectPort& direct) {
    if (found.others.empty()) {
        if (!direct.refusal().empty()) {
            report("'" + options.port + "' cannot be used: " + direct.refusal());
            // A console is there but never opened; the other refusals name no serial port.
            return direct.console() ? exit_unavailable : exit_not_found;
        }
        if (const auto why = diagnose(ports, options.port)) {
            // Present, but not to be had now: a script can tell this from a port that is gone.
            report("'" + options.port + "' (" + why->node +
                   ") cannot be opened now: " + why->reason);
            return exit_unavailable;
        }
    }
    if (!found.others.empty()) {
        report("'" + options.port + "' names more than one port:");
        for (const Port* p : found.others) {
            std::fprintf(stderr, "  %s  (%s)\n", p->key.c_str(), p->id.c_str());
        }
        return exit_not_found;
    }
    report("no port '" + options.port + "' in the device map" +
           (ports.empty() ? std::string(" (no serial port was found)") : ":"));
    for (const auto& p : ports) {
        std::fprintf(stderr, "  %s  (%s)\n", p.key.c_str(), p.id.c_str());
    }
    // The listing holds only the ports that can be opened now.
    std::fputs("'corvane list --all' also shows the ports that cannot be opened now, and why.\n",
               stderr);
    return exit_not_found;
}

/// One connection to the port that PORT names, for monitor, send and term: it registers the
/// callbacks, connects, runs the command's body, and ends with a disconnection or the removal.
class Session : public TermConnection {
  public:
    explicit Session(const Options& options)
        : options_(options),
          direct_(options.port),
          host_(options),
          timestamps_(options.timestamps) {}

    int run(const std::function<int(Session&)>& body) {
        const auto ports = host_.list();
        if (!ports) {
            return exit_interrupted;
        }
        const Lookup found = find_port(*ports, options_.port);
        // monitor --reconnect waits for a port that is not there yet, as for one that was
        // unplugged; a name that is refused, names several ports or a port that cannot be
        // opened now is answered at once.
        const bool awaited = found.port == nullptr && options_.reconnect && found.others.empty() &&
                             direct_.refusal().empty() && !diagnose(*ports, options_.port);
        if (found.port == nullptr && !awaited) {
            return report_not_found(options_, found, *ports, direct_);
        }
        if (!options_.log.empty()) {
            log_.reset(std::fopen(options_.log.c_str(), "a"));
            if (!log_) {
                report("cannot open the log " + options_.log + ": " + std::strerror(errno));
                return exit_failure;
            }
        }
        EventLoop& loop = host_.loop;
        // The removal callback stays registered across disconnections; it runs on this thread.
        host_.usb.register_device_removed_callback([&loop] { loop.note_removal(); });
        if (awaited) {
            report("no port '" + options_.port +
                   "' in the device map; waiting for it to appear (Ctrl-C ends)");
            const std::string& text = options_.port;
            if (!await_port(
                    [&text](const std::vector<Port>& listed) {
                        return find_port(listed, text).port;
                    },
                    "appeared")) {
                return end(exit_ok);
            }
        } else {
            id_ = found.port->id;
            if (const auto failure = connect(*found.port)) {
                report(key_ + ": " + *failure);
                // The component cannot tell who holds the port; corvane looks, as list --all
                // does. Another program's hold is one that can end: not a port that is gone.
                if (failure->starts_with(held_prefix)) {
                    if (const auto why = holders_reason(found.port->name); !why.empty()) {
                        report(found.port->name + " is " + why);
                    }
                    return exit_unavailable;
                }
                return exit_failure;
            }
        }

        int code = exit_ok;
        if (!loop.stopped()) {
            code = body(*this);
        }
        return end(code);
    }

    /// Registers the read callback (every disconnection removes it, an unplug's included) and
    /// connects to `port`. Answers nothing when connected, else the component's message.
    std::optional<std::string> connect(const Port& port) {
        key_ = port.key;
        port_name_ = port.name;
        EventLoop& loop = host_.loop;
        // It runs on this thread, inside the loop's pumping of the main view.
        host_.usb.register_read_callback([this, &loop](std::u16string_view line) {
            // The component gives each received byte as one character; print the bytes as the
            // device sent them, so that its UTF-8 shows as UTF-8.
            const std::string bytes = received_bytes(line);
            const std::string time = timestamps_ ? time_of_day() + "  " : std::string();
            ++received_;
            log_line(time + bytes);
            if (options_.until && !RE2::PartialMatch(bytes, *options_.until)) {
                return;
            }
            ++matched_;
            const std::string shown = time + (options_.escape ? escape_controls(bytes) : bytes);
            if (!(printer_ ? printer_(shown) : print_line(shown))) {
                loop.note_output_failure();
            }
        });
        auto connecting = host_.usb.connect(port.device);
        const result answer = finish(connecting);
        if (!answer.succeeded()) {
            return answer.message();
        }
        connected_ = true;
        status(answer.message());
        return std::nullopt;
    }

    /// After an unplug: waits for the device with the same Id to be listed again and connects
    /// to it. Answers false when a signal (or a failed output) ended the wait first.
    bool reconnect() {
        EventLoop& loop = host_.loop;
        connected_ = false;
        loop.clear_removal();
        report(key_ + ": the device was removed at " + time_of_day() + removal_detail(id_) +
               "; waiting for " + id_ + " to come back (Ctrl-C ends)");
        const std::string id = id_;
        return await_port(
            [&id](const std::vector<Port>& listed) -> const Port* {
                const auto same = std::find_if(listed.begin(), listed.end(),
                                               [&](const Port& p) { return p.id == id; });
                return same != listed.end() ? &*same : nullptr;
            },
            "is back");
    }

    /// Lists the ports until `pick` finds the one awaited in a listing, and connects to it; its
    /// arrival is reported once, as "KEY: ID <arrived> at TIME". Answers false when a signal (or
    /// a failed output) ended the wait first.
    bool await_port(const std::function<const Port*(const std::vector<Port>&)>& pick,
                    std::string_view arrived) {
        // The component has no arrival notice: corvane watches where ports appear itself.
        ArrivalWatch arrivals;
        std::string last_failure;
        bool announced = false;
        for (;;) {
            const auto ports = host_.list();
            if (!ports) {
                return false;
            }
            if (const Port* port = pick(*ports)) {
                if (!announced) {
                    report(port->key + ": " + port->id + " " + std::string(arrived) + " at " +
                           time_of_day());
                    announced = true;
                }
                id_ = port->id;
                const auto failure = connect(*port);
                if (!failure) {
                    return true;
                }
                // Listed but not opened (taken by another program meanwhile, say): said once,
                // and the wait goes on.
                if (*failure != last_failure) {
                    report(port->key + ": " + *failure + "; still waiting");
                    last_failure = *failure;
                }
            }
            if (!wait_for_arrival(arrivals)) {
                return false;
            }
        }
    }

    /// Sleeps in the loop until something arrives where ports appear (and a moment more), or the
    /// fallback interval passes; answers false when a signal or a failed output ended it.
    bool wait_for_arrival(ArrivalWatch& arrivals) {
        EventLoop& loop = host_.loop;
        if (arrivals.fd() < 0) {
            loop.run_for(reconnect_interval);
            return !loop.stopped();
        }
        bool arrived = false;
        loop.set_input(arrivals.fd(), [&] { arrived = arrivals.drain() || arrived; });
        loop.run_until([&] { return arrived; }, EventLoop::clock::now() + reconnect_fallback);
        if (arrived && !loop.stopped()) {
            loop.run_for(arrival_settle);
        }
        loop.set_input(-1, nullptr);
        // What arrived meanwhile is seen by the listing that follows.
        arrivals.drain();
        return !loop.stopped();
    }

    /// Waits for an operation to finish even when a signal or a removal arrives meanwhile:
    /// the component finishes every operation promptly, and its answer decides what follows.
    template <class Abi>
    typename async_operation<Abi>::value_type finish(async_operation<Abi>& op) {
        host_.loop.watch(op);
        host_.loop.run_until([&] { return op.done(); }, std::nullopt, false);
        return op.get();
    }

    /// Starts writing one line, with the line ending asked for, and logs it as sent.
    result_operation start_write(const std::string& line) {
        if (options_.echo) {
            std::fprintf(stderr, "> %s\n", line.c_str());
        }
        log_line((timestamps_ ? time_of_day() + "  " : std::string()) + "> " + line);
        return host_.usb.write(line + options_.eol);
    }

    result_operation send(const std::string& text, bool as_line) override {
        if (as_line) {
            return start_write(text);
        }
        log_line((timestamps_ ? time_of_day() + "  " : std::string()) + "> " + text);
        return host_.usb.write(text);
    }
    bool settle(result_operation& op) override {
        try {
            const result answer = op.get();
            if (!answer.succeeded()) {
                failure(answer.message());
                return false;
            }
        } catch (const hresult_error& e) {
            failure(e.what());
            return false;
        }
        return true;
    }
    void set_printer(std::function<bool(std::string_view)> printer) override {
        printer_ = std::move(printer);
    }
    bool toggle_timestamps() override { return timestamps_ = !timestamps_; }

    void note_unsent(std::size_t lines, std::string why) override {
        unsent_ = lines;
        unsent_why_ = std::move(why);
    }

    /// Writes one line; answers false (after reporting why) when the write did not succeed, or
    /// did not finish within write_bound: the device stopped taking data. A signal that arrives
    /// meanwhile is taken after it.
    bool write(const std::string& line) {
        auto op = start_write(line);
        host_.loop.watch(op);
        const std::size_t size = line.size() + options_.eol.size() + 1;
        host_.loop.run_until([&] { return op.done(); }, EventLoop::clock::now() + write_bound(size),
                             false);
        if (!op.done()) {
            report(key_ + ": " + stalled_write(size));
            return false;
        }
        return settle(op);
    }

    /// Reports why an operation failed, unless the device was removed meanwhile: then the
    /// removal is the news, and it is reported at the end.
    void failure(std::string_view message) const {
        if (!host_.loop.removed()) {
            report(key_ + ": " + std::string(message));
        }
    }

    EventLoop& loop() override { return host_.loop; }
    /// The number of lines received so far.
    unsigned long received() const { return received_; }
    /// The number of lines received so far that --until matches (all of them without it).
    unsigned long matched() const { return matched_; }
    corvane::usb& usb() { return host_.usb; }
    const Options& options() const { return options_; }
    void status(std::string_view message) const {
        if (!options_.quiet) {
            report(key_ + ": " + std::string(message));
        }
    }

  private:
    /// Appends a line to the log and flushes it; a failure ends the session.
    void log_line(const std::string& line) {
        if (!log_ || log_error_ != 0) {
            return;
        }
        errno = 0;
        if (std::fwrite(line.data(), 1, line.size(), log_.get()) != line.size() ||
            std::fputc('\n', log_.get()) == EOF || std::fflush(log_.get()) != 0) {
            log_error_ = errno != 0 ? errno : EIO;
            host_.loop.note_output_failure();
        }
    }

    /// The status for a failed output, when one failed, else `code`.
    int output_status(int code) const {
        if (log_error_ != 0) {
            report("cannot write to the log " + options_.log + ": " + std::strerror(log_error_));
            return exit_failure;
        }
        return check_output(code);
    }

    int end(int code) {
        EventLoop& loop = host_.loop;
        if (unsent_ > 0) {
            report(key_ + ": " + std::to_string(unsent_) + (unsent_ == 1 ? " line" : " lines") +
                   " not sent: " + unsent_why_);
        }
        if (!connected_ && !loop.removed()) {
            // It ended while waiting for the device to come back: nothing is connected.
            return output_status(code);
        }
        if (!loop.removed()) {
            const result answer = host_.usb.disconnect();
            if (answer.succeeded()) {
                // corvane's own words: the component's answer reads as if the device went away.
                if (!options_.quiet) {
                    report("disconnected from " + port_name_);
                }
                return output_status(code);
            }
            // Not connected any more although nobody disconnected: the device was removed and
            // the removal notice is on its way to this thread.
            loop.run_until([&] { return loop.removed(); }, EventLoop::clock::now() + 5s, false);
            if (!loop.removed()) {
                report(key_ + ": " + answer.message());
                return exit_failure;
            }
        }
        report(key_ + ": the device was removed" + removal_detail(id_));
        return exit_removed;
    }

    const Options& options_;
    // Before the host: the component must find the private folder when it is activated.
    DirectPort direct_;
    Host host_;
    std::string key_;
    std::string port_name_;
    std::string id_;
    bool connected_ = false;
    unsigned long received_ = 0;
    unsigned long matched_ = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> log_{nullptr, &std::fclose};
    int log_error_ = 0;
    bool timestamps_;
    std::function<bool(std::string_view)> printer_;
    std::size_t unsent_ = 0;
    std::string unsent_why_;
};

/// Runs a command, turning what the libraries throw into a message and a failure status.
int guarded(const std::function<int()>& command) {
    try {
        return command();
    } catch (const hresult_error& e) {
        report(e.what());
    } catch (const std::exception& e) {
        report(e.what());
    }
    return exit_failure;
}

/// Appends the JSON objects of the ports that cannot be opened now to the array in `out`.
void append_unavailable_json(std::string& out, const std::vector<Unavailable>& unavailable) {
    for (const auto& u : unavailable) {
        out += out.size() > 1 ? ",\n " : "\n ";
        out += "{\"key\": null, \"port\": " + json_string(u.node) +
               ", \"id\": " + json_string(u.id) + ", \"name\": " + json_string(u.name);
        for (const char* field :
             {"vendor_id", "product_id", "serial_number", "manufacturer", "product"}) {
            out += ", \"" + std::string(field) + "\": null";
        }
        out += ", \"available\": false, \"reason\": " + json_string(u.reason) +
               ", \"cause\": " + json_string(u.cause) + ", \"holders\": [";
        for (std::size_t i = 0; i < u.holders.size(); ++i) {
            out += (i == 0 ? "" : ", ") + std::string("{\"pid\": ") +
                   std::to_string(u.holders[i].pid) +
                   ", \"program\": " + json_string(u.holders[i].program) + "}";
        }
        out += "]}";
    }
}

}  // namespace

int check_output(int code) {
    if (flush_output()) {
        return code;
    }
    return report_output_failure();
}

int run_list(const Options& options) {
    return guarded([&] {
        Host host(options);
        const auto ports = host.list();
        if (!ports) {
            return int(exit_interrupted);
        }
        std::vector<Unavailable> unavailable;
        if (options.all) {
            unavailable = unavailable_ports(*ports);
        }
        const auto property = [](const Port& p, const char* name) {
            return p.device ? p.device.property(name).value_or("") : std::string();
        };
        if (options.json) {
            std::string out = "[";
            for (const auto& p : *ports) {
                out += out.size() > 1 ? ",\n " : "\n ";
                out += "{\"key\": " + json_string(p.key) + ", \"port\": " + json_string(p.name) +
                       ", \"id\": " + json_string(p.id) +
                       ", \"name\": " + json_string(p.device ? p.device.name() : "");
                for (const auto& [field, name] :
                     {std::pair{"vendor_id", "VendorId"}, std::pair{"product_id", "ProductId"},
                      std::pair{"serial_number", "SerialNumber"},
                      std::pair{"manufacturer", "Manufacturer"}, std::pair{"product", "Product"}}) {
                    const auto value = p.device ? p.device.property(name) : std::nullopt;
                    out += ", \"" + std::string(field) +
                           "\": " + (value ? json_string(*value) : std::string("null"));
                }
                if (options.all) {
                    out += ", \"available\": true, \"reason\": null";
                }
                out += "}";
            }
            if (options.all) {
                append_unavailable_json(out, unavailable);
            }
            out += out.size() == 1 ? "]" : "\n]";
            print_line(out);
            return check_output(exit_ok);
        }
        std::vector<std::vector<std::string>> rows = {{"KEY", "ID", "NAME", "VID:PID", "SERIAL"}};
        for (const auto& p : *ports) {
            const std::string vendor = property(p, "VendorId");
            const std::string product = property(p, "ProductId");
            const std::string serial = property(p, "SerialNumber");
            rows.push_back({p.key, p.id, p.device ? p.device.name() : "",
                            vendor.empty() && product.empty() ? "-" : vendor + ":" + product,
                            serial.empty() ? "-" : serial});
        }
        std::fputs(format_table(rows).c_str(), stdout);
        if (!unavailable.empty()) {
            std::vector<std::vector<std::string>> others = {{"NOT AVAILABLE", "ID", "REASON"}};
            for (const auto& u : unavailable) {
                others.push_back({u.node, u.id, u.reason});
            }
            std::fputs(("\n" + format_table(others)).c_str(), stdout);
        }
        if (!flush_output()) {
            return report_output_failure();
        }
        if (ports->empty() && unavailable.empty()) {
            // The listing holds only the ports that can be opened now: say when there are
            // others, which a plain listing does not look for.
            const std::size_t present = options.all ? 0 : unavailable_ports(*ports).size();
            if (present == 0) {
                report("no serial port was found");
            } else {
                report("no serial port can be opened now, but " + std::to_string(present) +
                       (present == 1 ? " port is" : " ports are") +
                       " present that cannot be: 'corvane list --all' shows them and why");
            }
        }
        return int(exit_ok);
    });
}

int run_list_names(const Options& options) {
    // Shell completion calls this while the user types: any failure is a silent empty answer.
    try {
        Host host(options);
        const auto ports = host.list();
        if (!ports) {
            return exit_interrupted;
        }
        std::vector<std::string> names;
        for (const auto& p : *ports) {
            // A network port's configured name is a PORT too.
            const std::string label = p.id.starts_with("rfc2217://") ? p.label : std::string();
            for (const std::string& name :
                 {p.name, p.id, std::filesystem::path(p.id).filename().string(), label}) {
                if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
                    names.push_back(name);
                }
            }
        }
        for (const auto& name : names) {
            if (!print_line(name)) {
                return exit_failure;
            }
        }
        return flush_output() ? int(exit_ok) : int(exit_failure);
    } catch (...) {
        return exit_failure;
    }
}

int run_monitor(const Options& options) {
    return guarded([&] {
        Session session(options);
        return session.run([](Session& s) {
            for (;;) {
                s.loop().run_until([] { return false; });
                // A signal or a failed output ends it; an unplug does unless --reconnect.
                const EventLoop& loop = s.loop();
                if (!s.options().reconnect || !loop.removed() || loop.interrupted() != 0 ||
                    loop.output_failed()) {
                    return int(exit_ok);
                }
                if (!s.reconnect()) {
                    return int(exit_ok);
                }
            }
        });
    });
}

int run_send(const Options& options) {
    return guarded([&] {
        Session session(options);
        return session.run([](Session& s) {
            const auto& lines = s.options().lines;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (!s.write(lines[i])) {
                    return int(exit_failure);
                }
                if (s.loop().stopped()) {
                    break;
                }
                if (i + 1 < lines.size() && s.options().interval.count() > 0) {
                    s.loop().run_for(s.options().interval);
                }
            }
            // With --until, the wait is for lines that match: one, or as many as --count says.
            const bool until = s.options().until != nullptr;
            const unsigned long count = until && s.options().count == 0 ? 1 : s.options().count;
            s.loop().run_until([&] { return count != 0 && s.matched() >= count; },
                               EventLoop::clock::now() + s.options().wait);
            if (s.loop().interrupted() != 0) {
                return int(exit_interrupted);
            }
            if (until && !s.loop().stopped() && s.matched() < count) {
                report("the wait ended before " +
                       (count == 1 ? std::string("a line") : std::to_string(count) + " lines") +
                       " matching '" + s.options().until_pattern + "' arrived (" +
                       std::to_string(s.matched()) + " did)");
                return int(exit_no_match);
            }
            return int(exit_ok);
        });
    });
}

int run_term(const Options& options) {
    return guarded([&] {
        Session session(options);
        if (interactive_terminal()) {
            return session.run(
                [&](Session& s) { return run_interactive_term(s, options.escape_key); });
        }
        return session.run([](Session& s) {
            std::string pending;
            bool input_ended = false;
            Outbox outbox(s);

            // Standard input stays blocking (it is shared with the shell when it is a
            // terminal); the loop reads it only when poll says it is readable, and one read then
            // answers what is there without waiting.
            s.loop().set_input(STDIN_FILENO, [&] {
                char chunk[4096];
                const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    return;
                }
                if (n <= 0) {
                    // End of input: a last line without a line feed still goes out.
                    if (!pending.empty()) {
                        outbox.push(std::move(pending), true);
                    }
                    input_ended = true;
                    s.loop().set_input(-1, nullptr);
                    return;
                }
                pending.append(chunk, static_cast<std::size_t>(n));
                for (auto end = pending.find('\n'); end != std::string::npos;
                     end = pending.find('\n')) {
                    std::string line = pending.substr(0, end);
                    if (!line.empty() && line.back() == '\r') {
                        line.pop_back();
                    }
                    outbox.push(std::move(line), true);
                    pending.erase(0, end + 1);
                }
            });

            // One write at a time, in the order the lines came; a signal ends it at once.
            const Outbox::End end = outbox.run([&] { return input_ended; });
            s.loop().set_input(-1, nullptr);
            const int code = outbox.close(end);
            if (end != Outbox::End::sent) {
                return code;
            }
            s.loop().run_for(s.options().wait);
            return int(exit_ok);
        });
    });
}

}  // namespace corvane::cli
