#include "platform/serial/tty_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "platform/runtime/sys.h"

namespace Corvane::Platform::tty_holders {

namespace {

using dir_ptr = std::unique_ptr<DIR, int (*)(DIR*)>;

bool is_number(const char* text) {
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

// The target of a descriptor's link, read relative to its process's fd folder: the folder's path
// is not walked again for each descriptor.
std::string link_of(int folder, const char* name) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlinkat(folder, name, buffer, sizeof buffer);
    return n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer
               ? std::string()
               : std::string(buffer, static_cast<std::size_t>(n));
}

// The text of a /proc/PID/fdinfo file, or an empty text when it cannot be read (the descriptor
// was closed meanwhile).
std::string read_fdinfo(const std::string& fdinfo_path) {
    sys::unique_fd fd(
        sys::retry([&] { return ::open(fdinfo_path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) {
        return {};
    }
    char buffer[512];
    const ssize_t n = sys::retry([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    return n <= 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// The number after `key` at the start of a line of an fdinfo text, read in `base`, or -1.
long field_in_fdinfo(std::string_view fdinfo, std::string_view key, int base) {
    std::size_t at = 0;
    while ((at = fdinfo.find(key, at)) != std::string_view::npos) {
        if (at == 0 || fdinfo[at - 1] == '\n') {
            std::size_t begin = at + key.size();
            while (begin < fdinfo.size() && (fdinfo[begin] == ' ' || fdinfo[begin] == '\t')) {
                ++begin;
            }
            long value = -1;
            const auto [end, error] =
                std::from_chars(fdinfo.data() + begin, fdinfo.data() + fdinfo.size(), value, base);
            return error == std::errc() && end != fdinfo.data() + begin ? value : -1;
        }
        at += key.size();
    }
    return -1;
}

// Whether a descriptor that leads to the device holds nothing: one opened with O_PATH names the
// node (a listing of another process resolving its entries holds one for a moment, and an entry
// whose pty has gone leads to whichever pty took its number since) but can neither read nor
// write it; one closed before its flags could be read holds nothing any more. A descriptor whose
// flags are there but cannot be read counts as a holder.
bool holds_nothing(const std::string& fdinfo_path) {
    const std::string fdinfo = read_fdinfo(fdinfo_path);
    if (fdinfo.empty()) {
        return true;
    }
    const long flags = open_flags_in_fdinfo(fdinfo);
    return flags >= 0 && (flags & O_PATH) != 0;
}

// Unix98 pty slaves have the majors 136 to 143, 256 minors each.
long pty_index_of(dev_t device) {
    return static_cast<long>((major(device) - 136) * 256 + minor(device));
}

}  // namespace

long pty_index_in_fdinfo(std::string_view fdinfo) {
    return field_in_fdinfo(fdinfo, "tty-index:", 10);
}

long open_flags_in_fdinfo(std::string_view fdinfo) {
    // The kernel prints the flags in octal.
    return field_in_fdinfo(fdinfo, "flags:", 8);
}

bool held_elsewhere(dev_t device, bool pty_slave) {
    dir_ptr proc(::opendir("/proc"), ::closedir);
    if (!proc) {
        return false;
    }
    const pid_t self = ::getpid();
    const long index = pty_slave ? pty_index_of(device) : -1;
    while (const dirent* process = ::readdir(proc.get())) {
        if (!is_number(process->d_name) || std::strtol(process->d_name, nullptr, 10) == self) {
            continue;
        }
        const std::string base = std::string("/proc/") + process->d_name;
        dir_ptr fds(::opendir((base + "/fd").c_str()), ::closedir);
        if (!fds) {
            continue;  // gone meanwhile, or another user's
        }
        bool holds_device = false;
        bool holds_master = false;
        while (const dirent* fd = ::readdir(fds.get())) {
            if (!is_number(fd->d_name)) {
                continue;
            }
            // Only device nodes are looked at: following a link to a file on a network file
            // system that no longer answers would wait for it.
            const std::string target = link_of(::dirfd(fds.get()), fd->d_name);
            if (target.rfind("/dev/", 0) != 0) {
                continue;
            }
            if (pty_slave && (target == "/dev/ptmx" || target == "/dev/pts/ptmx")) {
                holds_master =
                    holds_master ||
                    pty_index_in_fdinfo(read_fdinfo(base + "/fdinfo/" + fd->d_name)) == index;
                continue;
            }
            struct stat st {};
            if (::fstatat(::dirfd(fds.get()), fd->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) &&
                st.st_rdev == device && !holds_nothing(base + "/fdinfo/" + fd->d_name)) {
                holds_device = true;
                if (!pty_slave) {
                    break;
                }
            }
        }
        if (holds_device && !holds_master) {
            return true;
        }
    }
    return false;
}

}  // namespace Corvane::Platform::tty_holders
