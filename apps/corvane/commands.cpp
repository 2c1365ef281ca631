#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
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
            return exit_not_found;
        }
        if (const auto why = diagnose(ports, options.port)) {
            report("'" + options.port + "' (" + why->node +
                   ") cannot be opened now: " + why->reason);
            return exit_not_found;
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
        if (found.port == nullptr) {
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
        id_ = found.port->id;
        if (const auto failure = connect(*found.port)) {
            report(key_ + ": " + *failure);
            // The component cannot tell who holds the port; corvane looks, as list --all does.
            if (failure->starts_with(held_prefix)) {
                if (const auto why = holders_reason(found.port->name); !why.empty()) {
                    report(found.port->name + " is " + why);
                }
            }
            return exit_failure;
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
            // std::regex backtracks by recursion, a level or more per byte: on a line of a
            // megabyte it overflows the stack. The search sees a line's first bytes only.
            const auto searched =
                bytes.begin() + static_cast<long>(std::min(bytes.size(), until_searched_bytes));
            if (options_.until && !until_matches(bytes.begin(), searched)) {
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
        report(key_ + ": the device was removed at " + time_of_day() + "; waiting for " + id_ +
               " to come back (Ctrl-C ends)");
        // The component has no arrival notice: corvane watches where ports appear itself.
        ArrivalWatch arrivals;
        std::string last_failure;
        bool announced = false;
        for (;;) {
            const auto ports = host_.list();
            if (!ports) {
                return false;
            }
            const auto same = std::find_if(ports->begin(), ports->end(),
                                           [&](const Port& p) { return p.id == id_; });
            if (same != ports->end()) {
                if (!announced) {
                    report(same->key + ": " + id_ + " is back at " + time_of_day());
                    announced = true;
                }
                const auto failure = connect(*same);
                if (!failure) {
                    return true;
                }
                // Listed but not opened (taken by another program meanwhile, say): said once,
                // and the wait goes on.
                if (*failure != last_failure) {
                    report(same->key + ": " + *failure + "; still waiting");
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
            // The loop watches the operation already (its completion wakes the loop).
            host_.loop.run_until([&] { return op.done(); }, std::nullopt, false);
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

    /// Writes one line; answers false (after reporting why) when the write did not succeed.
    bool write(const std::string& line) {
        auto op = start_write(line);
        host_.loop.watch(op);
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
    bool until_matches(std::string::const_iterator begin, std::string::const_iterator end) const {
        try {
            return std::regex_search(begin, end, *options_.until);
        } catch (const std::regex_error&) {
            // The engine gave up on this line (too complex); it does not count as a match.
            return false;
        }
    }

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
        report(key_ + ": the device was removed");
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
            report("no serial port was found");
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
            for (const std::string& name :
                 {p.name, p.id, std::filesystem::path(p.id).filename().string()}) {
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
            const bool until = s.options().until.has_value();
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
            std::deque<std::string> lines;
            bool input_ended = false;
            bool failed = false;
            std::optional<result_operation> writing;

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
                        lines.push_back(std::move(pending));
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
                    lines.push_back(std::move(line));
                    pending.erase(0, end + 1);
                }
            });

            // One write at a time, in the order the lines were typed.
            s.loop().run_until([&] {
                if (writing && writing->done()) {
                    try {
                        const result answer = writing->get();
                        if (!answer.succeeded()) {
                            s.failure(answer.message());
                            failed = true;
                        }
                    } catch (const hresult_error& e) {
                        s.failure(e.what());
                        failed = true;
                    }
                    writing.reset();
                }
                if (!writing && !lines.empty() && !failed) {
                    writing = s.start_write(lines.front());
                    lines.pop_front();
                    s.loop().watch(*writing);
                }
                return failed || (input_ended && !writing && lines.empty());
            });
            if (writing) {
                // A signal or a removal ended the loop during a write; let the write finish.
                s.finish(*writing);
            }
            s.loop().set_input(-1, nullptr);
            if (failed) {
                return int(exit_failure);
            }
            s.loop().run_for(s.options().wait);
            return int(exit_ok);
        });
    });
}

}  // namespace corvane::cli
