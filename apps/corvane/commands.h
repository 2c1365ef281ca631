#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace corvane::cli {

/// The exit statuses of corvane, as its help text documents them.
enum ExitStatus : int {
    exit_ok = 0,
    exit_failure = 1,       ///< refused or failed: the component's or the platform's message
    exit_usage = 2,         ///< a usage error
    exit_removed = 3,       ///< the device was removed (unplugged) while connected
    exit_not_found = 4,     ///< PORT is not in the device map
    exit_interrupted = 130  ///< list or send ended by a signal before it had finished
};

struct Options {
    std::string library;  ///< the component library's name or path
    bool json = false;
    bool timestamps = false;
    bool echo = false;
    bool quiet = false;
    std::chrono::milliseconds wait{1000};
    std::chrono::milliseconds interval{0};
    unsigned long count = 0;  ///< send: stop waiting once this many lines have arrived (0: none)
    std::string port;
    std::vector<std::string> lines;
};

int run_list(const Options& options);
int run_monitor(const Options& options);
int run_send(const Options& options);
int run_term(const Options& options);

}  // namespace corvane::cli
