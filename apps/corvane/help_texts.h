/*
 * Defines the wording of the command-line help as string_view constants over raw string literals,
 * which need no allocation or start-up code and stay valid for the whole run. The texts are
 * pieces: usage bodies, a PORT paragraph and status lists. Each usage body ends with a blank line,
 * so a piece placed after it is already set apart, while the PORT paragraph and the status lists
 * end with a single newline. Nothing here is derived from the option tables or the exit codes, so
 * a change of behaviour has to be carried into the wording by hand.
 */
#pragma once
// corvane's help texts: the main help, each command's, the PORT paragraph and the exit statuses.

#include <string_view>

namespace corvane::cli {

// The list for the program as a whole, so an entry that holds for some commands only names them,
// as 5 does with send --until. The wording of 6 and 7 is repeated in the monitor, send and term
// lists and has to be changed in all of them together. Status 6 depends on main ignoring SIGPIPE:
// with the default action the process would be killed at the write, before it could disconnect or
// return a status.
inline constexpr std::string_view exit_text = R"(Exit status:
  0    done (monitor and term: also when ended by Ctrl-C, SIGTERM or SIGHUP, after a clean
       disconnection, and monitor --reconnect while it waits for the device)
  1    refused or failed: the component's or the platform's message is printed (also when
       standard output or the log cannot be written, a full disk for example)
  2    usage error
  3    the device was removed (unplugged) while connected (monitor --reconnect waits for
       it to come back instead)
  4    no such port: PORT is not in the device map, nor a port present that cannot be
       opened now (7)
  5    send --until: the wait ended before the lines that match arrived
  6    standard output was closed by its reader (a pipe into head, for example): corvane
       disconnected cleanly, as after Ctrl-C
  7    PORT is present but cannot be opened now: another program holds it, permission is
       denied, it is a console, which is never opened, or it is a configured network
       port that cannot be reached now (the reason is printed; 'corvane list --all'
       shows it too)
  130  ended by a signal before it had finished: list or send, or monitor and term before
       they had connected
)";

// Each command's help lists the statuses that command can end with.
inline constexpr std::string_view list_exit_text = R"(Exit status:
  0    done
  1    failed: the component's or the platform's message is printed (also when standard
       output cannot be written, a full disk for example)
  2    usage error
  6    standard output was closed by its reader (a pipe into head, for example)
  130  ended by a signal before the listing had finished
)";

// A signal gives 0 or 130 depending on when it comes: monitor has no end of its own, so Ctrl-C
// after connecting is the normal way out, while before connecting nothing was achieved. With
// --reconnect, 3 no longer ends the run and the PORT of 4 is waited for, but 7 has no such
// exception. There is no 5 here, since monitor has no --until.
inline constexpr std::string_view monitor_exit_text = R"(Exit status:
  0    ended by Ctrl-C, SIGTERM or SIGHUP, after a clean disconnection (with --reconnect,
       also while it waits for the device)
  1    refused or failed: the component's or the platform's message is printed (also when
       standard output or the log cannot be written, a full disk for example)
  2    usage error
  3    the device was removed (unplugged) while connected, without --reconnect
  4    no such port: PORT is not in the device map, nor a port present that cannot be
       opened now (7); with --reconnect, such a PORT is waited for instead
  6    standard output was closed by its reader (a pipe into head, for example): corvane
       disconnected cleanly, as after Ctrl-C
  7    PORT is present but cannot be opened now: another program holds it, permission is
       denied, it is a console, which is never opened, or it is a configured network
       port that cannot be reached now (the reason is printed; 'corvane list --all'
       shows it too)
  130  ended by a signal before the connection was made
)";

// Unlike in monitor and term, a signal gives 130 even after connecting, because send has a task
// that it then leaves unfinished. Only --until turns missing lines into a failure: with --count 3
// and two lines received, the end of the wait is still 0, while --until with --count 3 and two
// matching lines gives 5.
inline constexpr std::string_view send_exit_text = R"(Exit status:
  0    done: the wait is over, or the lines asked for (--count, --until) arrived
  1    refused or failed: the component's or the platform's message is printed (also when
       standard output or the log cannot be written, a full disk for example, and when
       the device stopped taking data)
  2    usage error
  3    the device was removed (unplugged) while connected
  4    no such port: PORT is not in the device map, nor a port present that cannot be
       opened now (7)
  5    --until: the wait ended before the lines that match arrived
  6    standard output was closed by its reader (a pipe into head, for example): corvane
       disconnected cleanly, as after Ctrl-C
  7    PORT is present but cannot be opened now: another program holds it, permission is
       denied, it is a console, which is never opened, or it is a configured network
       port that cannot be reached now (the reason is printed; 'corvane list --all'
       shows it too)
  130  ended by a signal before it had finished (after a clean disconnection, when it had
       connected)
)";

// Status 0 does not prove that every line was sent: Ctrl-C, SIGTERM or SIGHUP after connecting
// also gives 0, and the lines left over are only counted on standard error. A device that stops
// taking data is told apart by 1. As in monitor, 130 is kept for a signal that comes before the
// connection.
inline constexpr std::string_view term_exit_text = R"(Exit status:
  0    done: the end of input, or Ctrl-C, SIGTERM or SIGHUP, after a clean disconnection
  1    refused or failed: the component's or the platform's message is printed (also when
       standard output or the log cannot be written, a full disk for example, and when
       the device stopped taking data)
  2    usage error
  3    the device was removed (unplugged) while connected
  4    no such port: PORT is not in the device map, nor a port present that cannot be
       opened now (7)
  6    standard output was closed by its reader (a pipe into head, for example): corvane
       disconnected cleanly, as after Ctrl-C
  7    PORT is present but cannot be opened now: another program holds it, permission is
       denied, it is a console, which is never opened, or it is a configured network
       port that cannot be reached now (the reason is printed; 'corvane list --all'
       shows it too)
  130  ended by a signal before the connection was made
)";

// A short name has to belong to one port only, so a name shared by two ports selects neither. Pty
// numbers are left out because the system hands them out again: 0 may be another program's
// terminal a moment later. The removal of the private folder cannot happen when a run is killed
// outright, which is why main calls sweep_direct_folders before it runs a command.
inline constexpr std::string_view port_text =
    R"(PORT is the port's key in the device map ("Port: /dev/ttyUSB0"), its port name
(/dev/ttyUSB0), its Id (a /dev/serial/by-id/... link, or a virtual port's entry), another path
to the same device, a network port's name (rfc2217://pi:2217#bench is bench), or a short name
that one port has: the last part of its Id (a virtual port's entry name) or of a real tty's
name (ttyUSB0), never a pty's number (0 is not /dev/pts/0). A tty that no source lists, given by its path (a pty such as /dev/pts/5, a socat
or QEMU pty), is used through a private virtual ports folder that corvane makes for the run and
removes at its end.
)";

// The literal is closed and reopened around CORVANE_COMPONENT_LIBRARY_NAME, and the compiler joins
// the adjacent pieces, so the macro must expand to a string literal and be defined wherever this
// header is included. It must also be the same in each of those units, as they share one inline
// constant. The space before the macro name is needed: without it the name would be read as a
// literal suffix. In main, an empty CORVANE_LIBRARY counts as unset, and default_component_library
// tries the installed folder, then the build tree, then leaves the bare name to dlopen.
inline constexpr std::string_view main_help =
    R"(Usage: corvane [--library NAME] COMMAND [OPTION]... [ARGUMENT]...
A serial terminal for USB serial boards, built on the Corvane component. Lines are sent with a
line feed (or CR LF, --eol); received lines are printed on standard output as they arrive.
Messages of corvane and of the component go to standard error.

Commands:
  list                   the serial ports present, as a table (--json for scripts)
  monitor PORT           connect and print every received line, until Ctrl-C or an unplug
  send PORT LINE...      connect, send each LINE, print what comes back for a while
  term PORT              send the lines of standard input, print received lines, until end of
                         input or an unplug
  help [COMMAND]         this text, or a command's

Options before the command:
      --library NAME     the component library to load, by name or path (default: the
                         environment's CORVANE_LIBRARY, else )" CORVANE_COMPONENT_LIBRARY_NAME R"(
                         from the library folder beside corvane's bin/ folder, or from the
                         build tree corvane runs in)
  -h, --help             this text
      --version          the version of corvane

The line settings are fixed: 115200 bits per second, 8 data bits, no parity, 1 stop bit, DTR
on. Setting CORVANE_SYSTEM_PORTS=off hides the machine's own serial ports, and
CORVANE_VIRTUAL_PORTS names a folder of virtual ports (see corvane-board).
Run 'corvane COMMAND --help' for a command's options.

)";

// The DTR warning matters because many boards reset when DTR rises, so a mere listing can restart
// them. The JSON field names are what scripts rely on and must match what the listing writes. With
// --all, a script should test available before using key, which is null for a port that cannot be
// opened.
inline constexpr std::string_view list_help = R"(Usage: corvane list [--all] [--json]
Lists the serial ports that can be opened now: key, Id, name, vendor:product and serial number.
The listing opens each port briefly (which raises DTR). A port that another program holds open,
or that this user may not open, is not listed; --all shows those too, without opening them.

  -a, --all     also the ports present that cannot be opened now, each with its reason: held
                by another program (its name and process id, where /proc shows them),
                permission denied (the device's mode and group: join the group, usually
                dialout), or a console, which is never opened; and the network ports of
                CORVANE_NETWORK_PORTS that the listing could not reach, with what it found
                (refused, no answer, no negotiation, a name that does not resolve)
  -j, --json    print a JSON array of objects (key, port, id, name, vendor_id, product_id,
                serial_number, manufacturer, product; absent values are null). With --all,
                also available (true or false), reason (null when available), and for those
                not available: key null, cause (held, permission, console, unreachable or
                unknown) and holders (pid, program)
  -h, --help    this text

)";

// In a raw literal the backslashes reach the user as written; in an ordinary one \t would become a
// tab and \xNN would not compile. Doubling a received backslash keeps --escape unambiguous: a tab
// shows as \t, but a backslash followed by t shows as \\t. The bytes C3 A9, a valid UTF-8
// character, pass unchanged, while a C3 alone shows as \xC3. For --reconnect, the removal noted in
// EventLoop stays set until clear_removal is called, so that has to come before each new wait.
inline constexpr std::string_view monitor_help = R"(Usage: corvane monitor [OPTION]... PORT
Connects to PORT and prints every line it sends until Ctrl-C (which disconnects cleanly), or
until the device is unplugged, which is reported and ends with status 3 (unless --reconnect).

  -r, --reconnect   after an unplug, wait for the same device (the same Id) to come back,
                    connect again and go on; Ctrl-C ends, also while it waits. A PORT that
                    is not there at the start is waited for in the same way. The unplug and
                    the return are reported with their time. While it waits, corvane lists
                    the ports when a device node or a virtual port appears, and every 5
                    seconds (a listing opens every port for a moment)
  -t, --timestamps  start each line with the local time, HH:MM:SS.mmm
  -q, --quiet       no connection messages on standard error
  -l, --log FILE    append each received line, and each line sent as "> LINE", to FILE
  -x, --escape      show received control bytes as \t, \e, \xNN (\x7F for DEL), a backslash as
                    \\, and as \xNN each byte from 0x80 up that is not part of a UTF-8
                    character or is a C1 control; the log keeps the bytes as received
  -h, --help        this text

)";

// Because --count starts at the connection, lines that a board prints at start-up use it up: with
// --count 3 and two start-up lines, the first reply ends the wait. The -- is needed for a LINE
// such as -5, since options are accepted anywhere among the arguments and it would be parsed as
// one. With --eol crlf or cr, the LINE AT goes out as the bytes 41 54 0D 0A.
inline constexpr std::string_view send_help = R"(Usage: corvane send [OPTION]... PORT LINE...
Connects to PORT, sends each LINE (followed by a line feed), prints the lines that come back
until the wait is over, and disconnects. Put -- before lines that start with a dash.

  -w, --wait MS      how long to print replies after the last line (default: 1000)
  -n, --count N      stop waiting as soon as N lines have arrived, counted from the
                     connection (the wait still bounds it); with --until, N lines that match
  -u, --until REGEX  wait for a received line that REGEX (RE2 syntax, much as grep -E and
                     Perl: \d, \s, \b, (?i), no backreferences or lookaround) finds a match
                     in, print it and end with 0; only lines that match are printed; when
                     the wait ends first, the status is 5. REGEX matches the line's bytes
                     (. is any one byte, \xNN that byte), and every line is searched whole,
                     in time linear in its length
  -i, --interval MS  pause between lines (default: 0)
  -e, --echo         show each line sent, as "> LINE", on standard error
  -t, --timestamps   start each received line with the local time
  -q, --quiet        no connection messages on standard error
      --eol END      how a sent line ends: lf (the default), crlf or cr. The component
                     always ends a line with a line feed; crlf adds a carriage return before
                     it. cr sends the same bytes as crlf (CR, then the LF that cannot be left
                     out): it suits a device that ends its line at the CR and ignores an LF
  -l, --log FILE     append each received line, and each line sent as "> LINE", to FILE
  -x, --escape       show received control bytes as \t, \e, \xNN (\x7F for DEL), a backslash
                     as \\, and as \xNN each byte from 0x80 up that is not part of a UTF-8
                     character or is a C1 control; the log keeps the bytes as received
  -h, --help         this text

)";

// With 8 data bits, a start and a stop bit, a byte takes 10 bits, so 115200 bits per second carry
// 11520 bytes: a write of 1152 bytes takes 0.1 s and is given 0.2 + 5 = 5.2 s. The letters refused
// for --escape-key already have a use as control keys: C and D end term, and H, I, J and M are the
// codes of backspace, tab, line feed and Enter. Since Ctrl-C acts on term itself, the escape key
// followed by c is the way to send 0x03 to the device.
inline constexpr std::string_view term_help = R"(Usage: corvane term [OPTION]... PORT
An interactive terminal: each line typed is sent to PORT, and each line received is printed,
until Ctrl-t q, Ctrl-C, Ctrl-D on an empty line, or an unplug (status 3).

On a terminal, term puts it in raw mode and edits the line being typed (Emacs keys, history
with the arrow keys); received lines are printed above it, and Enter sends it. Keys after the
escape key Ctrl-t:
  c        send Ctrl-C (0x03)         d        send Ctrl-D (0x04)
  x HH     send the character of hex code HH (00 to 7F); x ^K or x Ctrl-K sends Ctrl-K
  t        timestamps on or off       q        quit (disconnect, status 0)
  Ctrl-t   send Ctrl-t itself         ? or h   show these keys
The component ends every write with a line feed: a character sent this way reaches the
device followed by one. Every end restores the terminal; a half-typed line is not sent.
When standard input is not a terminal, each of its lines is sent; after its end, replies
are printed for the wait, then corvane disconnects.
Lines are sent one at a time, in order. Ctrl-C, SIGTERM and SIGHUP end term at once: a write
in flight has a second to finish, and the lines not sent are counted on standard error.
After the end of input, Ctrl-t q or Ctrl-D, what is left is sent first; a write that the
device does not take within twice its time at 115200 bits per second and 5 seconds more
means that it stopped taking data, and term ends with status 1, counting the lines not sent.

  -w, --wait MS     how long to print replies after the end of input that is not a
                    terminal (default: 1000)
  -k, --escape-key KEY
                    the escape key instead of Ctrl-t: a letter, ^X or ctrl-x for Ctrl
                    and that letter (not C, D, H, I, J or M)
  -t, --timestamps  start each received line with the local time
  -q, --quiet       no connection messages on standard error
      --eol END     how a sent line ends: lf (the default), crlf or cr. The component
                    always ends a line with a line feed; crlf adds a carriage return before
                    it. cr sends the same bytes as crlf (CR, then the LF that cannot be left
                    out): it suits a device that ends its line at the CR and ignores an LF
  -l, --log FILE    append each received line, and each line sent as "> LINE", to FILE
  -x, --escape      show received control bytes as \t, \e, \xNN (\x7F for DEL), a backslash as
                    \\, and as \xNN each byte from 0x80 up that is not part of a UTF-8
                    character or is a C1 control; the log keeps the bytes as received
  -h, --help        this text

)";

}  // namespace corvane::cli
