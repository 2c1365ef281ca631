#pragma once

// The kernel's table of this machine's IPv4 TCP sockets (/proc/net/tcp), for tests that look at
// listeners and connections without making a connection themselves.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Corvane::Testing {

/// One socket of the table: its two ends as the table writes them ("0100007F:1F90" is
/// 127.0.0.1:8080), its state in two hex digits (01 ESTABLISHED, 06 TIME_WAIT, 07 CLOSE,
/// 08 CLOSE_WAIT, 0A LISTEN) and its queues ("send:receive", in hex).
struct TcpRow {
    std::string local;
    std::string remote;
    std::string state;
    std::string queues;
};

/// How the table writes 127.0.0.1:port.
inline std::string loopback_end(int port) {
    char end[32];
    std::snprintf(end, sizeof end, "0100007F:%04X", port);
    return end;
}

/// How the table writes 0.0.0.0:port.
inline std::string any_address_end(int port) {
    char end[32];
    std::snprintf(end, sizeof end, "00000000:%04X", port);
    return end;
}

/// The table's rows now.
inline std::vector<TcpRow> tcp_rows() {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    std::vector<TcpRow> rows;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        TcpRow row;
        fields >> slot >> row.local >> row.remote >> row.state >> row.queues;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace Corvane::Testing
