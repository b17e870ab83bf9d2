#pragma once
// Checks of state that a process keeps once it is set (a binding made on first use, a value
// fixed by the first call): run in a child process of their own, they see that state fresh
// whichever tests ran before them in the same program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace Orvena::Testing {

// Runs `body` in a forked child and expects it to end normally with none of its expectations
// failed and with a standard error that `expectedOutput` (a death-test regular expression)
// matches; a failed expectation in the child shows in the report beside the child's output.
inline void ExpectInOwnProcess(const std::function<void()>& body, const std::string& expectedOutput = "") {
    // A fork of a process with threads: the child starts over in a fresh program instance.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), expectedOutput);
}

}  // namespace Orvena::Testing
