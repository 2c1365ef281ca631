#include "arrival_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace corvane::cli {

namespace {

// A new entry, one renamed into the folder, or (for /dev) a node whose owner or mode udev has
// just set, so that it may be opened now.
constexpr uint32_t arrival_events = IN_CREATE | IN_MOVED_TO | IN_ATTRIB;

}  // namespace

ArrivalWatch::ArrivalWatch() {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        return;
    }
    folders_ = {"/dev", "/dev/serial", "/dev/serial/by-id"};
    if (const char* virtual_ports = std::getenv("CORVANE_VIRTUAL_PORTS");
        virtual_ports != nullptr && *virtual_ports != '\0') {
        folders_.emplace_back(virtual_ports);
    }
    watch_folders();
}

ArrivalWatch::~ArrivalWatch() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void ArrivalWatch::watch_folders() {
    // Watching a folder watched already answers the same watch; a missing one fails, and is
    // tried again after the next event (/dev/serial/by-id appears with the first USB adapter).
    for (const auto& folder : folders_) {
        ::inotify_add_watch(fd_, folder.c_str(), arrival_events | IN_ONLYDIR);
    }
}

bool ArrivalWatch::drain() {
    if (fd_ < 0) {
        return false;
    }
    bool arrived = false;
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, events, sizeof events);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        arrived = true;
    }
    if (arrived) {
        watch_folders();
    }
    return arrived;
}

}  // namespace corvane::cli
