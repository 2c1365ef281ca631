#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

namespace corvane::cli {

/// The exit statuses of corvane, as its help text documents them.
enum ExitStatus : int {
    exit_ok = 0,
    exit_failure = 1,        ///< refused or failed: the component's or the platform's message
    exit_usage = 2,          ///< a usage error
    exit_removed = 3,        ///< the device was removed (unplugged) while connected
    exit_not_found = 4,      ///< PORT is not in the device map
    exit_no_match = 5,       ///< send --until: the wait ended before the lines that match came
    exit_output_closed = 6,  ///< standard output's reader went away (EPIPE); disconnected cleanly
    exit_unavailable = 7,    ///< PORT is present but cannot be opened now (held, permission, a
                             ///< console)
    exit_interrupted = 130   ///< list or send ended by a signal before it had finished
};

struct Options {
    std::string library;  ///< the component library's name or path
    bool json = false;
    bool all = false;  ///< list: also the ports present that cannot be opened now, and why
    bool timestamps = false;
    bool echo = false;
    bool quiet = false;
    std::chrono::milliseconds wait{1000};
    std::chrono::milliseconds interval{0};
    unsigned long count = 0;  ///< send: stop waiting once this many lines have arrived (0: none)
    /// send: wait for lines that match; print only those. RE2 searches in time linear in the
    /// line's length and without recursion, so every line is searched whole, whatever its size.
    std::shared_ptr<const re2::RE2> until;
    std::string until_pattern;  ///< the text of `until`, for messages
    std::string eol;            ///< added before the line feed the component sends
    std::string log;            ///< a file to append received and sent lines to
    bool escape = false;        ///< show received control bytes as escapes
    bool reconnect = false;     ///< monitor: after an unplug, wait for the device and go on
    bool names = false;         ///< list: the names that name each port, one a line (completion)
    unsigned char escape_key = 0x14;  ///< term: the key that opens the menu (Ctrl-t)
    std::string port;
    std::vector<std::string> lines;
};

/// The status for a failed standard output (after reporting it), or `code` when it did not fail:
/// exit_output_closed when its reader went away, else exit_failure.
int check_output(int code);

int run_list(const Options& options);
/// list --names: for shell completion, each port's name, Id and the Id's last component, one a
/// line; nothing on standard error, whatever happens.
int run_list_names(const Options& options);
int run_monitor(const Options& options);
int run_send(const Options& options);
int run_term(const Options& options);

}  // namespace corvane::cli
