// The soak: Corvane driven as a busy host drives it, for a minute or longer, through its binary
// interface (the component loaded with dlopen, corvane/corvane.hpp), while virtual boards stream
// numbered lines and are unplugged and plugged back at random moments.
//
// Threads at once: one worker per instance (Current, two constructed instances, and a fresh
// instance for every connection) lists, connects, writes, registers, replaces and removes its
// callbacks and disconnects; two more threads list, write and re-register removal callbacks on
// the shared instances and make and drop instances of their own. Each board is a pseudo-terminal
// linked into a virtual ports folder; its thread streams numbered lines while a host has the port
// open and unplugs it (the pty closed, the entry removed) and plugs it back (a new pty under the
// same entry) at random moments, in the middle of a line included.
//
// What a connection must have received. A board numbers its lines 1, 2, 3, ... (one count for
// its whole life, across plugs) and notes the number of the last line it began to write and the
// last it finished writing. For the interval of one connection:
//   - the lines required are those the board began to write after ConnectToDevice answered
//     "Connected" (lines begun earlier may have been flushed with the stale input of the port,
//     or cut: the first item received may be the end of the line before the first whole one)
//   - up to, for an interval the host ends, the last line the board finished writing before the
//     host decided to disconnect (the worker waits for that line and then calls DisconnectDevice);
//     for an interval an unplug ends, up to the last line received: the kernel throws away what
//     the pty still held when it hung up, as the bytes in an adapter are lost when it is pulled,
//     so only the tail can go (the check also lets the last item be the start of the line after
//     the last whole one, though the component drops a line begun when a connection ends).
//   Every required line arrives once, whole and in order, and no line arrives twice or out of
//   order, and none after DisconnectDevice answered; a connection whose read callback was
//   removed for a while (by its host) may miss lines but still gets none twice, none out of
//   order, none cut in the middle.
//   An unplug may be handled by the component after the host has moved on (it counts removal
//   callbacks, and one owed for an earlier unplug may come late): until then the component still
//   holds the connection and delivers what its reader had buffered to the read callback the host
//   registered for its next connect, which answers "Other device is open". Such lines still count
//   for the unplugged connection, and only while they continue its stream exactly.
// Every unplug of a device that a host held connected (and was not disconnecting at that moment)
// reaches that instance's removal callback once; an unplug that races the host's own
// disconnection may reach it once or not at all.
//
// A fresh instance that the host lets go while connected (half of them while their board is
// silent, the others while it sends; the board stays plugged meanwhile) frees its port within
// 20 seconds, every time.
//
// Afterwards: no descriptor, thread or port is left held (every board's port is free and no
// descriptor of the process points at it), Current and a new instance still connect, receive and
// disconnect (no lock left held), and the resident memory of the last tenth of the run is not
// above that of the first tenth beyond noise.
//
// soak [--seconds S] [--seed N]; CORVANE_SOAK_SECONDS and CORVANE_SOAK_SEED do the same (the
// flags win). 60 s by default, 15 s when CORVANE_SANITIZER=1. The seed is printed; giving it
// again replays the same choices (the timing of the threads still differs from run to run).

#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <span>

#include "corvane/corvane.hpp"
#include "tests/soak/soak_support.h"

namespace {

using namespace std::chrono_literals;
using Corvane::Soak::Watchdog;
using clock_type = std::chrono::steady_clock;

// ---- Failures and figures ----------------------------------------------------------------------

std::mutex failure_lock;
std::vector<std::string> failures;
std::atomic<bool> stopping{false};
std::thread::id ui_thread;

void fail(const std::string& what) {
    std::lock_guard lock(failure_lock);
    std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    failures.push_back(what);
    if (failures.size() >= 25) {
        stopping.store(true);
    }
}

struct Figures {
    std::atomic<std::uint64_t> lists{0}, connects{0}, connected{0}, disconnects{0}, writes{0},
        register_read{0}, remove_read{0}, register_removed{0}, activations{0}, currents{0},
        failed_ops{0};
    std::atomic<std::uint64_t> unplugs{0}, unplugs_connected{0}, unplugs_while_disconnecting{0},
        plugs{0};
    std::atomic<std::uint64_t> lines_checked{0}, sessions_checked{0}, sessions_unchecked{0},
        cut_at_start{0}, cut_at_end{0}, lines_after_disconnect{0}, late_lines{0};
    std::atomic<std::uint64_t> released_connected{0}, released_silent{0}, released_unplugged{0},
        released_taken{0};
    std::uint64_t operations() const {
        return lists + connects + disconnects + writes + register_read + remove_read +
               register_removed + activations + currents;
    }
} figures;

// Every operation is awaited with this deadline; one that does not end by then is a hang.
constexpr auto operation_deadline = 45s;

Watchdog* watchdog = nullptr;
std::atomic<int> next_slot{0};
thread_local int my_slot = -1;
int slot() {
    if (my_slot < 0) {
        my_slot = next_slot.fetch_add(1);
    }
    return my_slot;
}

// Waits for an operation on a thread that is not the user-interface thread; a failure code is
// a completed operation too (counted as failed).
template <class Op>
std::optional<typename Op::value_type> await_op(Op op, const char* what) {
    Watchdog::Activity busy(*watchdog, slot(), what);
    struct state {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto shared = std::make_shared<state>();
    op.on_completed([shared](AsyncStatus) {
        std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->cv.notify_all();
    });
    {
        std::unique_lock lock(shared->mutex);
        if (!shared->cv.wait_for(lock, operation_deadline, [&] { return shared->done; })) {
            std::fprintf(stderr, "FAIL: the operation \"%s\" did not complete\n", what);
            Corvane::Soak::print_all_stacks();
            std::fflush(nullptr);
            ::_exit(3);
        }
    }
    try {
        return op.get();
    } catch (const corvane::hresult_error&) {
        ++figures.failed_ops;
        return std::nullopt;
    }
}

// Waits until `ready` holds, polling; false after the deadline.
template <class F>
bool wait_until(F&& ready, std::chrono::milliseconds deadline) {
    const auto until = clock_type::now() + deadline;
    while (!ready()) {
        if (clock_type::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// ---- Numbered lines
// ------------------------------------------------------------------------------

// Line `seq` of board `board`, without its line feed: "L<board>.<seq>.<payload>.<checksum>". Most
// payloads are short, one in eight up to 1500 characters.
std::string make_line(int board, std::uint64_t seq) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t r = Corvane::Soak::mix((static_cast<std::uint64_t>(board) << 48) ^ seq);
    const std::size_t length = (r & 7) == 0 ? (r >> 8) % 1500 : (r >> 8) % 100;
    std::string line = "L" + std::to_string(board) + "." + std::to_string(seq) + ".";
    for (std::size_t i = 0; i < length; ++i) {
        if (i % 8 == 0) {
            r = Corvane::Soak::mix(r);
        }
        line.push_back(alphabet[(r >> ((i % 8) * 8)) % 36]);
    }
    line.push_back('.');
    char sum[16];
    std::snprintf(sum, sizeof sum, "%08x", Corvane::Soak::checksum(line));
    return line + sum;
}

// The board and number of a whole line; nothing for anything else (a cut line).
std::optional<std::pair<int, std::uint64_t>> parse_line(const std::string& bytes) {
    int board = -1;
    unsigned long long seq = 0;
    if (std::sscanf(bytes.c_str(), "L%d.%llu.", &board, &seq) != 2 || board < 0 || seq == 0) {
        return std::nullopt;
    }
    if (make_line(board, seq) != bytes) {
        return std::nullopt;
    }
    return std::pair{board, static_cast<std::uint64_t>(seq)};
}

// ---- Instances and connections
// -------------------------------------------------------------------

struct Instance {
    std::string name;
    corvane::usb usb;
    std::atomic<int> removals{0};  // removal callbacks that ran
    std::atomic<int> expected{0};  // unplugs of its connected device
    std::atomic<int> optional{0};  // unplugs that raced its own disconnection

    // The last events of its connections, for a message about its removal callbacks.
    std::mutex history_lock;
    std::deque<std::string> history;
    void note(const std::string& event) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            clock_type::now().time_since_epoch())
                            .count() %
                        1000000;
        std::lock_guard guard(history_lock);
        history.push_back(std::to_string(ms) + " ms: " + event);
        if (history.size() > 12) {
            history.pop_front();
        }
    }
    std::string recent() {
        std::lock_guard guard(history_lock);
        std::string out;
        for (const auto& event : history) {
            out += "\n    " + event;
        }
        return out;
    }

    std::function<void()> removal_callback() {
        return [this] {
            if (std::this_thread::get_id() != ui_thread) {
                fail(name + ": the removal callback ran off the user-interface thread");
            }
            ++removals;
            note("removal callback");
        };
    }
};

std::mutex graveyard_lock;
std::vector<std::unique_ptr<Instance>> graveyard;

struct Session {
    int board = 0;
    Instance* instance = nullptr;

    // Guarded by `lock`: what the read callback saw (it runs on the user-interface thread).
    std::mutex lock;
    bool any = false;
    std::uint64_t first_seq = 0;
    std::uint64_t last_seq = 0;
    std::uint64_t lines = 0;
    std::optional<std::string> cut_start, cut_end;
    bool unchecked = false;  // its read callback was removed for a while
    bool closed = false;     // DisconnectDevice answered
    bool verified = false;   // verify() ran: the worker let go of the connection
    bool told = false;       // a malformed line's message carried the instance's history
    // The instance's connection before this one, when an unplug ended it and the host never
    // disconnected: the component may still hold it (its removal not handled yet) and deliver
    // what its reader had buffered, to whichever read callback is registered by then.
    std::shared_ptr<Session> previous;
    std::atomic<std::uint64_t> last_seen{0};

    // Guarded by the board's lock.
    bool unplugged = false;      // the board went while this connection held it
    bool disconnecting = false;  // the host is ending it
    bool cut = false;            // the board went while the host was ending it
    std::uint64_t first_required = 0;
    // The first line the board began after ConnectToDevice was called: no line begun earlier
    // reaches this connection whole.
    std::uint64_t first_possible = 0;
    // For the messages: the instance's removal callbacks and the board's plug when it connected.
    int removals_at_start = 0;
    std::uint64_t generation = 0;

    void on_line(std::u16string_view text) {
        if (std::this_thread::get_id() != ui_thread) {
            fail("a read callback ran off the user-interface thread");
        }
        const std::string bytes = corvane::received_bytes(text);
        std::lock_guard guard(lock);
        if (closed) {
            ++figures.lines_after_disconnect;
            fail(instance->name +
                 ": a line arrived after DisconnectDevice answered: " + bytes.substr(0, 40));
            return;
        }
        const auto parsed = parse_line(bytes);
        if (previous && previous->take_late(parsed, bytes)) {
            return;
        }
        if (parsed && parsed->first == board) {
            const auto seq = parsed->second;
            if (cut_end) {
                fail(instance->name + ": a line cut in the middle of the stream, before line " +
                     std::to_string(seq) + ": " + cut_end->substr(0, 60));
                cut_end.reset();
            }
            if (any && seq <= last_seq) {
                fail(instance->name + ": line " + std::to_string(seq) + " of board " +
                     std::to_string(board) + " after line " + std::to_string(last_seq));
            } else if (any && seq != last_seq + 1 && !unchecked) {
                fail(instance->name + ": lines " + std::to_string(last_seq + 1) + " to " +
                     std::to_string(seq - 1) + " of board " + std::to_string(board) + " lost");
            }
            if (!any) {
                any = true;
                first_seq = seq;
            }
            last_seq = std::max(last_seq, seq);
            ++lines;
            last_seen.store(last_seq);
            return;
        }
        if (!any && !cut_start && !cut_end) {
            cut_start = bytes;
        } else if (!cut_end) {
            cut_end = bytes;
        } else {
            std::string context;
            if (!told) {
                told = true;
                context = std::string(verified ? " (after the connection was checked)" : "") +
                          " [first " + cut_start.value_or("").substr(0, 12) + ", then " +
                          cut_end.value_or("").substr(0, 12) + "]" + instance->recent();
            }
            fail(instance->name + ": a malformed line from board " + std::to_string(board) + ": " +
                 bytes.substr(0, 60) + context);
        }
    }

    // An item arriving in a read callback registered since this connection ended, which
    // continues its stream: the component still delivers this connection's buffered lines.
    // That is the next line of its board (any later one, when the host removed its callback
    // for a while meanwhile and lines went unheard); for a connection that received nothing
    // yet, a line begun after ConnectToDevice was called (the lines begun before the answer
    // are this connection's too, though not required of it), or the end of a line begun before
    // it, cut by the open. Anything else is not this connection's, and is judged by the caller.
    bool take_late(const std::optional<std::pair<int, std::uint64_t>>& parsed,
                   const std::string& bytes) {
        std::lock_guard guard(lock);
        if (!parsed) {
            if (any || cut_start || first_possible == 0) {
                return false;
            }
            bool fits = false;
            for (std::uint64_t s = first_required; s > 0 && s + 64 > first_possible; --s) {
                fits = fits || make_line(board, s).ends_with(bytes);
            }
            if (fits) {
                cut_start = bytes;
                ++figures.late_lines;
            }
            return fits;
        }
        const auto [line_board, seq] = *parsed;
        const bool continues =
            any ? (unchecked ? seq > last_seq : seq == last_seq + 1) : seq >= first_possible;
        if (line_board != board || !continues) {
            return false;
        }
        if (!any) {
            any = true;
            first_seq = seq;
        }
        last_seq = seq;
        ++lines;
        ++figures.late_lines;
        ++figures.lines_checked;
        last_seen.store(last_seq);
        return true;
    }

    std::function<void(std::u16string_view)> callback(const std::shared_ptr<Session>& self) {
        return [self](std::u16string_view text) { self->on_line(text); };
    }

    // For a failure's message: which recent line of which board a piece of a line belongs to.
    std::string whose_piece(const std::string& piece) const {
        for (int b = 0; b <= 3; ++b) {
            const std::uint64_t top = first_required + 64;
            for (std::uint64_t s = top; s > 0 && s + 4096 > top; --s) {
                if (make_line(b, s).find(piece) != std::string::npos) {
                    return "; a piece of board " + std::to_string(b) + "'s line " +
                           std::to_string(s);
                }
            }
        }
        return "; not a piece of any recent line";
    }

    // The checks of the interval's lines, once it has ended. `last_required` is the last line
    // the host waited for before it disconnected (none for an interval an unplug ended).
    void verify(std::optional<std::uint64_t> last_required) {
        std::lock_guard guard(lock);
        verified = true;
        const std::string who = instance->name + " on board " + std::to_string(board) + ": ";
        if (cut_start) {
            bool fits = false;
            if (any) {
                fits = first_seq > 1 && make_line(board, first_seq - 1).ends_with(*cut_start) &&
                       first_seq - 1 < first_required;
                // The lines between it and the first whole one may have come while no read
                // callback was registered: then the end of any line begun before the connection
                // and before the first whole line (the pty holds a few thousand lines at most).
                const std::uint64_t below = std::min(first_seq, first_required);
                for (std::uint64_t s = below - 1; unchecked && !fits && s > 0 && s + 4096 > below;
                     --s) {
                    fits = make_line(board, s).ends_with(*cut_start);
                }
            } else {
                // Nothing whole came: a piece of a line begun before the connection (its end, or
                // its middle when the connection ended before the rest), or the start of the
                // line the board was sending when the connection ended.
                for (std::uint64_t s = first_required; s > 0 && s + 64 > first_required; --s) {
                    fits = fits || make_line(board, s).find(*cut_start) != std::string::npos;
                }
            }
            if (!fits) {
                fail(who +
                     "the first line arrived cut and is not the end of a line sent before "
                     "the connection: " +
                     cut_start->substr(0, 60) + " (" + std::to_string(cut_start->size()) +
                     " bytes; first whole line " + (any ? std::to_string(first_seq) : "none") +
                     ", lines from " + std::to_string(first_required) + " required" +
                     (unchecked ? "; the read callback was removed for a while" : "") +
                     whose_piece(*cut_start) + ")" + instance->recent());
            }
            ++figures.cut_at_start;
        }
        if (cut_end) {
            const std::uint64_t next = any ? last_seq + 1 : first_required;
            bool fits = make_line(board, next).starts_with(*cut_end) ||
                        (!any && make_line(board, next - 1).starts_with(*cut_end));
            if (fits && last_required && next <= *last_required) {
                fits = false;
            }
            if (!fits) {
                fail(who +
                     "the last line arrived cut and is not the start of the line the board "
                     "was sending: " +
                     cut_end->substr(0, 60));
            }
            ++figures.cut_at_end;
        }
        if (unchecked) {
            ++figures.sessions_unchecked;
        } else {
            if (any && first_seq > first_required) {
                fail(who + "lines " + std::to_string(first_required) + " to " +
                     std::to_string(first_seq - 1) + " sent after the connection were lost");
            }
            if (last_required && *last_required >= first_required &&
                (!any || last_seq < *last_required)) {
                fail(who + "lines " + std::to_string(first_required) + " to " +
                     std::to_string(*last_required) +
                     " sent during the connection did not all arrive (last: " +
                     std::to_string(any ? last_seq : 0) + "; removal callbacks meanwhile: " +
                     std::to_string(instance->removals.load() - removals_at_start) + "; plug " +
                     std::to_string(generation) + ")" + instance->recent());
            }
            ++figures.sessions_checked;
        }
        figures.lines_checked += lines;
    }
};

// ---- Boards
// --------------------------------------------------------------------------------------

struct Board {
    int index = 0;
    std::string entry;  // the path in the virtual ports folder: the device's Id

    std::mutex lock;  // guards the fields below, and plugging and unplugging
    bool plugged = false;
    std::uint64_t generation = 0;
    int connects_in_flight = 0;  // a board is not plugged back while a connection is on its way
    Session* active = nullptr;
    Session* disconnecting = nullptr;
    // Connections made to the port: connects answered "Connected", whatever came of them since.
    std::uint64_t connections = 0;
    std::string slave_path;
    int master = -1;

    std::atomic<std::uint64_t> started{0};    // the last line begun
    std::atomic<std::uint64_t> completed{0};  // the last line written whole
    // While above 0 the board sends nothing (a host wants it silent); `quiet` once it stopped.
    std::atomic<int> hush{0};
    std::atomic<bool> quiet{false};
    // While above 0 the board is not unplugged (a host is watching its port).
    std::atomic<int> keep_plugged{0};

    enum class PortState { held, free, taken };
    // The port of plug `since`: free (nobody has it open exclusively or locked), taken (another
    // host has connected to it since `connected` connections were made: it was free for that
    // host's open, and that host may hold it for a while yet), or held. Nothing once the board
    // was unplugged (the port went with it). The port is opened through the master, never by its
    // path: the number of a pty that went may name another board's by now.
    std::optional<PortState> port_state(std::uint64_t since, std::uint64_t connected) {
        std::lock_guard guard(lock);
        if (!plugged || generation != since) {
            return std::nullopt;
        }
        if (connections != connected) {
            return PortState::taken;
        }
        const int fd = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno != EBUSY) {
                fail("cannot open the port of board " + std::to_string(index) +
                     " through its master: " + std::strerror(errno));
            }
            return PortState::held;
        }
        const bool unlocked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return unlocked ? PortState::free : PortState::held;
    }

    bool plug() {
        std::lock_guard guard(lock);
        if (connects_in_flight > 0 || plugged) {
            return false;
        }
        int m = -1;
        int s = -1;
        char name[128] = {};
        if (::openpty(&m, &s, name, nullptr, nullptr) != 0) {
            fail("openpty failed");
            return false;
        }
        termios raw{};
        ::tcgetattr(s, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(s, TCSANOW, &raw);
        ::close(s);
        ::fcntl(m, F_SETFD, FD_CLOEXEC);
        ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
        master = m;
        slave_path = name;
        if (::symlink(slave_path.c_str(), entry.c_str()) != 0) {
            fail("symlink " + entry + " failed");
        }
        plugged = true;
        ++generation;
        ++figures.plugs;
        return true;
    }

    void unplug() {
        std::lock_guard guard(lock);
        if (!plugged) {
            return;
        }
        if (active != nullptr) {
            active->instance->note("unplug of board " + std::to_string(index) + " plug " +
                                   std::to_string(generation) + " while connected");
            active->unplugged = true;
            ++active->instance->expected;
            ++figures.unplugs_connected;
            active = nullptr;
        }
        if (disconnecting != nullptr) {
            disconnecting->instance->note("unplug of board " + std::to_string(index) + " plug " +
                                          std::to_string(generation) + " while disconnecting");
            disconnecting->cut = true;
            ++disconnecting->instance->optional;
            ++figures.unplugs_while_disconnecting;
        }
        ::unlink(entry.c_str());
        ::close(master);
        master = -1;
        plugged = false;
        ++generation;
        ++figures.unplugs;
    }
};

// A board's life: plugged for 50 ms to 1.5 s, unplugged for 20 to 800 ms, streaming lines while a
// host has its port open; one unplug in three comes in the middle of a line.
void run_board(Board& board, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto between = [&](int low, int high) {
        return std::chrono::milliseconds(low + static_cast<int>(rng() % (high - low + 1)));
    };
    board.plug();
    auto unplug_at = clock_type::now() + between(50, 1500);
    auto plug_at = clock_type::time_point::max();
    bool cut_next_line = false;
    char drain[65536];
    while (!stopping.load()) {
        const auto now = clock_type::now();
        if (board.plugged && now >= unplug_at && board.keep_plugged.load() == 0) {
            if (cut_next_line || rng() % 3 != 0) {
                board.unplug();
                plug_at = now + between(20, 800);
                cut_next_line = false;
                continue;
            }
            cut_next_line = true;
        }
        if (!board.plugged) {
            if (now >= plug_at && board.plug()) {
                unplug_at = clock_type::now() + between(50, 1500);
            }
            std::this_thread::sleep_for(2ms);
            continue;
        }
        const int m = board.master;
        // What hosts write is read and dropped, so that their writes never stall on a full pty.
        while (::read(m, drain, sizeof drain) > 0) {
        }
        if (board.hush.load() > 0) {
            board.quiet.store(true);
            std::this_thread::sleep_for(1ms);
            continue;
        }
        board.quiet.store(false);
        pollfd p{m, POLLOUT, 0};
        ::poll(&p, 1, 0);
        if ((p.revents & POLLHUP) != 0) {
            // Nobody has the port open.
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const std::uint64_t seq = board.started.load() + 1;
        const std::string line = make_line(board.index, seq) + "\n";
        std::size_t length = line.size();
        // A host watching the port keeps the board plugged: the cut waits for a later line.
        const bool cut = cut_next_line && board.keep_plugged.load() == 0;
        if (cut) {
            length = 1 + rng() % (line.size() - 1);
        }
        board.started.store(seq);
        std::size_t done = 0;
        while (done < length && !stopping.load()) {
            const ssize_t n = ::write(m, line.data() + done, length - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            while (::read(m, drain, sizeof drain) > 0) {
            }
            pollfd w{m, POLLOUT, 0};
            ::poll(&w, 1, 5);
        }
        if (cut) {
            board.unplug();
            plug_at = clock_type::now() + between(20, 800);
            cut_next_line = false;
            continue;
        }
        if (done == line.size()) {
            board.completed.store(seq);
        }
        if (rng() % 4 == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    board.unplug();
}

// ---- The host's threads
// --------------------------------------------------------------------------

struct Soak {
    corvane::component_library& library;
    std::vector<std::unique_ptr<Board>>& boards;
    Instance current;
    Instance first;
    Instance second;

    Board* board_of(const std::string& id) {
        for (auto& b : boards) {
            if (b->entry == id) {
                return b.get();
            }
        }
        return nullptr;
    }
    Instance* shared_instance(std::mt19937_64& rng) {
        switch (rng() % 3) {
            case 0:
                return &current;
            case 1:
                return &first;
            default:
                return &second;
        }
    }
};

std::u16string random_text(std::mt19937_64& rng) {
    std::u16string text;
    const std::size_t length = rng() % 300;
    for (std::size_t i = 0; i < length; ++i) {
        const auto r = rng() % 16;
        text.push_back(r == 0 ? static_cast<char16_t>(0x80 + rng() % 0xD000)
                              : static_cast<char16_t>(u'a' + r));
    }
    return text;
}

std::vector<corvane::device_information> list(Instance& instance) {
    ++figures.lists;
    std::vector<corvane::device_information> out;
    if (auto map = await_op(instance.usb.get_device_list(), "GetDeviceList")) {
        for (auto& [key, device] : map->entries()) {
            out.push_back(device);
        }
    }
    return out;
}

// One worker: connects its instance (or, with `fresh`, a new instance each time) to boards and
// works the connection.
class Worker {
  public:
    Worker(Soak& soak, Instance* instance, std::uint64_t seed)
        : soak_(soak), instance_(instance), rng_(seed) {}
    // A worker that makes a new instance for every connection and drops it after.
    Worker(Soak& soak, std::uint64_t seed) : soak_(soak), rng_(seed), fresh_(true) {}

    void run() {
        while (!stopping.load()) {
            if (!instance_) {
                fresh_instance_ = std::make_unique<Instance>();
                fresh_instance_->name = "fresh instance";
                fresh_instance_->usb = corvane::usb::activate(soak_.library);
                ++figures.activations;
                fresh_instance_->usb.register_device_removed_callback(
                    fresh_instance_->removal_callback());
                ++figures.register_removed;
                instance_ = fresh_instance_.get();
            }
            if (session_) {
                connected_step();
            } else {
                idle_step();
            }
        }
        if (session_) {
            end_session();
        }
    }

  private:
    void idle_step() {
        auto& usb = instance_->usb;
        const auto r = rng_() % 100;
        if (r < 55) {
            connect();
        } else if (r < 70) {
            devices_ = list(*instance_);
        } else if (r < 80) {
            ++figures.writes;
            if (auto answer = await_op(usb.write(random_text(rng_)), "Write (disconnected)")) {
                if (answer->succeeded()) {
                    fail(instance_->name + ": a write without a connection succeeded");
                }
            }
        } else if (r < 88) {
            ++figures.disconnects;
            Watchdog::Activity busy(*watchdog, slot(), "DisconnectDevice (disconnected)");
            usb.disconnect();
            // Once it answered, a connection the component still held delivers nothing more.
            previous_.reset();
        } else if (r < 94) {
            ++figures.remove_read;
            Watchdog::Activity busy(*watchdog, slot(), "RemoveReadCallback");
            instance_->note(std::string("read callback removed while disconnected") +
                            (previous_ ? " (an unplugged connection may still deliver)" : ""));
            if (previous_) {
                // The lines that connection still delivers meanwhile go unheard.
                std::lock_guard guard(previous_->lock);
                previous_->unchecked = true;
            }
            usb.remove_read_callback();
        } else {
            ++figures.register_removed;
            Watchdog::Activity busy(*watchdog, slot(), "RegisterDeviceRemovedCallback");
            usb.register_device_removed_callback(instance_->removal_callback());
        }
    }

    void connect() {
        if (devices_.empty() || rng_() % 3 == 0) {
            devices_ = list(*instance_);
        }
        if (devices_.empty()) {
            std::this_thread::sleep_for(5ms);
            return;
        }
        const auto device = devices_[rng_() % devices_.size()];
        Board* board = soak_.board_of(device.id());
        if (board == nullptr) {
            fail("a listing answered an unknown device " + device.id());
            return;
        }
        auto session = std::make_shared<Session>();
        session->board = board->index;
        session->instance = instance_;
        session->previous = previous_;
        std::uint64_t generation = 0;
        bool was_plugged = false;
        {
            std::lock_guard guard(board->lock);
            ++board->connects_in_flight;
            generation = board->generation;
            was_plugged = board->plugged;
            session->first_possible = board->started.load() + 1;
        }
        {
            ++figures.register_read;
            Watchdog::Activity busy(*watchdog, slot(), "RegisterReadCallback");
            instance_->usb.register_read_callback(session->callback(session));
        }
        ++figures.connects;
        const auto answer = await_op(instance_->usb.connect(device), "ConnectToDevice");
        std::lock_guard guard(board->lock);
        --board->connects_in_flight;
        instance_->note("connect to board " + std::to_string(board->index) + " plug " +
                        std::to_string(generation) + " (now " + std::to_string(board->generation) +
                        "): " + (answer ? answer->message() : std::string("failure code")));
        if (!answer || !answer->succeeded()) {
            return;
        }
        ++figures.connected;
        ++board->connections;
        // The component lets go of a connection before it makes another, so the previous one
        // delivers nothing more once this one is made.
        previous_.reset();
        {
            std::lock_guard lines(session->lock);
            session->previous.reset();
        }
        if (!was_plugged) {
            fail(instance_->name + ": connected to " + device.id() + ", which was unplugged");
        }
        session->removals_at_start = instance_->removals.load();
        session->generation = board->generation;
        if (board->plugged && board->generation == generation) {
            board->active = session.get();
            session->first_required = board->started.load() + 1;
        } else {
            // Unplugged while the connection was being made: the removal must still be told.
            session->unplugged = true;
            session->first_required = board->started.load() + 1;
            ++instance_->expected;
            ++figures.unplugs_connected;
        }
        session_ = session;
        board_ = board;
    }

    void connected_step() {
        auto& usb = instance_->usb;
        if (unplugged()) {
            end_session();
            return;
        }
        const auto r = rng_() % 100;
        if (r < 35) {
            ++figures.writes;
            await_op(usb.write(random_text(rng_)), "Write");
        } else if (r < 42) {
            devices_ = list(*instance_);
        } else if (r < 50) {
            // A new callback object for the same connection: no line may go missing.
            ++figures.register_read;
            Watchdog::Activity busy(*watchdog, slot(), "RegisterReadCallback (replace)");
            usb.register_read_callback(session_->callback(session_));
        } else if (r < 53) {
            {
                std::lock_guard guard(session_->lock);
                session_->unchecked = true;
            }
            ++figures.remove_read;
            ++figures.register_read;
            Watchdog::Activity busy(*watchdog, slot(), "Remove and register the read callback");
            instance_->note("read callback removed for a while");
            usb.remove_read_callback();
            std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 20));
            usb.register_read_callback(session_->callback(session_));
        } else if (r < 58) {
            ++figures.register_removed;
            Watchdog::Activity busy(*watchdog, slot(), "RegisterDeviceRemovedCallback");
            usb.register_device_removed_callback(instance_->removal_callback());
        } else if (r < 85) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 50));
        } else {
            end_session();
        }
    }

    bool unplugged() {
        std::lock_guard guard(board_->lock);
        return session_->unplugged;
    }

    void end_session() {
        std::optional<std::uint64_t> last_required;
        bool unplugged = false;
        // Whether any line was finished during the connection: one made while its board was
        // silent has none to wait for.
        bool owed = false;
        {
            std::lock_guard guard(board_->lock);
            unplugged = session_->unplugged;
            if (!unplugged) {
                session_->disconnecting = true;
                board_->active = nullptr;
                board_->disconnecting = session_.get();
                last_required = board_->completed.load();
                owed = *last_required >= session_->first_required;
            }
        }
        if (unplugged) {
            // The unplug of a connected device reaches the removal callback.
            Watchdog::Activity busy(*watchdog, slot(), "wait for the removal callback");
            if (!wait_until(
                    [&] { return instance_->removals.load() >= instance_->expected.load(); },
                    20s)) {
                fail(instance_->name + ": the unplug of board " + std::to_string(board_->index) +
                     " did not reach the removal callback");
            }
            session_->verify(std::nullopt);
            // Its removal callback may have been counted already (one owed for an unplug that
            // raced an earlier disconnection arrives late): the component may still hold it.
            previous_ = session_;
            finish();
            return;
        }
        bool cut = false;
        if (owed) {
            Watchdog::Activity busy(*watchdog, slot(), "wait for the lines sent");
            const bool arrived = wait_until(
                [&] {
                    std::lock_guard guard(board_->lock);
                    cut = session_->cut;
                    return cut || session_->unchecked ||
                           session_->last_seen.load() >= *last_required;
                },
                20s);
            static_cast<void>(arrived);  // verify() tells what is missing
        }
        const bool drop = fresh_ && rng_() % 2 == 0;
        // Half the instances let go while connected are let go while their board is silent
        // (after the lines the host waited for), the others while it sends.
        bool silent = drop && rng_() % 2 == 0;
        if (drop) {
            ++board_->keep_plugged;
        }
        if (silent) {
            ++board_->hush;
            Watchdog::Activity busy(*watchdog, slot(), "wait for the board to be silent");
            wait_until(
                [&] {
                    std::lock_guard guard(board_->lock);
                    return board_->quiet.load() || !board_->plugged;
                },
                5s);
        }
        std::uint64_t plug = 0;
        std::uint64_t connections = 0;
        {
            std::lock_guard guard(board_->lock);
            plug = board_->generation;
            connections = board_->connections;
        }
        {
            ++figures.disconnects;
            Watchdog::Activity busy(*watchdog, slot(), "DisconnectDevice");
            instance_->note(drop ? (silent ? "let go while connected to a silent board"
                                           : "let go while connected")
                                 : "DisconnectDevice");
            if (!drop) {
                instance_->usb.disconnect();
                std::lock_guard guard(session_->lock);
                session_->closed = true;
            }
        }
        if (drop) {
            // Dropped while connected: the instance disconnects itself when it goes, on the
            // thread that lets go of it last, which may be a thread of the component; until its
            // port is free an unplug may still reach its removal callback. It frees its port
            // whether or not lines were delivered and whether or not the board sends.
            Watchdog::Activity busy(*watchdog, slot(), "release a connected instance");
            fresh_instance_->usb = corvane::usb();
            ++figures.released_connected;
            figures.released_silent += silent ? 1 : 0;
            using PortState = Board::PortState;
            std::optional<PortState> state;
            wait_until(
                [&] {
                    state = board_->port_state(plug, connections);
                    return state != PortState::held;
                },
                20s);
            if (!state) {
                ++figures.released_unplugged;
            } else if (*state == PortState::taken) {
                ++figures.released_taken;
            } else if (*state == PortState::held) {
                std::string port;
                {
                    std::lock_guard guard(board_->lock);
                    port = board_->slave_path;
                }
                fail(instance_->name + ", let go while connected to board " +
                     std::to_string(board_->index) + " (" + port +
                     (silent ? ", silent" : ", sending") + "), still holds its port" +
                     instance_->recent());
                // Who holds it: the process's descriptors, what the other instances did last
                // (one that connected to the port since does not count as holding it), and
                // where every thread stands.
                std::error_code ec;
                for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
                    std::fprintf(stderr, "  fd %s -> %s\n", fd.path().filename().c_str(),
                                 std::filesystem::read_symlink(fd.path(), ec).c_str());
                }
                for (Instance* other : {&soak_.current, &soak_.first, &soak_.second}) {
                    std::fprintf(stderr, "  %s:%s\n", other->name.c_str(), other->recent().c_str());
                }
                Corvane::Soak::print_all_stacks();
                // Whether the port is let go once the board sends again.
                if (silent) {
                    --board_->hush;
                    silent = false;
                }
                const auto since = clock_type::now();
                const bool later = wait_until(
                    [&] { return board_->port_state(plug, connections) != PortState::held; }, 30s);
                std::fprintf(
                    stderr, "  the port was %s %lld ms after the board was let speak\n",
                    later ? "free" : "still held",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               clock_type::now() - since)
                                               .count()));
            }
        }
        if (silent) {
            --board_->hush;
        }
        if (drop) {
            --board_->keep_plugged;
        }
        {
            std::lock_guard guard(board_->lock);
            if (board_->disconnecting == session_.get()) {
                board_->disconnecting = nullptr;
            }
            cut = cut || session_->cut;
        }
        session_->verify(cut ? std::nullopt : last_required);
        finish();
    }

    void finish() {
        session_.reset();
        board_ = nullptr;
        if (fresh_) {
            // Its removal callbacks are counted before it goes: an unplug that raced its own
            // disconnection may still be on its way.
            wait_until([&] { return instance_->removals.load() >= instance_->expected.load(); },
                       20s);
            std::this_thread::sleep_for(10ms);
            check_removals(*instance_);
            instance_ = nullptr;
            previous_.reset();
            // Kept to the end: a removal callback may still refer to its counts.
            fresh_instance_->usb = corvane::usb();
            std::lock_guard guard(graveyard_lock);
            graveyard.push_back(std::move(fresh_instance_));
        }
    }

  public:
    static void check_removals(Instance& instance) {
        const int got = instance.removals.load();
        const int want = instance.expected.load();
        if (got < want || got > want + instance.optional.load()) {
            fail(instance.name + ": " + std::to_string(got) + " removal callbacks for " +
                 std::to_string(want) + " unplugs of its connected device (and " +
                 std::to_string(instance.optional.load()) + " during its own disconnection)" +
                 instance.recent());
        }
    }

  private:
    Soak& soak_;
    Instance* instance_ = nullptr;
    std::mt19937_64 rng_;
    bool fresh_ = false;
    std::unique_ptr<Instance> fresh_instance_;
    std::vector<corvane::device_information> devices_;
    std::shared_ptr<Session> session_;
    Board* board_ = nullptr;
    // The last connection an unplug ended, while the component may still hold it.
    std::shared_ptr<Session> previous_;
};

// The other threads: list, write and re-register removal callbacks on the shared instances, read
// Current again, and make instances of their own that list, write, register and go.
void run_bystander(Soak& soak, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    while (!stopping.load()) {
        const auto r = rng() % 100;
        Instance* instance = soak.shared_instance(rng);
        if (r < 25) {
            list(*instance);
        } else if (r < 55) {
            ++figures.writes;
            await_op(instance->usb.write(random_text(rng)), "Write (another thread)");
        } else if (r < 65) {
            ++figures.register_removed;
            Watchdog::Activity busy(*watchdog, slot(), "RegisterDeviceRemovedCallback");
            instance->usb.register_device_removed_callback(instance->removal_callback());
        } else if (r < 75) {
            ++figures.currents;
            Watchdog::Activity busy(*watchdog, slot(), "Current");
            if (corvane::usb::current(soak.library).abi() != soak.current.usb.abi()) {
                fail("Current answered another instance");
            }
        } else {
            Instance own;
            own.name = "a bystander's instance";
            {
                ++figures.activations;
                Watchdog::Activity busy(*watchdog, slot(), "activate");
                own.usb = corvane::usb::activate(soak.library);
            }
            if (rng() % 2 == 0) {
                list(own);
            }
            ++figures.register_read;
            ++figures.register_removed;
            own.usb.register_read_callback([](std::u16string_view) {});
            own.usb.register_device_removed_callback([] {});
            ++figures.writes;
            await_op(own.usb.write(random_text(rng)), "Write (own instance)");
            ++figures.remove_read;
            own.usb.remove_read_callback();
            Watchdog::Activity busy(*watchdog, slot(), "release an instance");
            own.usb = corvane::usb();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
    }
}

// ---- The run
// -------------------------------------------------------------------------------------

struct Options {
    double seconds = 60;
    std::uint64_t seed = 0;
    bool sanitizer = false;  // CORVANE_SANITIZER=1: a shorter run, memory not judged
};

Options parse_options(int argc, char** argv) {
    Options options;
    if (const char* sanitizer = std::getenv("CORVANE_SANITIZER");
        sanitizer && std::string_view(sanitizer) == "1") {
        options.seconds = 15;
        options.sanitizer = true;
    }
    if (const char* seconds = std::getenv("CORVANE_SOAK_SECONDS")) {
        options.seconds = std::atof(seconds);
    }
    options.seed = std::random_device{}();
    if (const char* seed = std::getenv("CORVANE_SOAK_SEED")) {
        options.seed = std::strtoull(seed, nullptr, 0);
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            options.seconds = std::atof(argv[++i]);
        } else if (arg == "--seed" && i + 1 < argc) {
            options.seed = std::strtoull(argv[++i], nullptr, 0);
        } else {
            std::fprintf(stderr, "usage: soak [--seconds S] [--seed N]\n");
            std::exit(2);
        }
    }
    return options;
}

// Streams numbered lines into a board from a thread of its own while it lives.
class Stream {
  public:
    explicit Stream(Board& board)
        : thread_([this, &board] {
              std::uint64_t seq = 0;
              char drain[4096];
              while (running_.load()) {
                  const std::string line = make_line(board.index, ++seq) + "\n";
                  [[maybe_unused]] const auto n = ::write(board.master, line.data(), line.size());
                  while (::read(board.master, drain, sizeof drain) > 0) {
                  }
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~Stream() {
        running_.store(false);
        thread_.join();
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

  private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// A connection that must work before and after the run: Current's and a constructed instance's,
// each receiving lines from a board of its own.
void check_still_connects(corvane::main_view& view, Soak& soak, Board& board) {
    Stream stream(board);
    for (Instance* instance : {&soak.current, &soak.second}) {
        auto session = std::make_shared<Session>();
        session->board = board.index;
        session->instance = instance;
        instance->usb.register_read_callback(session->callback(session));
        std::optional<corvane::device_information> device;
        auto listing = instance->usb.get_device_list();
        if (!view.pump_until(listing, operation_deadline)) {
            fail("a listing did not complete");
            return;
        }
        for (auto& [key, d] : listing.get().entries()) {
            if (d.id() == board.entry) {
                device = d;
            }
        }
        if (!device) {
            fail(instance->name + ": the board " + board.entry + " is not listed");
            continue;
        }
        auto connecting = instance->usb.connect(*device);
        if (!view.pump_until(connecting, operation_deadline)) {
            fail(instance->name + ": connecting to " + board.entry + " did not end");
            continue;
        }
        if (const auto answer = connecting.get(); !answer.succeeded()) {
            fail(instance->name + ": cannot connect to " + board.entry + ": " + answer.message());
            continue;
        }
        const auto until = clock_type::now() + 20s;
        while (session->last_seen.load() == 0 && clock_type::now() < until) {
            view.pump_for(10ms);
        }
        if (session->last_seen.load() == 0) {
            fail(instance->name + ": no line arrives from " + board.entry);
        }
        if (!instance->usb.disconnect().succeeded()) {
            fail(instance->name + ": cannot disconnect from " + board.entry);
        }
        std::lock_guard guard(session->lock);
        session->closed = true;
    }
}

long median(std::vector<long> values) {
    if (values.empty()) {
        return 0;
    }
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

int run(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    std::printf("soak: %.0f s, seed %" PRIu64 " (replay: --seed %" PRIu64 ")\n", options.seconds,
                options.seed, options.seed);
    std::fflush(stdout);
    ui_thread = std::this_thread::get_id();
    Watchdog dog(60s);
    watchdog = &dog;

    std::string folder = (std::filesystem::temp_directory_path() / "corvane-soak-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("CORVANE_VIRTUAL_PORTS", folder.c_str(), 1);
    ::setenv("CORVANE_SYSTEM_PORTS", "off", 1);

    corvane::component_library library(CORVANE_COMPONENT_PATH);
    corvane::main_view view;
    std::vector<std::unique_ptr<Board>> boards;
    Soak soak{library, boards, {}, {}, {}};
    soak.current.name = "Current";
    soak.current.usb = corvane::usb::current(library);
    soak.first.name = "the first constructed instance";
    soak.first.usb = corvane::usb::activate(library);
    soak.second.name = "the second constructed instance";
    soak.second.usb = corvane::usb::activate(library);
    for (Instance* instance : {&soak.current, &soak.first, &soak.second}) {
        instance->usb.register_device_removed_callback(instance->removal_callback());
    }

    // A warm-up connection, so that the figures "before" include the component's own threads
    // and descriptors, which it keeps for the life of the process.
    {
        auto warm = std::make_unique<Board>();
        warm->index = 99;
        warm->entry = folder + "/warm-up";
        warm->plug();
        boards.push_back(std::move(warm));
        check_still_connects(view, soak, *boards.back());
        boards.back()->unplug();
        boards.clear();
        view.pump_for(300ms);
    }
    const int fds_before = Corvane::Soak::open_descriptors();
    const int threads_before = Corvane::Soak::running_threads();
    const long rss_before = Corvane::Soak::resident_kib();

    constexpr int board_count = 3;
    for (int i = 0; i < board_count; ++i) {
        auto board = std::make_unique<Board>();
        board->index = i;
        board->entry = folder + "/board" + std::to_string(i);
        boards.push_back(std::move(board));
    }

    std::vector<long> rss_samples;
    std::mutex rss_lock;
    std::atomic<bool> done{false};
    std::thread conductor([&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < board_count; ++i) {
            threads.emplace_back(run_board, std::ref(*boards[i]), options.seed + 100 + i);
        }
        Worker current(soak, &soak.current, options.seed + 1);
        Worker first(soak, &soak.first, options.seed + 2);
        Worker second(soak, &soak.second, options.seed + 3);
        Worker fresh(soak, options.seed + 4);
        std::vector<std::thread> host;
        host.emplace_back([&] { current.run(); });
        host.emplace_back([&] { first.run(); });
        host.emplace_back([&] { second.run(); });
        host.emplace_back([&] { fresh.run(); });
        host.emplace_back(run_bystander, std::ref(soak), options.seed + 5);
        host.emplace_back(run_bystander, std::ref(soak), options.seed + 6);
        const auto until = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                   std::chrono::duration<double>(options.seconds));
        while (!stopping.load() && clock_type::now() < until) {
            std::this_thread::sleep_for(100ms);
            std::lock_guard guard(rss_lock);
            rss_samples.push_back(Corvane::Soak::resident_kib());
        }
        stopping.store(true);
        for (auto& t : host) {
            t.join();
        }
        // The boards are still plugged where they were: none may be held by anyone now.
        for (auto& b : boards) {
            std::lock_guard guard(b->lock);
            if (!b->plugged) {
                continue;
            }
            if (!wait_until([&] { return Corvane::Soak::descriptors_to(b->slave_path).empty(); },
                            10s)) {
                fail("the port of board " + std::to_string(b->index) +
                     " is still open after every instance disconnected");
            }
            const int fd =
                ::open(b->slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                fail("the port of board " + std::to_string(b->index) + " is still locked");
            }
            if (fd >= 0) {
                ::close(fd);
            }
        }
        for (auto& t : threads) {
            t.join();
        }
        done.store(true);
    });
    while (!done.load()) {
        Watchdog::Activity busy(dog, slot(), "the user-interface thread's pump");
        view.pump_for(20ms);
    }
    conductor.join();
    stopping.store(false);

    // Removal callbacks still on their way run now; then each instance got what it was owed.
    view.pump_for(500ms);
    for (Instance* instance : {&soak.current, &soak.first, &soak.second}) {
        Worker::check_removals(*instance);
    }

    // No lock left held: the instances still connect, receive and disconnect.
    {
        auto fresh = std::make_unique<Board>();
        fresh->index = 7;
        fresh->entry = folder + "/after";
        fresh->plug();
        boards.clear();
        boards.push_back(std::move(fresh));
        check_still_connects(view, soak, *boards.back());
        boards.back()->unplug();
        boards.clear();
    }

    // Nothing left held: every descriptor and thread the run opened is gone once the
    // instances are.
    soak.first.usb = corvane::usb();
    soak.second.usb = corvane::usb();
    int fds_after = 0;
    int threads_after = 0;
    const auto until = clock_type::now() + 15s;
    do {
        view.pump_for(50ms);
        fds_after = Corvane::Soak::open_descriptors();
        threads_after = Corvane::Soak::running_threads();
    } while ((fds_after > fds_before || threads_after > threads_before) &&
             clock_type::now() < until);
    const auto pts = Corvane::Soak::descriptors_to("/dev/pts/");
    if (fds_after > fds_before) {
        fail("descriptors left open: " + std::to_string(fds_after) + " after, " +
             std::to_string(fds_before) + " before");
    }
    if (!pts.empty()) {
        fail("a pseudo-terminal is still open: " + pts.front());
    }
    if (threads_after > threads_before) {
        fail("threads left running: " + std::to_string(threads_after) + " after, " +
             std::to_string(threads_before) + " before");
    }

    // Resident memory: the last tenth of the run against the first, medians of the samples.
    long rss_first = 0;
    long rss_last = 0;
    {
        std::lock_guard guard(rss_lock);
        const std::size_t tenth = std::max<std::size_t>(1, rss_samples.size() / 10);
        if (rss_samples.size() >= 10) {
            rss_first = median({rss_samples.begin(), rss_samples.begin() + tenth});
            rss_last = median({rss_samples.end() - tenth, rss_samples.end()});
        }
        // Noise: the allocator's arenas and caches move by some MiB between samples. Under the
        // sanitizers the figure is only reported: their runtimes keep freed memory in
        // quarantine and a history of accesses, which grow with the run.
        const long noise = std::max<long>(8 * 1024, rss_first / 10);
        if (!options.sanitizer && rss_last > rss_first + noise) {
            fail("resident memory grew from " + std::to_string(rss_first) + " KiB to " +
                 std::to_string(rss_last) + " KiB");
        }
    }

    const auto& f = figures;
    std::printf("operations: %" PRIu64 " (lists %" PRIu64 ", connects %" PRIu64 " of which %" PRIu64
                " connected, disconnects %" PRIu64 ", writes %" PRIu64
                ", read callbacks registered %" PRIu64 " and removed %" PRIu64
                ", removal callbacks registered %" PRIu64 ", activations %" PRIu64
                ", Current %" PRIu64 "; %" PRIu64 " ended in a failure code)\n",
                f.operations(), f.lists.load(), f.connects.load(), f.connected.load(),
                f.disconnects.load(), f.writes.load(), f.register_read.load(), f.remove_read.load(),
                f.register_removed.load(), f.activations.load(), f.currents.load(),
                f.failed_ops.load());
    std::printf("unplugs: %" PRIu64 " (%" PRIu64 " of a connected device, %" PRIu64
                " during the host's own disconnection), plugs: %" PRIu64 "\n",
                f.unplugs.load(), f.unplugs_connected.load(), f.unplugs_while_disconnecting.load(),
                f.plugs.load());
    std::printf("instances let go while connected: %" PRIu64 " (%" PRIu64
                " to a silent board), each freed its port (%" PRIu64
                " unplugged meanwhile, %" PRIu64
                " connected to by another host before it was seen free)\n",
                f.released_connected.load(), f.released_silent.load(), f.released_unplugged.load(),
                f.released_taken.load());
    std::printf("removal callbacks: Current %d, first %d, second %d\n",
                soak.current.removals.load(), soak.first.removals.load(),
                soak.second.removals.load());
    std::printf("lines checked: %" PRIu64 " in %" PRIu64 " connections (%" PRIu64
                " more with the read callback removed for a while); cut by a connect %" PRIu64
                ", by an unplug or disconnect %" PRIu64
                "; of an unplugged connection, delivered after the callback was replaced %" PRIu64
                "\n",
                f.lines_checked.load(), f.sessions_checked.load(), f.sessions_unchecked.load(),
                f.cut_at_start.load(), f.cut_at_end.load(), f.late_lines.load());
    std::printf("descriptors: %d before, %d after; threads: %d before, %d after\n", fds_before,
                fds_after, threads_before, threads_after);
    std::printf(
        "resident memory: %ld KiB before, %ld KiB in the first tenth, %ld KiB in the last\n",
        rss_before, rss_first, rss_last);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::lock_guard guard(failure_lock);
    if (!failures.empty()) {
        std::printf("soak: %zu failures (seed %" PRIu64 ")\n", failures.size(), options.seed);
        return 1;
    }
    std::printf("soak: passed\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "FAIL: %s\n", e.what());
        return 1;
    }
}
