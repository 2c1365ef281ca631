#pragma once

// What corvane's tests share: a virtual ports folder of the test's own, the boards started in
// it, and corvane run against it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/apps/child_process.h"
#include "tests/support/virtual_ports.h"

namespace Corvane::Testing {

class CliFixture : public ::testing::Test {
  protected:
    /// Starts a board in `dir` and waits until it is ready.
    ChildProcess& board_in(const std::string& dir, const std::string& name,
                           std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {CORVANE_BOARD_PATH, "--dir", dir, "--name", name};
        argv.insert(argv.end(), options.begin(), options.end());
        boards.push_back(std::make_unique<ChildProcess>(argv));
        EXPECT_TRUE(boards.back()->wait_for_stdout(" ready at ")) << boards.back()->err();
        return *boards.back();
    }
    /// Starts a board in the test's folder and waits until it is ready.
    ChildProcess& board(const std::string& name, std::vector<std::string> options = {}) {
        return board_in(folder.path(), name, std::move(options));
    }
    /// The pseudo-terminal node behind an entry of the test's folder: the board's port name.
    std::string node(const std::string& name) const {
        return std::filesystem::read_symlink(folder.entry_path(name)).string();
    }

    std::unique_ptr<ChildProcess> corvane(std::vector<std::string> args,
                                          std::map<std::string, std::string> env = {},
                                          bool with_stdin = false) {
        args.insert(args.begin(), CORVANE_CLI_PATH);
        return std::make_unique<ChildProcess>(args, std::move(env), with_stdin);
    }

    /// Waits for corvane to end and answers its exit status (-1 if it did not end in time).
    static int run(ChildProcess& process) {
        const auto ending = process.wait(std::chrono::seconds(60));
        if (!ending || !ending->exited) {
            return -1;
        }
        return ending->status;
    }

    VirtualPortsFolder folder;
    std::vector<std::unique_ptr<ChildProcess>> boards;
};

}  // namespace Corvane::Testing
