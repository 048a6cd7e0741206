// The interrupt guard on Windows: the console's control handler.
#include <windows.h>

#include <mutex>
#include <utility>

#include "core/os/interrupt_guard.hpp"

namespace ssd {

// Shared with the console handler through `active_guard`; `once` runs `on_interrupt` at most once
// per guard, however many events come.
struct InterruptGuard::State {
    std::function<void()> on_interrupt;
    std::once_flag once;
};

namespace {
std::mutex guard_mutex;
InterruptGuard::State* active_guard = nullptr;

// TRUE swallows the event; FALSE passes it to the next handler, which ends the program when no
// guard stands.
BOOL WINAPI console_handler(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    std::lock_guard lock(guard_mutex);
    if (!active_guard) return FALSE;
    InterruptGuard::State* s = active_guard;
    // The lock stays held through `on_interrupt`, so the destructor waits for a running call
    // before the state is freed.
    std::call_once(s->once, [s] { s->on_interrupt(); });
    return TRUE;
}
}  // namespace

InterruptGuard::InterruptGuard(std::function<void()> on_interrupt)
    : state_(std::make_unique<State>()) {
    state_->on_interrupt = std::move(on_interrupt);
    {
        std::lock_guard lock(guard_mutex);
        active_guard = state_.get();
    }
    SetConsoleCtrlHandler(console_handler, TRUE);
}

InterruptGuard::~InterruptGuard() {
    // An event already inside the handler finishes under the lock before the pointer is cleared.
    SetConsoleCtrlHandler(console_handler, FALSE);
    std::lock_guard lock(guard_mutex);
    active_guard = nullptr;
}

std::thread start_thread_without_interrupts(std::function<void()> body) {
    // The console's control events arrive on a thread of their own.
    return std::thread(std::move(body));
}

}  // namespace ssd
