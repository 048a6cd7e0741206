// The interrupt guard on POSIX systems: the signals blocked and taken by a watcher thread.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <stdexcept>
#include <utility>

#include "core/os/interrupt_guard.hpp"

namespace ssd {

namespace {
sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A dropped SSH session or a closed terminal sends SIGHUP; Ctrl-\ sends SIGQUIT.
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}
}  // namespace

struct InterruptGuard::State {
    std::function<void()> on_interrupt;
    sigset_t previous_mask{};
    std::atomic<bool> stopping{false};
    std::thread watcher;
};

InterruptGuard::InterruptGuard(std::function<void()> on_interrupt)
    : state_(std::make_unique<State>()) {
    state_->on_interrupt = std::move(on_interrupt);
    const sigset_t set = interrupt_signals();
    if (const int e = pthread_sigmask(SIG_BLOCK, &set, &state_->previous_mask); e != 0)
        throw std::runtime_error("cannot block the interrupt signals");
    State* s = state_.get();
    try {
        // The watcher inherits the blocked mask, so it can take the signals with sigwait.
        s->watcher = std::thread([s, set] {
            bool told = false;
            for (;;) {
                int signal = 0;
                if (sigwait(&set, &signal) != 0) continue;
                if (s->stopping.load()) return;
                if (!told) {
                    told = true;
                    s->on_interrupt();
                }
            }
        });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &s->previous_mask, nullptr);
        throw;
    }
}

InterruptGuard::~InterruptGuard() {
    state_->stopping.store(true);
    // Wakes the watcher from sigwait; it sees `stopping` and ends.
    pthread_kill(state_->watcher.native_handle(), SIGTERM);
    state_->watcher.join();
    // Interrupts that came while the guard stood were answered already: take them off the
    // pending set, so that they do not end the program now that the download is over.
    const sigset_t set = interrupt_signals();
    const timespec no_wait{0, 0};
    while (sigtimedwait(&set, nullptr, &no_wait) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &state_->previous_mask, nullptr);
}

std::thread start_thread_without_interrupts(std::function<void()> body) {
    const sigset_t set = interrupt_signals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &set, &previous);
    try {
        std::thread t(std::move(body));
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return t;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
}

}  // namespace ssd
