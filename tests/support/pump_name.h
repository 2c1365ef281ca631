#pragma once

// The names of a test's two pumps of the main view, for the suites that run once with each.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/main_view.h"

namespace Corvane::Testing {

/// The name INSTANTIATE_TEST_SUITE_P gives the test that runs with the pump.
inline std::string pump_name(const ::testing::TestParamInfo<MainViewThread::Pump>& info) {
    return info.param == MainViewThread::Pump::RunUntilClosed ? "RunUntilClosed" : "PollLoop";
}

}  // namespace Corvane::Testing
