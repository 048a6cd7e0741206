// The interrupt guard on Windows: the console's Ctrl-C goes to the guard instead of ending the
// program.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/os/interrupt_guard.hpp"

namespace ssd {
namespace {

TEST(InterruptGuardWindows, CtrlCCallsTheGuardAndTheProgramGoesOn) {
    std::promise<void> called;
    int calls = 0;
    {
        InterruptGuard guard([&] {
            ++calls;
            called.set_value();
        });
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
            GTEST_SKIP() << "no console to send Ctrl-C to";
        // The console delivers the event on a thread of its own; the bound only keeps a broken
        // handler from hanging the suite.
        ASSERT_EQ(called.get_future().wait_for(std::chrono::seconds(30)),
                  std::future_status::ready);
    }
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ssd
