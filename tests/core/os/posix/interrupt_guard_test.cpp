// While the guard stands, SIGINT and SIGTERM reach its callback instead of ending the process,
// also when they arrive on a thread started without interrupts; afterwards the signal mask is
// as before.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/os/interrupt_guard.hpp"

namespace ssd {
namespace {

bool interrupts_blocked() {
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    return sigismember(&now, SIGINT) == 1 || sigismember(&now, SIGTERM) == 1;
}

TEST(InterruptGuard, InterruptsReachTheCallbackOnceAndTheProcessGoesOn) {
    ASSERT_FALSE(interrupts_blocked());
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    {
        InterruptGuard guard([&] {
            std::lock_guard lock(m);
            ++calls;
            cv.notify_all();
        });
        EXPECT_TRUE(interrupts_blocked());
        // A thread that would otherwise take a process signal.
        std::atomic<bool> stop{false};
        std::thread other = start_thread_without_interrupts([&] {
            while (!stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        ASSERT_EQ(kill(getpid(), SIGINT), 0);
        {
            std::unique_lock lock(m);
            // A bound only so that a broken guard fails instead of hanging.
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls > 0; }));
        }
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        ASSERT_EQ(kill(getpid(), SIGINT), 0);
        stop = true;
        other.join();
    }
    // Still alive, told once, and interrupts are as they were.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(interrupts_blocked());
}

}  // namespace
}  // namespace ssd
