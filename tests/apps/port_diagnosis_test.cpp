// corvane, driven from the outside, on the ports it cannot open: list --all and the reasons it
// gives (held by another program, denied by permission, a console), the warnings about settings
// that select no port, a tty given by its path, and which short names name a port.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/apps/child_process.h"
#include "tests/apps/cli_fixture.h"
#include "tests/support/rerun.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Testing {
namespace {

using namespace std::chrono_literals;

/// A folder of the test's own, removed with everything in it.
struct ScratchFolder {
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvane-scratch-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw_errno("mkdtemp");
        }
        path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    std::string path;
};

class PortDiagnosisTest : public CliFixture {
  protected:
    /// Starts a board that sends no readings in `dir` (the test's virtual ports folder by
    /// default) and waits until it is ready.
    ChildProcess& board(const std::string& name, const std::string& dir = {}) {
        return board_in(dir.empty() ? folder.path() : dir, name, {"--period", "0"});
    }
    /// The pseudo-terminal node behind an entry.
    static std::string node_of(const std::string& entry) {
        return std::filesystem::read_symlink(entry).string();
    }

    /// A connection that holds the port as the component holds every port it connects to
    /// (flock and TIOCEXCL): corvane monitor, in another process.
    std::unique_ptr<ChildProcess> holder(const std::string& name) {
        auto monitor = corvane({"monitor", name});
        EXPECT_TRUE(monitor->wait_for_stderr(": Connected")) << monitor->err();
        return monitor;
    }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(PortDiagnosisTest, ListAllNamesTheProgramThatHoldsAPort) {
    board("free");
    board("taken");
    auto monitor = holder("taken");
    const std::string held =
        "held by another program: corvane (pid " + std::to_string(monitor->pid()) + ")";

    auto plain = corvane({"list"});
    ASSERT_EQ(run(*plain), 0) << plain->err();
    // A node's path ends at the space after it: /dev/pts/1 is not /dev/pts/10.
    EXPECT_TRUE(contains(plain->out(), "Port: " + node("free") + " ")) << plain->out();
    EXPECT_FALSE(contains(plain->out(), node("taken") + " ")) << plain->out();

    auto all = corvane({"list", "--all"});
    ASSERT_EQ(run(*all), 0) << all->err();
    const std::string out = all->out();
    EXPECT_TRUE(contains(out, "Port: " + node("free") + " ")) << out;
    const std::regex row("\\nNOT AVAILABLE +ID +REASON\\n" + node("taken") + " +" +
                         folder.entry_path("taken") + " +" +
                         std::regex_replace(held, std::regex("[()]"), "\\$&") + "\\n");
    EXPECT_TRUE(std::regex_search(out, row)) << out;

    auto json = corvane({"list", "--all", "--json"});
    ASSERT_EQ(run(*json), 0) << json->err();
    EXPECT_TRUE(contains(json->out(), "\"port\": \"" + node("free") + "\"")) << json->out();
    EXPECT_TRUE(contains(json->out(), "{\"key\": null, \"port\": \"" + node("taken") +
                                          "\", \"id\": \"" + folder.entry_path("taken") + "\""))
        << json->out();
    EXPECT_TRUE(contains(json->out(), "\"available\": false, \"reason\": \"" + held +
                                          "\", \"cause\": \"held\", \"holders\": [{\"pid\": " +
                                          std::to_string(monitor->pid()) +
                                          ", \"program\": \"corvane\"}]"))
        << json->out();
    EXPECT_TRUE(contains(json->out(), "\"available\": true, \"reason\": null")) << json->out();

    // The holder was not disturbed: listing with --all opens nothing.
    monitor->signal(SIGINT);
    EXPECT_EQ(run(*monitor), 0) << monitor->err();
}

TEST_F(PortDiagnosisTest, APlainListThatCanOpenNoPortSaysWhenPortsArePresent) {
    // Nothing at all: nothing to point at.
    auto empty = corvane({"list"});
    ASSERT_EQ(run(*empty), 0) << empty->err();
    EXPECT_EQ(empty->err(), "corvane: no serial port was found\n");

    // Only a held port: the listing is empty, and says where to look.
    board("taken");
    auto monitor = holder("taken");
    auto plain = corvane({"list"});
    ASSERT_EQ(run(*plain), 0) << plain->err();
    EXPECT_EQ(plain->out(), "KEY  ID  NAME  VID:PID  SERIAL\n");
    EXPECT_EQ(plain->err(),
              "corvane: no serial port can be opened now, but 1 port is present that cannot be: "
              "'corvane list --all' shows them and why\n");
    // --all shows it, and has nothing more to say.
    auto all = corvane({"list", "--all"});
    ASSERT_EQ(run(*all), 0) << all->err();
    EXPECT_TRUE(contains(all->out(), node("taken"))) << all->out();
    EXPECT_EQ(all->err(), "");
    monitor->signal(SIGINT);
    EXPECT_EQ(run(*monitor), 0) << monitor->err();
}

// A program that opened the board's port without any lock (neither flock nor TIOCEXCL): the
// listing still lists the port, connecting to it is refused, and corvane names that program.
TEST_F(PortDiagnosisTest, ConnectingToAPortHeldWithoutALockNamesTheHolder) {
    board("shared");
    ChildProcess other({"/usr/bin/python3", "-c",
                        "import os, sys, time\n"
                        "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
                        "print('holding', flush=True)\n"
                        "time.sleep(600)\n",
                        node("shared")});
    ASSERT_TRUE(other.wait_for_stdout("holding")) << other.err();

    auto list = corvane({"list"});
    ASSERT_EQ(run(*list), 0) << list->err();
    EXPECT_TRUE(contains(list->out(), "Port: " + node("shared"))) << list->out();

    auto send = corvane({"send", "-w", "0", "shared", "ping"});
    EXPECT_EQ(run(*send), 7);
    EXPECT_EQ(send->err(), "corvane: Port: " + node("shared") +
                               ": Unknown error, possibly opened by another app : " +
                               folder.entry_path("shared") + "\ncorvane: " + node("shared") +
                               " is held by another program: python3 (pid " +
                               std::to_string(other.pid()) + ")\n");
    other.signal(SIGTERM);
    other.wait();

    // Once it has let go, the port connects.
    auto again = corvane({"send", "-w", "0", "shared", "ping"});
    EXPECT_EQ(run(*again), 0) << again->err();
}

TEST_F(PortDiagnosisTest, EveryCommandOnAHeldPortSaysWhoHoldsItAndExitsWithSeven) {
    board("taken");
    auto monitor = holder("taken");
    const std::string expected = "corvane: 'taken' (" + node("taken") +
                                 ") cannot be opened now: held by another program: corvane (pid " +
                                 std::to_string(monitor->pid()) + ")\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"send", "taken", "ping"},
                                                 {"monitor", "taken"},
                                                 {"term", "taken"}}) {
        auto process = corvane(args);
        // Not 4: the port is there, and a script can tell busy from gone.
        EXPECT_EQ(run(*process), 7) << args[0];
        EXPECT_EQ(process->err(), expected) << args[0];
        EXPECT_EQ(process->out(), "") << args[0];
    }
}

// A console (here the terminal of whoever runs corvane) is never opened, by the listing or by
// anything that explains it; an entry linking to one shows with that reason.
TEST_F(PortDiagnosisTest, AnEntryLinkingToAConsoleShowsWithThatReason) {
    const std::string entry = folder.add("console", "/dev/tty");
    auto all = corvane({"list", "--all", "--json"});
    ASSERT_EQ(run(*all), 0) << all->err();
    EXPECT_TRUE(
        contains(all->out(), "{\"key\": null, \"port\": \"/dev/tty\", \"id\": \"" + entry + "\""))
        << all->out();
    EXPECT_TRUE(contains(all->out(),
                         "\"reason\": \"a console: corvane never opens it\", "
                         "\"cause\": \"console\", \"holders\": []"))
        << all->out();
    auto send = corvane({"send", "console", "ping"});
    EXPECT_EQ(run(*send), 7);
    EXPECT_EQ(send->err(),
              "corvane: 'console' (/dev/tty) cannot be opened now: a console: corvane never "
              "opens it\n");
}

/// corvane and the libraries it loads, copied where `nobody` may run them: the build tree may
/// sit in a folder only its owner can enter.
struct StagedCorvane {
    StagedCorvane() {
        if (binary.executable().empty()) {
            return;
        }
        const std::filesystem::path folder = binary.library_folder();
        std::error_code ec;
        for (const std::string from : {CORVANE_CLI_PATH, CORVANE_COMPONENT_PATH}) {
            const auto to = folder / std::filesystem::path(from).filename();
            std::filesystem::copy_file(from, to, ec);
            std::filesystem::permissions(to, std::filesystem::perms(0755), ec);
            if (ec) {
                return;
            }
        }
        cli = (folder / std::filesystem::path(CORVANE_CLI_PATH).filename()).string();
        component = (folder / std::filesystem::path(CORVANE_COMPONENT_PATH).filename()).string();
    }
    staged_binary binary;  // this test binary and the build's libraries it loaded, among them
                           // the platform library
    std::string cli;
    std::string component;
};

TEST_F(PortDiagnosisTest, ListAllAndSendSayWhenPermissionIsDenied) {
    ChildProcess& locked = board("locked");
    (void)locked;
    ASSERT_EQ(::chmod(node("locked").c_str(), 0), 0);
    std::vector<std::string> prefix;
    std::map<std::string, std::string> env;
    std::optional<StagedCorvane> staged;
    if (::geteuid() == 0) {
        // Root passes every mode bit: the program runs as nobody, which must be able to read the
        // folder (mkdtemp made it 0700).
        if (::access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "needs setpriv (util-linux) to run corvane as nobody";
        }
        staged.emplace();
        if (staged->cli.empty()) {
            GTEST_SKIP() << "could not copy corvane where nobody may run it";
        }
        ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
        prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  staged->cli};
        env = {{"LD_LIBRARY_PATH", staged->binary.library_folder()},
               {"CORVANE_LIBRARY", staged->component}};
        for (const auto& option : staged->binary.sanitizer_options()) {
            env[option.substr(0, option.find('='))] = option.substr(option.find('=') + 1);
        }
    } else {
        prefix = {CORVANE_CLI_PATH};
    }
    const auto as_user = [&](std::vector<std::string> args) {
        args.insert(args.begin(), prefix.begin(), prefix.end());
        return std::make_unique<ChildProcess>(args, env);
    };
    const std::string reason = "permission denied: " + node("locked") + " is c---------";

    auto all = as_user({"list", "--all"});
    ASSERT_EQ(run(*all), 0) << all->err();
    EXPECT_TRUE(contains(all->out(), "NOT AVAILABLE")) << all->out();
    EXPECT_TRUE(contains(all->out(), reason)) << all->out();
    EXPECT_TRUE(contains(all->out(), "its mode lets nobody but root open it")) << all->out();

    auto json = as_user({"list", "--all", "--json"});
    ASSERT_EQ(run(*json), 0) << json->err();
    EXPECT_TRUE(contains(json->out(), "\"cause\": \"permission\", \"holders\": []")) << json->out();

    auto send = as_user({"send", "locked", "ping"});
    EXPECT_EQ(run(*send), 7) << send->err();
    EXPECT_TRUE(contains(
        send->err(), "corvane: 'locked' (" + node("locked") + ") cannot be opened now: " + reason))
        << send->err();
}

// The settings are read by the component without a word; corvane warns. Where a case turns the
// machine's own ports on, corvane is given a component library that does not exist, so that it
// ends before any listing and no serial line of the machine is touched.
TEST_F(PortDiagnosisTest, SettingsThatSelectNoPortOrMeanNothingAreWarnedAbout) {
    ScratchFolder scratch;
    const std::string file = scratch.path + "/file";
    std::ofstream(file) << "not a folder\n";
    const std::string no_folder = "corvane: warning: CORVANE_VIRTUAL_PORTS names no folder (";
    const std::string neither =
        "corvane: warning: CORVANE_SYSTEM_PORTS is 'bogus', neither on "
        "nor off: the machine's own serial ports are on\n";
    struct Case {
        std::string variable;
        std::string value;
        std::string warning;  // empty: no warning
    };
    const std::vector<Case> cases = {
        {"CORVANE_VIRTUAL_PORTS", "/nonexistent/ports",
         no_folder + "/nonexistent/ports: No such file or directory): no virtual port is listed\n"},
        {"CORVANE_VIRTUAL_PORTS", file,
         no_folder + file + " is not a folder): no virtual port is listed\n"},
        {"CORVANE_VIRTUAL_PORTS", "",
         "corvane: warning: CORVANE_VIRTUAL_PORTS is empty and names no folder: no virtual port "
         "is listed\n"},
        {"CORVANE_VIRTUAL_PORTS", scratch.path, ""},
        {"CORVANE_SYSTEM_PORTS", "bogus", neither},
        {"CORVANE_SYSTEM_PORTS", "on", ""},
        {"CORVANE_SYSTEM_PORTS", "off", ""},
        {"CORVANE_SYSTEM_PORTS", "OFF", ""},
        {"CORVANE_SYSTEM_PORTS", "no", ""},
        {"CORVANE_SYSTEM_PORTS", "false", ""},
        {"CORVANE_SYSTEM_PORTS", "0", ""},
    };
    const std::string missing_library = scratch.path + "/no-such-library.so";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable + "=" + c.value);
        // env(1) sets the variable last: the test's programs otherwise always have the system's
        // ports off.
        auto process = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/env", c.variable + "=" + c.value, CORVANE_CLI_PATH,
                                     "--library", missing_library, "list"});
        EXPECT_EQ(run(*process), 1);
        const std::string err = process->err();
        if (c.warning.empty()) {
            EXPECT_FALSE(contains(err, "warning")) << err;
        } else {
            EXPECT_TRUE(err.starts_with(c.warning)) << err;
        }
        EXPECT_TRUE(contains(err, "cannot load the component library")) << err;
    }

    // With the component there, the warning comes first and the listing still runs.
    board("alpha");
    auto list = corvane({"list"}, {{"CORVANE_VIRTUAL_PORTS", "/nonexistent/ports"}});
    EXPECT_EQ(run(*list), 0);
    EXPECT_TRUE(list->err().starts_with(no_folder)) << list->err();
    EXPECT_FALSE(contains(list->out(), "alpha")) << list->out();
}

TEST_F(PortDiagnosisTest, ATtyGivenByItsPathIsUsedThroughAFolderThatIsGoneAfterwards) {
    ScratchFolder elsewhere;  // a folder no setting names: a socat or QEMU pty, say
    ScratchFolder tmp;        // corvane's TMPDIR, where its private folder goes
    ChildProcess& outside = board("outside", elsewhere.path);
    const std::string entry = elsewhere.path + "/outside";
    const std::string pty = node_of(entry);
    board("listed");  // another port in the folder the setting names
    const std::map<std::string, std::string> env = {{"TMPDIR", tmp.path}};

    for (const std::string& path : {pty, entry}) {
        SCOPED_TRACE(path);
        auto send = corvane({"send", "--wait", "30000", "--count", "1", path, "ping"}, env);
        EXPECT_EQ(run(*send), 0) << send->err();
        EXPECT_EQ(send->out(), "pong\n");
        EXPECT_TRUE(contains(send->err(), "Port: " + pty + ": Connected")) << send->err();
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
    }

    // While it runs, the private folder holds one link to the pty and only its owner may enter
    // it; Ctrl-C ends it and the folder goes with it.
    auto monitor = corvane({"monitor", pty}, env);
    ASSERT_TRUE(monitor->wait_for_stderr(": Connected")) << monitor->err();
    const auto made = tmp.entries();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].starts_with("corvane-direct-")) << made[0];
    const std::filesystem::path private_folder = tmp.path + "/" + made[0];
    EXPECT_EQ(std::filesystem::status(private_folder).permissions(),
              std::filesystem::perms::owner_all);
    std::vector<std::string> links;
    for (const auto& e : std::filesystem::directory_iterator(private_folder)) {
        links.push_back(std::filesystem::read_symlink(e.path()).string());
    }
    EXPECT_EQ(links, std::vector<std::string>{pty});
    monitor->signal(SIGINT);
    EXPECT_EQ(run(*monitor), 0) << monitor->err();
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});

    // An unplug ends it too (status 3): the removal is noticed through the private folder.
    auto unplugged = corvane({"monitor", pty}, env);
    ASSERT_TRUE(unplugged->wait_for_stderr(": Connected")) << unplugged->err();
    outside.signal(SIGTERM);
    EXPECT_EQ(run(*unplugged), 3) << unplugged->err();
    EXPECT_TRUE(contains(unplugged->err(), "the device was removed")) << unplugged->err();
    EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
}

TEST_F(PortDiagnosisTest, AFolderLeftByAKilledRunIsSweptAtTheNextStartAndNothingElse) {
    ScratchFolder elsewhere;
    ScratchFolder tmp;  // corvane's TMPDIR
    board("outside", elsewhere.path);
    const std::string pty = node_of(elsewhere.path + "/outside");
    const std::map<std::string, std::string> env = {{"TMPDIR", tmp.path}};
    // A fatal signal writes no core file.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);

    // What a run killed without a chance to clean up leaves: its folder, with the link in it.
    for (const int number : {SIGKILL, SIGSEGV}) {
        SCOPED_TRACE(strsignal(number));
        auto monitor = corvane({"monitor", pty}, env);
        ASSERT_TRUE(monitor->wait_for_stderr(": Connected")) << monitor->err();
        const auto made = tmp.entries();
        ASSERT_EQ(made.size(), 1u);
        EXPECT_TRUE(made[0].starts_with("corvane-direct-" + std::to_string(monitor->pid()) + "-"))
            << made[0];
        monitor->signal(number);
        const auto ending = monitor->wait(30s);
        ASSERT_TRUE(ending);
        ASSERT_EQ(tmp.entries(), made) << "the killed run removed its folder itself";
        auto list = corvane({"list"}, env);
        EXPECT_EQ(run(*list), 0) << list->err();
        EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
    }

    // A process id that no process can have (pid_max is one above the highest).
    std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
    long pid_max = 0;
    ASSERT_TRUE(pid_max_file >> pid_max);
    const std::string gone = "corvane-direct-" + std::to_string(pid_max) + "-";
    const auto make = [&](const std::string& name, mode_t mode) {
        const std::string path = tmp.path + "/" + name;
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
        return path;
    };
    // Swept: the folder of a run that is gone, with its link (dangling: it is never followed).
    const std::string stale = make(gone + "aB3xYz", 0700);
    std::filesystem::create_symlink("/nonexistent/pty", stale + "/board");

    // Left alone: every folder that a run of corvane did not make or still uses.
    const std::string target = make("target", 0700);  // what a link below points at
    std::ofstream(target + "/keep") << "keep\n";
    std::vector<std::string> kept = {"target"};
    const auto keep = [&](const std::string& name) { kept.push_back(name); };
    // A link with the name of a stale folder: not followed, not removed.
    std::filesystem::create_directory_symlink(target, tmp.path + "/" + gone + "link00");
    keep(gone + "link00");
    // A file among the links: not something a run of corvane puts there.
    const std::string with_file = make(gone + "file00", 0700);
    std::filesystem::create_symlink("/nonexistent/pty", with_file + "/board");
    std::ofstream(with_file + "/notes") << "mine\n";
    keep(gone + "file00");
    // A mode other than mkdtemp's.
    make(gone + "mode00", 0755);
    keep(gone + "mode00");
    // Names that a run of corvane does not make.
    for (const std::string& name :
         std::vector<std::string>{"corvane-direct-abcdef", "corvane-direct-12x-abcdef",
                                  "corvane-direct-" + std::to_string(pid_max) + "-abc"}) {
        make(name, 0700);
        keep(name);
    }
    // A folder whose lock a live process holds, whatever its name says.
    const std::string locked = make(gone + "lock00", 0700);
    const int lock = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    keep(gone + "lock00");
    // Another user's folder (only root can make one).
    if (::geteuid() == 0) {
        const std::string theirs = make(gone + "user00", 0700);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        keep(gone + "user00");
    }
    // The folder of a run that is alive.
    auto live = corvane({"monitor", pty}, env);
    ASSERT_TRUE(live->wait_for_stderr(": Connected")) << live->err();
    const std::string live_name = "corvane-direct-" + std::to_string(live->pid()) + "-";
    for (const auto& name : tmp.entries()) {
        if (name.starts_with(live_name)) {
            keep(name);
        }
    }
    ASSERT_EQ(kept.back().substr(0, live_name.size()), live_name);

    auto list = corvane({"list"}, env);
    EXPECT_EQ(run(*list), 0) << list->err();
    auto left = tmp.entries();
    std::sort(left.begin(), left.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    EXPECT_TRUE(std::filesystem::exists(target + "/keep"));
    EXPECT_TRUE(std::filesystem::exists(with_file + "/notes"));
    ::close(lock);

    // The live run was not disturbed: it ends as usual, and removes its own folder.
    live->signal(SIGINT);
    EXPECT_EQ(run(*live), 0) << live->err();
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [&](const std::string& n) { return n.starts_with(live_name); }),
              1);
    auto after = tmp.entries();
    EXPECT_EQ(std::count_if(after.begin(), after.end(),
                            [&](const std::string& n) { return n.starts_with(live_name); }),
              0);
}

TEST_F(PortDiagnosisTest, APathThatIsNoSerialTtyIsRefusedWithoutOpeningIt) {
    ScratchFolder tmp;
    const std::string file = tmp.path + "/file";
    std::ofstream(file) << "text\n";
    struct Case {
        std::string path;
        std::string reason;
        int status;  ///< 4 for what is no serial port; 7 for a console, there but never opened
    };
    // /dev/tty is the console of whoever runs it: the platform never opens it, and neither is
    // it opened to find that out.
    const std::vector<Case> cases = {
        {"/dev/null", "/dev/null is not a serial port", 4},
        {"/dev/tty", "/dev/tty is a console: corvane never opens it", 7},
        {file, file + " is not a character device", 4},
    };
    const std::string private_folder = tmp.path + "/private";
    std::filesystem::create_directory(private_folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto send = corvane({"send", c.path, "ping"}, {{"TMPDIR", private_folder}});
        EXPECT_EQ(run(*send), c.status);
        EXPECT_EQ(send->err(), "corvane: '" + c.path + "' cannot be used: " + c.reason + "\n");
        EXPECT_TRUE(std::filesystem::is_empty(private_folder));
    }
}

TEST_F(PortDiagnosisTest, APtyNumberIsNoShortName) {
    board("sensor");
    const std::string number = std::filesystem::path(node("sensor")).filename().string();
    auto by_number = corvane({"send", number, "ping"});
    EXPECT_EQ(run(*by_number), 4) << by_number->err();
    EXPECT_TRUE(contains(by_number->err(), "no port '" + number + "' in the device map"))
        << by_number->err();
    // The entry's name is its short name.
    auto by_name = corvane({"send", "--wait", "30000", "--count", "1", "sensor", "ping"});
    EXPECT_EQ(run(*by_name), 0) << by_name->err();
    EXPECT_EQ(by_name->out(), "pong\n");
}

}  // namespace
}  // namespace Corvane::Testing
