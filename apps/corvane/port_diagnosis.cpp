#include "port_diagnosis.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>

#include "port_survey.h"

namespace corvane::cli {

namespace {

namespace survey = port_survey;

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

/// The configured network ports that are not in `listed`, with why the listing left them out.
std::vector<Unavailable> network_missing(const std::vector<Port>& listed) {
    std::set<std::string> ids;
    for (const auto& p : listed) {
        ids.insert(p.id);
    }
    std::vector<Unavailable> missing;
    for (auto& p : network_survey::configured_ports()) {
        if (ids.contains(p.id)) {
            continue;
        }
        Unavailable u{p.id, p.name, p.id, "unreachable", std::move(p.reason), {}};
        if (u.reason.empty()) {
            u.reason = "it could not be opened when listed";
        }
        missing.push_back(std::move(u));
    }
    return missing;
}

Port as_port(const Unavailable& u) {
    Port p;
    p.key = "Port: " + u.node;
    p.name = u.node;
    p.id = u.id;
    p.label = u.name;
    return p;
}

Port as_port(const survey::candidate& c) {
    Port p;
    p.key = "Port: " + c.node;
    p.name = c.node;
    p.id = c.id;
    return p;
}

/// The start of a private folder's name; the process id of the run that made it follows, then
/// a dash and mkdtemp's six characters.
constexpr std::string_view direct_prefix = "corvane-direct-";

/// The folder and entry that a DirectPort made, for the exit handler, and the descriptor that
/// holds the folder's lock while this run lives.
struct PrivateFolder {
    std::string folder;
    std::string entry;
    int lock = -1;

    void remove() {
        if (!entry.empty()) {
            ::unlink(entry.c_str());
        }
        if (!folder.empty()) {
            ::rmdir(folder.c_str());
        }
        if (lock >= 0) {
            ::close(lock);
        }
        folder.clear();
        entry.clear();
        lock = -1;
    }
};

/// Where the private folders go: $TMPDIR when it is an absolute path, else /tmp.
std::string temporary_folder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp == '/' ? std::string(tmp) : std::string("/tmp");
}

/// The process id in a private folder's name ("corvane-direct-PID-XXXXXX"), or 0 when the name
/// is not one that DirectPort makes.
pid_t direct_folder_pid(std::string_view name) {
    if (!name.starts_with(direct_prefix)) {
        return 0;
    }
    name.remove_prefix(direct_prefix.size());
    const auto dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 9 || name.size() != dash + 7 ||
        name[0] == '0') {
        return 0;
    }
    pid_t pid = 0;
    for (const char c : name.substr(0, dash)) {
        if (c < '0' || c > '9') {
            return 0;
        }
        pid = pid * 10 + (c - '0');
    }
    for (const char c : name.substr(dash + 1)) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            return 0;
        }
    }
    return pid;
}

/// Removes one private folder of an earlier run, named `name` in the folder open as `parent`,
/// when it is safe to: a folder (not a link to one) of this user's with mode 0700, whose lock
/// nobody holds (its run is gone: the kernel drops a lock with its last descriptor, also after
/// SIGKILL), holding nothing but links, which are removed without being followed. Anything
/// else is left as it is.
void sweep_one(int parent, const std::string& name) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
    if (!dir) {
        ::close(fd);
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != 0700 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return;
    }
    std::vector<std::string> links;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string entry = e->d_name;
        if (entry == "." || entry == "..") {
            continue;
        }
        struct stat link {};
        if (::fstatat(fd, entry.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(link.st_mode) || link.st_uid != ::geteuid()) {
            return;  // not what a DirectPort puts there
        }
        links.push_back(entry);
    }
    for (const auto& entry : links) {
        ::unlinkat(fd, entry.c_str(), 0);
    }
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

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
    for (auto& u : network_missing(listed)) {
        found.push_back(std::move(u));
    }
    return found;
}

std::optional<Unavailable> diagnose(const std::vector<Port>& listed, const std::string& text) {
    const auto missing = missing_from(listed);
    std::vector<Port> ports;
    for (const auto& c : missing) {
        ports.push_back(as_port(c));
    }
    const auto network = network_missing(listed);
    for (const auto& u : network) {
        ports.push_back(as_port(u));
    }
    const Lookup found = find_port(ports, text);
    if (found.port == nullptr) {
        return std::nullopt;
    }
    const auto index = static_cast<std::size_t>(found.port - ports.data());
    if (index >= missing.size()) {
        return network[index - missing.size()];
    }
    return explain(missing[index]);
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
    for (const auto& p : network_survey::configuration_problems()) {
        warnings.push_back("CORVANE_NETWORK_PORTS: '" + p.entry + "' is left out: " + p.reason);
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
            console_ = true;
            return;
        case tty_policy::verdict::not_serial:
            refusal_ = target + " is not a serial port";
            return;
    }
    // The name carries this run's process id, for the sweep of a later run (sweep_direct_folders).
    std::string pattern = temporary_folder() + "/" + std::string(direct_prefix) +
                          std::to_string(::getpid()) + "-XXXXXX";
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
    private_folder() = {folder_, "", -1};
    // The lock says that this run is alive, whatever its process id has become (another pid
    // namespace, a pid used again): the kernel releases it when the process ends, however it
    // ends, and a later run's sweep leaves a folder whose lock is held alone.
    const int lock = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0) {
        private_folder().lock = lock;
    } else if (lock >= 0) {
        ::close(lock);
    }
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

void sweep_direct_folders() {
    const std::string tmp = temporary_folder();
    const int parent = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        return;
    }
    std::vector<std::string> stale;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(::dup(parent)), ::closedir);
        while (dir) {
            const dirent* e = ::readdir(dir.get());
            if (e == nullptr) {
                break;
            }
            const pid_t pid = direct_folder_pid(e->d_name);
            // A process that is alive, this user's or another's (EPERM), keeps its folder.
            if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) {
                stale.emplace_back(e->d_name);
            }
        }
    }
    for (const auto& name : stale) {
        sweep_one(parent, name);
    }
    ::close(parent);
}

DirectPort::~DirectPort() {
    if (!folder_.empty()) {
        private_folder().remove();
    }
}

}  // namespace corvane::cli
