#pragma once
// Keeps Ctrl-C (SIGINT), SIGTERM, a hang-up (SIGHUP), SIGQUIT and, on Windows, the console's
// Ctrl-C and Ctrl-Break from ending the program while a firmware download is under way: an
// interrupt calls `on_interrupt` (at most once per guard) instead of ending the process. Interrupts
// that came while the guard stood are then dropped; after the guard, interrupts end the program
// again as usual.
//
// On POSIX systems the signals are blocked in the thread that makes the guard and taken by a
// watcher thread of the guard; threads that the program starts while a download may run must
// keep them blocked too (start them with `start_thread_without_interrupts`), since a signal
// goes to any thread that does not block it.
#include <functional>
#include <memory>
#include <thread>

namespace ssd {

class InterruptGuard {
  public:
    explicit InterruptGuard(std::function<void()> on_interrupt);
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Starts `body` on a new thread on which the interrupt signals are blocked.
std::thread start_thread_without_interrupts(std::function<void()> body);

}  // namespace ssd
