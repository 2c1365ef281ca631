#include "port_diagnosis.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "platform/devices/port_survey.h"
#include "platform/serial/tty_policy.h"

namespace corvane::cli {

namespace {

namespace survey = Corvane::Platform::port_survey;
namespace tty_policy = Corvane::Platform::tty_policy;

std::string canonical(const std::string& path) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    return error ? std::string() : resolved.string();
}

bool is_number(const char* text) {
    return *text != '\0' &&
           std::all_of(text, text + std::strlen(text), [](char c) { return c >= '0' && c <= '9'; });
}

std::string program_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

/// The other processes with a descriptor open on the device, from their /proc/PID/fd links.
/// Only the processes this user may inspect are seen (all of them for root).
std::vector<Holder> processes_holding(dev_t device) {
    std::vector<Holder> found;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) {
        return found;
    }
    const pid_t self = ::getpid();
    while (const dirent* d = ::readdir(proc.get())) {
        if (!is_number(d->d_name)) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::strtol(d->d_name, nullptr, 10));
        if (pid == self) {
            continue;
        }
        const std::string fds = std::string("/proc/") + d->d_name + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fds.c_str()), ::closedir);
        if (!dir) {
            continue;
        }
        while (const dirent* fd = ::readdir(dir.get())) {
            struct stat st {};
            // stat follows the link to the open file without opening it.
            if (is_number(fd->d_name) && ::stat((fds + "/" + fd->d_name).c_str(), &st) == 0 &&
                S_ISCHR(st.st_mode) && st.st_rdev == device) {
                found.push_back({pid, program_of(pid)});
                break;
            }
        }
    }
    return found;
}

/// The processes holding a lock on the node's inode, from /proc/locks: "1: FLOCK ADVISORY WRITE
/// PID MAJ:MIN:INODE START END", the device numbers in hexadecimal.
std::vector<pid_t> lock_holders(const struct stat& node) {
    std::vector<pid_t> pids;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, type, mode, access, pid_text, file;
        if (!(fields >> number >> type) || type == "->" ||
            !(fields >> mode >> access >> pid_text >> file)) {
            continue;
        }
        unsigned ma = 0;
        unsigned mi = 0;
        unsigned long inode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%lu", &ma, &mi, &inode) == 3 &&
            ma == major(node.st_dev) && mi == minor(node.st_dev) && inode == node.st_ino) {
            pids.push_back(static_cast<pid_t>(std::strtol(pid_text.c_str(), nullptr, 10)));
        }
    }
    return pids;
}

std::string mode_text(mode_t mode) {
    std::string text = S_ISCHR(mode) ? "c" : "-";
    const char* letters = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) {
        text += (mode & (0400 >> bit)) != 0 ? letters[bit] : '-';
    }
    return text;
}

std::string user_name(uid_t uid) {
    const passwd* p = ::getpwuid(uid);
    return p != nullptr ? p->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
    const group* g = ::getgrgid(gid);
    return g != nullptr ? g->gr_name : std::to_string(gid);
}

std::string permission_reason(const std::string& node, const struct stat& st) {
    const std::string group = group_name(st.st_gid);
    std::string text = "permission denied: " + node + " is " + mode_text(st.st_mode) + " " +
                       user_name(st.st_uid) + ":" + group;
    if ((st.st_mode & S_IRGRP) != 0 && (st.st_mode & S_IWGRP) != 0) {
        text += "; join its group '" + group + "' (sudo usermod -aG " + group +
                " $USER), then log in again";
    } else if ((st.st_mode & S_IRUSR) != 0 && (st.st_mode & S_IWUSR) != 0) {
        text +=
            "; only its owner may open it (serial ports usually belong to the group "
            "'dialout', which may open them)";
    } else {
        text += "; its mode lets nobody but root open it";
    }
    return text;
}

std::string holders_text(const std::vector<Holder>& holders) {
    std::string text;
    for (const auto& h : holders) {
        text += (text.empty() ? "" : ", ") +
                (h.program.empty() ? std::string("a program") : h.program) + " (pid " +
                std::to_string(h.pid) + ")";
    }
    return text;
}

/// The other processes that have the node open or locked.
std::vector<Holder> holders_of(const struct stat& st) {
    std::vector<Holder> holders = processes_holding(st.st_rdev);
    std::set<pid_t> known;
    for (const auto& h : holders) {
        known.insert(h.pid);
    }
    // A lock taken by a process whose descriptors this user may not read still shows here.
    for (const pid_t pid : lock_holders(st)) {
        if (known.insert(pid).second && pid != ::getpid()) {
            holders.push_back({pid, program_of(pid)});
        }
    }
    return holders;
}

Unavailable explain(const survey::candidate& c) {
    Unavailable u{c.id, c.name, c.node, "unknown", "", {}};
    if (c.console) {
        u.cause = "console";
        u.reason = "a console: corvane never opens it";
        return u;
    }
    struct stat st {};
    if (::stat(c.node.c_str(), &st) != 0) {
        u.reason = std::string("gone: ") + std::strerror(errno);
        return u;
    }
    if (::access(c.node.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM)) {
        u.cause = "permission";
        u.reason = permission_reason(c.node, st);
        return u;
    }
    u.holders = holders_of(st);
    if (!u.holders.empty()) {
        u.cause = "held";
        u.reason = "held by another program: " + holders_text(u.holders);
        return u;
    }
    u.reason = ::geteuid() == 0
                   ? "it could not be opened when listed"
                   : "it could not be opened when listed (a program of another user may hold "
                     "it: /proc does not show their descriptors to this user)";
    return u;
}

std::vector<survey::candidate> missing_from(const std::vector<Port>& listed) {
    std::set<std::string> ids;
    for (const auto& p : listed) {
        ids.insert(p.id);
    }
    std::vector<survey::candidate> missing;
    for (auto& c : survey::survey()) {
        if (!ids.contains(c.id)) {
            missing.push_back(std::move(c));
        }
    }
    return missing;
}

Port as_port(const survey::candidate& c) {
    Port p;
    p.key = "Port: " + c.node;
    p.name = c.node;
    p.id = c.id;
    return p;
}

/// The folder and entry that a DirectPort made, for the exit handler.
struct PrivateFolder {
    std::string folder;
    std::string entry;

    void remove() {
        if (!entry.empty()) {
            ::unlink(entry.c_str());
        }
        if (!folder.empty()) {
            ::rmdir(folder.c_str());
        }
        folder.clear();
        entry.clear();
    }
};

PrivateFolder& private_folder() {
    static PrivateFolder made;
    return made;
}

}  // namespace

std::vector<Unavailable> unavailable_ports(const std::vector<Port>& listed) {
    std::vector<Unavailable> found;
    for (const auto& c : missing_from(listed)) {
        found.push_back(explain(c));
    }
    return found;
}

std::optional<Unavailable> diagnose(const std::vector<Port>& listed, const std::string& text) {
    const auto missing = missing_from(listed);
    std::vector<Port> ports;
    for (const auto& c : missing) {
        ports.push_back(as_port(c));
    }
    const Lookup found = find_port(ports, text);
    if (found.port == nullptr) {
        return std::nullopt;
    }
    return explain(missing[static_cast<std::size_t>(found.port - ports.data())]);
}

std::string holders_reason(const std::string& node) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        return {};
    }
    const auto holders = holders_of(st);
    return holders.empty() ? std::string() : "held by another program: " + holders_text(holders);
}

bool is_pty_node(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
        return tty_policy::classify(st.st_rdev, false) == tty_policy::verdict::pty_slave;
    }
    // A pty that is gone already still has its name.
    return path.starts_with("/dev/pts/");
}

std::vector<std::string> environment_warnings() {
    std::vector<std::string> warnings;
    if (const char* folder = std::getenv("CORVANE_VIRTUAL_PORTS")) {
        struct stat st {};
        if (*folder == '\0') {
            warnings.push_back(
                "CORVANE_VIRTUAL_PORTS is empty and names no folder: no virtual "
                "port is listed");
        } else if (::stat(folder, &st) != 0) {
            warnings.push_back(std::string("CORVANE_VIRTUAL_PORTS names no folder (") + folder +
                               ": " + std::strerror(errno) + "): no virtual port is listed");
        } else if (!S_ISDIR(st.st_mode)) {
            warnings.push_back(std::string("CORVANE_VIRTUAL_PORTS names no folder (") + folder +
                               " is not a folder): no virtual port is listed");
        } else if (::access(folder, R_OK | X_OK) != 0) {
            warnings.push_back(std::string("the folder CORVANE_VIRTUAL_PORTS names cannot be "
                                           "read (") +
                               folder + ": " + std::strerror(errno) +
                               "): no virtual port is listed");
        }
    }
    if (const char* value = std::getenv("CORVANE_SYSTEM_PORTS")) {
        std::string lower(value);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower != "on" && !tty_policy::means_off(value)) {
            warnings.push_back(std::string("CORVANE_SYSTEM_PORTS is '") + value +
                               "', neither on nor off: the machine's own serial ports are on");
        }
    }
    return warnings;
}

DirectPort::DirectPort(const std::string& text) {
    if (text.find('/') == std::string::npos) {
        return;
    }
    struct stat st {};
    if (::stat(text.c_str(), &st) != 0) {
        return;
    }
    const std::string target = canonical(text);
    for (const auto& c : survey::survey()) {
        if (c.id == text || c.node == text || canonical(c.id) == target ||
            canonical(c.node) == target) {
            return;  // listed, or explained, like every port a source finds
        }
    }
    if (!S_ISCHR(st.st_mode)) {
        refusal_ = text + " is not a character device";
        return;
    }
    switch (tty_policy::classify(st.st_rdev, tty_policy::system_ports_enabled())) {
        case tty_policy::verdict::pty_slave:
        case tty_policy::verdict::serial_port:
            break;
        case tty_policy::verdict::system_ports_off:
            refusal_ = target +
                       " is a serial port of this machine, and CORVANE_SYSTEM_PORTS turns "
                       "the machine's own ports off";
            return;
        case tty_policy::verdict::console:
            refusal_ = target + " is a console: corvane never opens it";
            return;
        case tty_policy::verdict::not_serial:
            refusal_ = target + " is not a serial port";
            return;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (tmp != nullptr && *tmp == '/' ? std::string(tmp) : std::string("/tmp")) +
                          "/corvane-direct-XXXXXX";
    // mkdtemp makes the folder with mode 0700: nobody else can add an entry to it.
    if (::mkdtemp(pattern.data()) == nullptr) {
        refusal_ =
            "cannot make a private virtual ports folder for " + text + ": " + std::strerror(errno);
        return;
    }
    folder_ = pattern;
    std::string name = std::filesystem::path(text).filename().string();
    if (name.empty() || name.front() == '.') {
        name = "port";
    }
    entry_ = folder_ + "/" + name;
    // The record is made before the exit handler is registered: exit destroys statics and runs
    // handlers in the reverse order of their making, so the handler runs while it still exists.
    static const bool registered =
        (private_folder(), std::atexit([] { private_folder().remove(); }) == 0);
    (void)registered;
    private_folder() = {folder_, ""};
    if (::symlink(target.c_str(), entry_.c_str()) != 0) {
        refusal_ = "cannot link " + target + " into " + folder_ + ": " + std::strerror(errno);
        private_folder().remove();
        folder_.clear();
        entry_.clear();
        return;
    }
    private_folder().entry = entry_;
    ::setenv("CORVANE_VIRTUAL_PORTS", folder_.c_str(), 1);
}

DirectPort::~DirectPort() {
    if (!folder_.empty()) {
        private_folder().remove();
    }
}

}  // namespace corvane::cli
