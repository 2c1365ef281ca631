#include "protocol.h"

#include <cstdio>
#include <utility>

namespace Corvane::Board {

namespace {

constexpr std::string_view help_text = "commands: ping, id?, led on, led off, led?, read, help";

// Commands are matched without the blanks around them, as people type them in a terminal.
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

Protocol::Protocol(Mode mode, std::string identity) : mode_(mode), identity_(std::move(identity)) {}

std::vector<Exchange> Protocol::receive(std::string_view bytes) {
    std::vector<Exchange> out;
    for (const char c : bytes) {
        if (c == '\r') {
            continue;
        }
        if (c == '\n') {
            if (overlong_) {
                out.push_back({std::move(pending_), std::string("error: line too long")});
            } else {
                auto reply = answer(pending_);
                out.push_back({std::move(pending_), std::move(reply)});
            }
            pending_.clear();
            overlong_ = false;
            continue;
        }
        if (pending_.size() < max_line) {
            pending_.push_back(c);
        } else {
            overlong_ = true;
        }
    }
    return out;
}

std::optional<std::string> Protocol::answer(const std::string& line) {
    if (mode_ == Mode::echo) {
        return line;
    }
    const std::string_view command = trimmed(line);
    if (command.empty()) {
        return std::nullopt;
    }
    if (command == "ping") {
        return "pong";
    }
    if (command == "id?") {
        return identity_;
    }
    if (command == "led on" || command == "led off") {
        led_ = command == "led on";
        return "ok";
    }
    if (command == "led?") {
        return led_ ? "led on" : "led off";
    }
    if (command == "read") {
        return next_reading();
    }
    if (command == "help") {
        return std::string(help_text);
    }
    return "error: unknown command '" + std::string(command) + "'";
}

std::string Protocol::next_reading() {
    ++readings_;
    // A temperature that climbs by a tenth of a degree and wraps each 50 readings, and a humidity
    // that steps by one percent: enough change to see, and the same sequence on every run.
    const unsigned long tenths = 215 + readings_ % 50;
    const unsigned long humidity = 40 + readings_ % 20;
    char text[96];
    std::snprintf(text, sizeof text, "reading %lu: temperature=%lu.%luC humidity=%lu%%", readings_,
                  tenths / 10, tenths % 10, humidity);
    return text;
}

}  // namespace Corvane::Board
