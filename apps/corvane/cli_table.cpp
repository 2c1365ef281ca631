/*
 * Checks and stores the values of corvane's options, and builds its help texts and its JSON dump
 * from the same constant tables. An option's row is paired with a function that parses the value
 * text and writes the outcome into a Request; a value it refuses throws UsageError and leaves the
 * Request as it was. A command's row ties its options, texts and exit statuses to the run function
 * in commands.cpp that later reads those settings. The tables refer to one another through spans
 * and string views, so what they point at has to live as long as the program, and a helper that
 * builds text at run time must keep its strings alive until the formatting is done.
 */
#include "cli_table.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "term.h"

namespace corvane::cli {

namespace {

using option_table::Entry;
using option_table::Option;
using option_table::UsageError;

// What the options do with their values.

std::chrono::milliseconds parse_ms(const std::string& option, const std::string& value) {
    // strtoll reports trouble in two ways: it sets errno to ERANGE when the number does not fit,
    // and it leaves end at the first character it did not use. It does not clear errno on success,
    // so errno is zeroed first; otherwise an error left by an earlier call would refuse a good
    // value.
    char* end = nullptr;
    errno = 0;
    const long long ms = std::strtoll(value.c_str(), &end, 10);
    // The empty value needs its own test: strtoll answers 0 for it with end at the terminator,
    // which would pass as a valid 0. With "250ms", end stops at the m and the value is refused;
    // "1.5" stops at the point in the same way. 0 is accepted, and so is the upper bound itself,
    // 86400000 ms, which is 24 hours.
    if (value.empty() || errno != 0 || *end != '\0' || ms < 0 || ms > 86400000) {
        throw UsageError(option + " needs a number of milliseconds, not '" + value + "'");
    }
    return std::chrono::milliseconds(ms);
}

// Only the name is checked and kept here. Session::run opens the file for appending once PORT has
// been looked up, so a path that cannot be opened ends with the failure status, not as a usage
// error.
void set_log(Request& r, const std::string& v) {
    if (v.empty()) {
        throw UsageError("--log needs a file name");
    }
    r.options.log = v;
}

// The stored text is what Session adds to a line before handing it to the component, not the whole
// line ending. With crlf, "AT" is written as "AT\r" and the component's line feed makes it
// "AT\r\n"; with lf nothing is added. The lf case clears the setting instead of leaving it, so
// that it also undoes a carriage return already in the Request.
void set_eol(Request& r, const std::string& v) {
    if (v == "lf") {
        r.options.eol.clear();
    } else if (v == "crlf" || v == "cr") {
        // The component appends the line feed either way.
        r.options.eol = "\r";
    } else {
        throw UsageError("--eol needs lf, crlf or cr, not '" + v + "'");
    }
}

// Shared by send and term. The option's name is passed along only for the error message; in send
// the time counts from the last line written, in term from the end of piped input.
void set_wait(Request& r, const std::string& v) {
    r.options.wait = parse_ms("--wait", v);
}

// The pattern is compiled while the command line is read, so a mistake in it is a usage error
// before any port is opened.
void set_until(Request& r, const std::string& v) {
    RE2::Options settings;
    // The error goes into the usage message, not to standard error.
    settings.set_log_errors(false);
    // A line is the device's bytes, UTF-8 or not: the pattern matches bytes, "." any one of
    // them, \xNN that byte, and the UTF-8 of a pattern still matches the same UTF-8 received.
    settings.set_encoding(RE2::Options::EncodingLatin1);
    // The Latin-1 setting applies to the pattern as well, so a character of several UTF-8 bytes is
    // several units to RE2. "é" is the bytes C3 A9: on its own it matches as expected, but "é+"
    // repeats only the A9, and "[é]" matches either byte alone. An RE2 object cannot be copied,
    // hence the shared pointer.
    auto pattern = std::make_shared<const RE2>(v, settings);
    // RE2 does not throw for a bad pattern; ok() has to be asked before the object is used for
    // matching, and error() then says what was wrong.
    if (!pattern->ok()) {
        throw UsageError("--until needs a regular expression, not '" + v +
                         "': " + pattern->error());
    }
    // A non-null pointer is what tells run_send and the read callback that --until was given. The
    // pattern's text is kept beside it because run_send quotes it when the wait ends without
    // enough matches.
    r.options.until = std::move(pattern);
    r.options.until_pattern = v;
}

// A count of 0 is accepted and means that no count was asked for: run_send then waits its full
// time or, with --until, for one matching line.
void set_count(Request& r, const std::string& v) {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(v.c_str(), &end, 10);
    // strtoul accepts a minus sign and wraps the result: "-1" gives ULONG_MAX and leaves errno at
    // 0, so the other tests would let it pass as a huge count. As in parse_ms, the empty value, a
    // number out of range and trailing characters are refused too.
    if (v.empty() || v[0] == '-' || errno != 0 || *end != '\0') {
        throw UsageError("--count needs a number of lines, not '" + v + "'");
    }
    r.options.count = n;
}

// The spelling is judged by parse_escape_key, which answers nothing for a key it does not take;
// the letters named in the message, and in the help of --escape-key, have to agree with what it
// refuses.
void set_escape_key(Request& r, const std::string& v) {
    const auto key = parse_escape_key(v);
    if (!key) {
        throw UsageError(
            "--escape-key needs a letter, ^X or ctrl-x (not C, D, H, I, J or M), not '" + v + "'");
    }
    r.options.escape_key = *key;
}

// The options before the command.

const CliOption main_option_rows[] = {
    {{"library", '\0', "NAME",
      "the component library to load, by name or path (default: the\n"
      "environment's CORVANE_LIBRARY, else " CORVANE_COMPONENT_LIBRARY_NAME "\n"
      "from the library folder beside corvane's bin/ folder, or from the\n"
      "build tree corvane runs in)",
      "file"},
     [](Request& r, const std::string& v) { r.options.library = v; }},
    {{"help", 'h', "", "this text"},
     [](Request& r, const std::string&) { r.show = Request::Show::help; }},
    {{"version", '\0', "", "the version of corvane"},
     [](Request& r, const std::string&) { r.show = Request::Show::version; }},
    // Not in the help: what the build writes the manual page and the completion from.
    {{"dump-options", '\0', "", ""},
     [](Request& r, const std::string&) { r.show = Request::Show::options_data; }},
};

// The options that several commands share, where their help reads the same.

constexpr CliOption help_option{{"help", 'h', "", "this text"}, [](Request& r, const std::string&) {
                                    r.show = Request::Show::help;
                                }};
// This silences what Session reports through status() and its message after a clean disconnection.
// Failures, and the removal of the device, are reported without asking this setting.
constexpr CliOption quiet_option{{"quiet", 'q', "", "no connection messages on standard error"},
                                 [](Request& r, const std::string&) { r.options.quiet = true; }};
// Received lines reach the log before --until is tried and before --escape changes them, so the
// log also holds lines that were not printed. With --timestamps the logged lines, sent ones
// included, start with the time.
constexpr CliOption log_option{
    {"log", 'l', "FILE", R"(append each received line, and each line sent as "> LINE", to FILE)",
     "file"},
    &set_log};
constexpr std::string_view eol_help =
    "how a sent line ends: lf (the default), crlf or cr. The component\n"
    "always ends a line with a line feed; crlf adds a carriage return before\n"
    "it. cr sends the same bytes as crlf (CR, then the LF that cannot be left\n"
    "out): it suits a device that ends its line at the CR and ignores an LF";
// The three words here are the ones set_eol compares with; a new line ending has to be added
// there, here and in eol_help.
constexpr CliOption eol_option{{"eol", '\0', "END", eol_help, "lf crlf cr"}, &set_eol};
// Used by send and term; monitor has a row of its own that also spells out the time format. This
// is only the starting value, as Session keeps a copy that toggle_timestamps can flip while
// connected.
constexpr CliOption received_timestamps_option{
    {"timestamps", 't', "", "start each received line with the local time"},
    [](Request& r, const std::string&) { r.options.timestamps = true; }};
// The texts of --escape are the same; their lines break where their help's column leaves room.
void set_escape(Request& r, const std::string&) {
    r.options.escape = true;
}
// The text is a raw string, so its backslashes reach the help as written. The setting changes only
// what is printed: --until is matched against the bytes as received, so a tab shown as \t is still
// a tab to the pattern.
constexpr CliOption escape_option{
    {"escape", 'x', "",
     R"(show received control bytes as \t, \e, \xNN (\x7F for DEL), a backslash as
\\, and as \xNN each byte from 0x80 up that is not part of a UTF-8
character or is a C1 control; the log keeps the bytes as received)"},
    &set_escape};
// This is the one send uses: its option texts start at column 21, against 20 in monitor and term,
// so the first line ends a word earlier. A change of wording has to be made in both versions.
constexpr CliOption escape_option_wide{
    {"escape", 'x', "",
     R"(show received control bytes as \t, \e, \xNN (\x7F for DEL), a backslash
as \\, and as \xNN each byte from 0x80 up that is not part of a UTF-8
character or is a C1 control; the log keeps the bytes as received)"},
    &set_escape};

// The flags of --all and --json are independent, and run_list combines them: --json chooses the
// form of the output, while --all adds the unavailable ports to either form. The columns and
// fields described here are built by hand in run_list and append_unavailable_json, so they have to
// be changed together.
const CliOption list_options[] = {
    {{"all", 'a', "",
      "also the ports present that cannot be opened now, each with its reason: held\n"
      "by another program (its name and process id, where /proc shows them),\n"
      "permission denied (the device's mode and group: join the group, usually\n"
      "dialout), or a console, which is never opened; and the network ports of\n"
      "CORVANE_NETWORK_PORTS that the listing could not reach, with what it found\n"
      "(refused, no answer, no negotiation, a name that does not resolve)"},
     [](Request& r, const std::string&) { r.options.all = true; }},
    {{"json", 'j', "",
      "print a JSON array of objects (key, port, id, name, vendor_id, product_id,\n"
      "serial_number, manufacturer, product; absent values are null). With --all,\n"
      "also available (true or false), reason (null when available), and for those\n"
      "not available: key null, cause (held, permission, console, unreachable or\n"
      "unknown) and holders (pid, program)"},
     [](Request& r, const std::string&) { r.options.json = true; }},
    help_option,
    // Not in the help: what the shell completion asks for.
    {{"names", '\0', "", ""}, [](Request& r, const std::string&) { r.options.names = true; }},
};

// The 5 seconds in the text of --reconnect repeat reconnect_fallback in commands.cpp and have to
// follow it. Without inotify the wait uses the shorter reconnect_interval instead.
const CliOption monitor_options[] = {
    {{"reconnect", 'r', "",
      "after an unplug, wait for the same device (the same Id) to come back,\n"
      "connect again and go on; Ctrl-C ends, also while it waits. A PORT that\n"
      "is not there at the start is waited for in the same way. The unplug and\n"
      "the return are reported with their time. While it waits, corvane lists\n"
      "the ports when a device node or a virtual port appears, and every 5\n"
      "seconds (a listing opens every port for a moment)"},
     [](Request& r, const std::string&) { r.options.reconnect = true; }},
    {{"timestamps", 't', "", "start each line with the local time, HH:MM:SS.mmm"},
     [](Request& r, const std::string&) { r.options.timestamps = true; }},
    quiet_option,
    log_option,
    escape_option,
    help_option,
};

// Both --count and --until look at counters that Session starts at the connection, not at the last
// line sent. With --count 3, two replies that arrive while lines are still being written leave one
// to wait for. An absent option sets nothing, so the defaults quoted in these texts have to match
// the initial values in Options.
const CliOption send_options[] = {
    {{"wait", 'w', "MS", "how long to print replies after the last line (default: 1000)"},
     &set_wait},
    {{"count", 'n', "N",
      "stop waiting as soon as N lines have arrived, counted from the\n"
      "connection (the wait still bounds it); with --until, N lines that match"},
     &set_count},
    {{"until", 'u', "REGEX",
      R"(wait for a received line that REGEX (RE2 syntax, much as grep -E and
Perl: \d, \s, \b, (?i), no backreferences or lookaround) finds a match
in, print it and end with 0; only lines that match are printed; when
the wait ends first, the status is 5. REGEX matches the line's bytes
(. is any one byte, \xNN that byte), and every line is searched whole,
in time linear in its length)"},
     &set_until},
    {{"interval", 'i', "MS", "pause between lines (default: 0)"},
     [](Request& r, const std::string& v) { r.options.interval = parse_ms("--interval", v); }},
    {{"echo", 'e', "", R"(show each line sent, as "> LINE", on standard error)"},
     [](Request& r, const std::string&) { r.options.echo = true; }},
    received_timestamps_option,
    quiet_option,
    eol_option,
    log_option,
    escape_option_wide,
    help_option,
};

// Which of the first two options matters depends on standard input: run_term hands the escape key
// to the interactive terminal, and its branch for piped input is the one that reads the wait.
const CliOption term_options[] = {
    {{"wait", 'w', "MS",
      "how long to print replies after the end of input that is not a\n"
      "terminal (default: 1000)"},
     &set_wait},
    {{"escape-key", 'k', "KEY",
      "the escape key instead of Ctrl-t: a letter, ^X or ctrl-x for Ctrl\n"
      "and that letter (not C, D, H, I, J or M)"},
     &set_escape_key},
    received_timestamps_option,
    quiet_option,
    eol_option,
    log_option,
    escape_option,
    help_option,
};

// The exit statuses: every one in the main help, and in each command's those it can end with.

constexpr Entry usage_exit{"2", "usage error"};
// The statuses in these entries are text for the help and the manual page. What the program
// returns are the exit_ constants used in commands.cpp, so a changed number has to be changed in
// both places. This one is chosen when writing to standard output failed with EPIPE; other output
// errors give 1.
constexpr Entry output_closed_exit{
    "6",
    "standard output was closed by its reader (a pipe into head, for example): corvane\n"
    "disconnected cleanly, as after Ctrl-C"};
// Session reaches this status in three ways: the lookup fails but the port is found present and
// not openable, PORT turns out to be a console, or the port was listed and the component then
// could not open it because another program holds it.
constexpr Entry unavailable_exit{
    "7",
    "PORT is present but cannot be opened now: another program holds it, permission is\n"
    "denied, it is a console, which is never opened, or it is a configured network\n"
    "port that cannot be reached now (the reason is printed; 'corvane list --all'\n"
    "shows it too)"};
constexpr Entry failed_exit{
    "1",
    "refused or failed: the component's or the platform's message is printed (also when\n"
    "standard output or the log cannot be written, a full disk for example)"};
// Replaces failed_exit in the lists of send and term, the commands that write to the device;
// monitor does not write, so it cannot meet a stalled write.
constexpr Entry stalled_exit{
    "1",
    "refused or failed: the component's or the platform's message is printed (also when\n"
    "standard output or the log cannot be written, a full disk for example, and when\n"
    "the device stopped taking data)"};
constexpr Entry removed_exit{"3", "the device was removed (unplugged) while connected"};
// The same status is returned when a short name fits more than one port; the candidates are then
// printed instead of the device map.
constexpr Entry not_found_exit{
    "4",
    "no such port: PORT is not in the device map, nor a port present that cannot be\n"
    "opened now (7)"};
// For monitor and term a signal is the normal way to end, so once connected it gives 0. Only a
// signal during the first listing of ports, before Session has anything to disconnect, gives 130.
constexpr Entry unconnected_signal_exit{"130", "ended by a signal before the connection was made"};

// The main help shows one entry for each status, so where commands differ the text covers them
// all, as for 0, 3 and 130. A status added to a command's own list needs its entry here too.
const Entry main_exits[] = {
    {"0",
     "done (monitor and term: also when ended by Ctrl-C, SIGTERM or SIGHUP, after a clean\n"
     "disconnection, and monitor --reconnect while it waits for the device)"},
    failed_exit,
    usage_exit,
    {"3",
     "the device was removed (unplugged) while connected (monitor --reconnect waits for\n"
     "it to come back instead)"},
    not_found_exit,
    {"5", "send --until: the wait ended before the lines that match arrived"},
    output_closed_exit,
    unavailable_exit,
    {"130",
     "ended by a signal before it had finished: list or send, or monitor and term before\n"
     "they had connected"},
};

// list takes no PORT and makes no lasting connection, so the statuses about a missing, unavailable
// or removed port do not occur.
const Entry list_exits[] = {
    {"0", "done"},
    {"1",
     "failed: the component's or the platform's message is printed (also when standard\n"
     "output cannot be written, a full disk for example)"},
    usage_exit,
    {"6", "standard output was closed by its reader (a pipe into head, for example)"},
    {"130", "ended by a signal before the listing had finished"},
};

// The body of run_monitor answers 0 even after an unplug; Session::end then sees the removal and
// turns it into 3. With --reconnect the body waits for the device itself, and the removal is
// cleared before the session ends.
const Entry monitor_exits[] = {
    {"0",
     "ended by Ctrl-C, SIGTERM or SIGHUP, after a clean disconnection (with --reconnect,\n"
     "also while it waits for the device)"},
    failed_exit,
    usage_exit,
    {"3", "the device was removed (unplugged) while connected, without --reconnect"},
    {"4",
     "no such port: PORT is not in the device map, nor a port present that cannot be\n"
     "opened now (7); with --reconnect, such a PORT is waited for instead"},
    output_closed_exit,
    unavailable_exit,
    unconnected_signal_exit,
};

// Only --until makes a wait that ran out an error. With --count 3 and no --until, two lines
// received when the time is up still end with 0.
const Entry send_exits[] = {
    {"0", "done: the wait is over, or the lines asked for (--count, --until) arrived"},
    stalled_exit,
    usage_exit,
    removed_exit,
    not_found_exit,
    {"5", "--until: the wait ended before the lines that match arrived"},
    output_closed_exit,
    unavailable_exit,
    {"130",
     "ended by a signal before it had finished (after a clean disconnection, when it had\n"
     "connected)"},
};

const Entry term_exits[] = {
    {"0", "done: the end of input, or Ctrl-C, SIGTERM or SIGHUP, after a clean disconnection"},
    stalled_exit,
    usage_exit,
    removed_exit,
    not_found_exit,
    output_closed_exit,
    unavailable_exit,
    unconnected_signal_exit,
};

/// term's keys after the escape key, as its help shows them with the default key.
std::span<const Entry> term_keys() {
    // Both vectors are static because the answer outlives the call: the span points into entries,
    // whose views refer to the texts held by keys. keys comes first, since entries is built from
    // it. The keys are those for the default escape key, whatever --escape-key says.
    static const std::vector<MenuKey> keys = menu_keys(default_escape_key);
    static const std::vector<Entry> entries = [] {
        std::vector<Entry> list;
        for (const auto& k : keys) {
            list.push_back({k.key, k.action});
        }
        return list;
    }();
    return entries;
}

// The fields are given by position, in the order Command declares them, and the order of the rows
// is the order in the main help. takes_port() knows list by its name, so renaming it, or adding
// another command without a PORT, means changing that test too. As term_keys() runs while this
// table is initialized, the table must not be read from the initializer of a global in another
// source file.
const Command command_rows[] = {
    {"list",
     "",
     "[--all] [--json]",
     "the serial ports present, as a table (--json for scripts)",
     "Lists the serial ports that can be opened now: key, Id, name, vendor:product and serial "
     "number.\n"
     "The listing opens each port briefly (which raises DTR). A port that another program holds "
     "open,\n"
     "or that this user may not open, is not listed; --all shows those too, without opening "
     "them.\n",
     {},
     "",
     list_options,
     16,
     list_exits,
     &run_list},
    {"monitor",
     "PORT",
     "[OPTION]... PORT",
     "connect and print every received line, until Ctrl-C or an unplug",
     "Connects to PORT and prints every line it sends until Ctrl-C (which disconnects cleanly), "
     "or\n"
     "until the device is unplugged, which is reported and ends with status 3 (unless "
     "--reconnect).\n",
     {},
     "",
     monitor_options,
     20,
     monitor_exits,
     &run_monitor},
    {"send",
     "PORT LINE...",
     "[OPTION]... PORT LINE...",
     "connect, send each LINE, print what comes back for a while",
     "Connects to PORT, sends each LINE (followed by a line feed), prints the lines that come "
     "back\n"
     "until the wait is over, and disconnects. Put -- before lines that start with a dash.\n",
     {},
     "",
     send_options,
     21,
     send_exits,
     &run_send},
    {"term", "PORT", "[OPTION]... PORT",
     "send the lines of standard input, print received lines, until end of\n"
     "input or an unplug",
     "An interactive terminal: each line typed is sent to PORT, and each line received is "
     "printed,\n"
     "until Ctrl-t q, Ctrl-C, Ctrl-D on an empty line, or an unplug (status 3).\n"
     "\n"
     "On a terminal, term puts it in raw mode and edits the line being typed (Emacs keys, "
     "history\n"
     "with the arrow keys); received lines are printed above it, and Enter sends it. Keys after "
     "the\n"
     "escape key Ctrl-t:\n",
     term_keys(),
     "The component ends every write with a line feed: a character sent this way reaches the\n"
     "device followed by one. Every end restores the terminal; a half-typed line is not sent.\n"
     "When standard input is not a terminal, each of its lines is sent; after its end, replies\n"
     "are printed for the wait, then corvane disconnects.\n"
     "Lines are sent one at a time, in order. Ctrl-C, SIGTERM and SIGHUP end term at once: a "
     "write\n"
     "in flight has a second to finish, and the lines not sent are counted on standard error.\n"
     "After the end of input, Ctrl-t q or Ctrl-D, what is left is sent first; a write that the\n"
     "device does not take within twice its time at 115200 bits per second and 5 seconds more\n"
     "means that it stopped taking data, and term ends with status 1, counting the lines not "
     "sent.\n",
     term_options, 20, term_exits, &run_term},
};

/// help's own line in the list of commands; it has no options of its own.
constexpr Entry help_command{"help [COMMAND]", "this text, or a command's"};
// The list of commands and the options before the command share this column, so that their texts
// line up in the main help.
constexpr std::size_t main_column = 25;

// Without the program's name: main_help puts "corvane" in front, and the JSON gives the name as a
// member of its own.
constexpr std::string_view main_usage = "[--library NAME] COMMAND [OPTION]... [ARGUMENT]...";
constexpr std::string_view main_description =
    "A serial terminal for USB serial boards, built on the Corvane component. Lines are sent "
    "with a\n"
    "line feed (or CR LF, --eol); received lines are printed on standard output as they "
    "arrive.\n"
    "Messages of corvane and of the component go to standard error.\n";
constexpr std::string_view main_notes =
    "The line settings are fixed: 115200 bits per second, 8 data bits, no parity, 1 stop bit, "
    "DTR\n"
    "on. Setting CORVANE_SYSTEM_PORTS=off hides the machine's own serial ports, and\n"
    "CORVANE_VIRTUAL_PORTS names a folder of virtual ports (see corvane-board).\n"
    "Run 'corvane COMMAND --help' for a command's options.\n";

// help_of adds this for the commands that take a PORT, while the JSON carries it once at the top
// level and marks those commands with "port". It ends with a line feed of its own, so the one that
// help_of adds leaves an empty line before the exit statuses.
constexpr std::string_view port_text =
    R"(PORT is the port's key in the device map ("Port: /dev/ttyUSB0"), its port name
(/dev/ttyUSB0), its Id (a /dev/serial/by-id/... link, or a virtual port's entry), another path
to the same device, a network port's name (rfc2217://pi:2217#bench is bench), or a short name
that one port has: the last part of its Id (a virtual port's entry name) or of a real tty's
name (ttyUSB0), never a pty's number (0 is not /dev/pts/0). A tty that no source lists, given by its path (a pty such as /dev/pts/5, a socat
or QEMU pty), is used through a private virtual ports folder that corvane makes for the run and
removes at its end.
)";

/// The environment that corvane and the libraries read, for the manual page: each variable,
/// what it does, and what holds when it is unset.
const Entry environment[] = {
    {"CORVANE_VIRTUAL_PORTS",
     "The folder of virtual ports: each entry is a symbolic link to a tty, or its path, such as "
     "the slave of a pseudo-terminal (corvane-board makes one). Entries owned by another user "
     "than the caller or root are skipped. Unset (the default): no virtual ports."},
    {"CORVANE_SYSTEM_PORTS",
     "off (or 0, false, no) hides the machine's own serial ports, the USB serial adapters, CDC "
     "ACM boards and on-board UARTs that udev knows, so that only virtual and network ports are "
     "listed and opened. Unset or on (the default): they are listed. Another value leaves them "
     "on, and corvane warns. The active kernel consoles are never listed nor opened."},
    {"CORVANE_NETWORK_PORTS",
     "Network ports, reached over RFC 2217: a list of rfc2217://HOST:PORT URLs separated by "
     "spaces, commas or line ends, each optionally followed by #NAME, the name that PORT may "
     "give; or the path of a file of such URLs, one a line, where lines starting with # are "
     "comments. Entries that cannot be used are left out, and corvane warns. Unset (the "
     "default): no network ports."},
    {"CORVANE_LIBRARY",
     "The component library that corvane loads, by name or path, when --library is not given. "
     "Unset (the default): " CORVANE_COMPONENT_LIBRARY_NAME
     " from the library folder beside corvane's bin/ folder, or from the build tree corvane "
     "runs in. The Python package corvane reads it too."},
    {"CORVANE_PLATFORM_LIBRARY",
     "Read by the Python package corvane only: the path of the platform library. Unset (the "
     "default): the one in the component library's folder, else the system's."},
    {"CORVANE_BUILD_DIR",
     "Read by the Python package corvane only: a build tree to look for the libraries in, when "
     "it is imported from a source checkout. Unset (the default): build/ beside python/."},
    {"TMPDIR",
     "Where corvane makes the private virtual ports folder for a tty given by its path, when it "
     "is an absolute path. Unset (the default): /tmp."},
};

/// A list of entries with its title, as a help text shows it.
std::string titled(std::string_view title, std::span<const Entry> entries, std::size_t column) {
    return std::string(title) + "\n" + option_table::format_entries(entries, column);
}

// The member names are what the documentation writer looks up, so renaming one means changing that
// script. "port" is the text "yes" or an empty text, not a JSON boolean. The run function and the
// help column are left out: they matter only inside the program. keys and after_keys are empty for
// every command but term.
void write_command(option_table::JsonWriter& out, const Command& c) {
    out.begin_object()
        .value("name", c.name)
        .value("arguments", c.arguments)
        .value("usage", c.usage)
        .value("summary", c.summary)
        .value("description", c.description)
        .entries("keys", c.keys)
        .value("after_keys", c.after_keys)
        .options("options", rows_of(c.options))
        .entries("exits", c.exits)
        .value("port", c.takes_port() ? "yes" : "")
        .end_object();
}

}  // namespace

std::span<const Command> commands() {
    return command_rows;
}

// The name must match exactly, case included. "help" is not a row, so it answers null like an
// unknown word, and the caller has to tell the two apart. The pointer refers to the static table
// and stays valid.
const Command* find_command(std::string_view name) {
    for (const auto& c : command_rows) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

std::span<const CliOption> main_options() {
    return main_option_rows;
}

// Copies the rows in order, so that row i still belongs to options[i] and an index found among the
// rows leads back to the function that applies the option.
std::vector<Option> rows_of(std::span<const CliOption> options) {
    std::vector<Option> rows;
    rows.reserve(options.size());
    for (const auto& o : options) {
        rows.push_back(o.option);
    }
    return rows;
}

std::string main_help() {
    // The left-hand texts, such as "send PORT LINE...", are joined at run time, and the entries
    // only view them. This vector therefore has to outlive the formatting below.
    std::vector<std::string> terms;
    for (const auto& c : command_rows) {
        terms.push_back(c.arguments.empty() ? std::string(c.name)
                                            : std::string(c.name) + " " + std::string(c.arguments));
    }
    std::vector<Entry> list;
    // A second loop, because the views may be taken only when terms has stopped growing: a
    // push_back that reallocates moves the strings, and a short one kept inside its string object
    // would leave its view pointing at freed memory. terms[i] and command_rows[i] belong together,
    // as the first loop went through the table in order.
    for (std::size_t i = 0; i < terms.size(); ++i) {
        list.push_back({terms[i], command_rows[i].summary});
    }
    list.push_back(help_command);
    return "Usage: corvane " + std::string(main_usage) + "\n" + std::string(main_description) +
           "\n" + titled("Commands:", list, main_column) + "\n" + "Options before the command:\n" +
           option_table::format_options(rows_of(main_option_rows), main_column) + "\n" +
           std::string(main_notes) + "\n" + titled("Exit status:", main_exits, 7);
}

std::string help_of(const Command& c) {
    std::string text = "Usage: corvane " + std::string(c.name) + " " + std::string(c.usage) + "\n" +
                       std::string(c.description);
    // Only term has keys. after_keys is printed in this branch alone, so a command that sets it
    // without any keys would not show it. The keys are laid out with a column of their own, not
    // the command's option column.
    if (!c.keys.empty()) {
        text += option_table::format_entries(c.keys, menu_key_column) + std::string(c.after_keys);
    }
    text += "\n" + option_table::format_options(rows_of(c.options), c.column) + "\n";
    if (c.takes_port()) {
        text += std::string(port_text) + "\n";
    }
    return text + titled("Exit status:", c.exits, 7);
}

// The JSON is written in one pass, so members appear in the order of the calls, and whatever is
// begun must be ended before its parent goes on.
std::string options_data() {
    option_table::JsonWriter out;
    out.begin_object()
        .value("program", "corvane")
        .value("summary", "a serial terminal for USB serial boards")
        .value("version", CORVANE_VERSION)
        .value("usage", main_usage)
        .value("description", main_description)
        .value("notes", main_notes)
        .options("options", rows_of(main_option_rows));
    // The array has to be closed before help_command and the members after it are written, or they
    // would land among the commands.
    out.begin_array("commands");
    for (const auto& c : command_rows) {
        write_command(out, c);
    }
    out.end_array();
    // help has no row in command_rows, so its entry is passed separately, as a span of one, for
    // the manual page to list it too.
    out.entries("help_command", std::span(&help_command, 1))
        .value("port", port_text)
        .entries("exits", main_exits)
        .entries("environment", environment)
        .end_object();
    return out.text() + "\n";
}

}  // namespace corvane::cli
