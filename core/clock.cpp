/*
 * Implements the process clocks: RealClock measures time from this file's static initialization
 * and really sleeps, ScaledClock multiplies elapsed time and divides sleeps by its speed, and
 * InstantClock only records waits. clock() returns the installed override or one shared RealClock.
 * Each ClockOverride restores the clock it replaced, so overrides nest when destroyed in reverse
 * order.
 */
#include "core/clock.hpp"

#include <thread>

#include "core/os.hpp"

namespace ssd {

namespace {
std::chrono::steady_clock::time_point process_start = std::chrono::steady_clock::now();

RealClock& real_clock() {
    static RealClock c;
    return c;
}
Clock* current = nullptr;
}  // namespace

double RealClock::now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - process_start).count();
}

void RealClock::sleep_for(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

ScaledClock::ScaledClock(double speed)
    : speed_(speed > 0 ? speed : 1.0), start_(std::chrono::steady_clock::now()) {}

double ScaledClock::now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() *
           speed_;
}

void ScaledClock::sleep_for(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds / speed_));
}

double InstantClock::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

void InstantClock::sleep_for(double seconds) {
    std::lock_guard lock(mutex_);
    // Negative waits are still recorded but never move virtual time backwards.
    waits_.push_back(seconds);
    if (seconds > 0) now_ += seconds;
}

std::vector<double> InstantClock::waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

void InstantClock::clear() {
    std::lock_guard lock(mutex_);
    waits_.clear();
}

Clock& clock() {
    return current ? *current : real_clock();
}

ClockOverride::ClockOverride(Clock& c) : previous_(current) {
    current = &c;
}
ClockOverride::~ClockOverride() {
    current = previous_;
}

std::tm local_time_now() {
    return local_time_after(0);
}

std::tm local_time_after(double seconds) {
    // A year of seconds is far beyond any wait of the tool and keeps time_t from overflowing.
    constexpr double bound = 366.0 * 24 * 3600;
    // For example, -5 becomes 0 and 1e9 becomes 31,622,400 seconds.
    const double s = seconds > 0 ? (seconds < bound ? seconds : bound) : 0;
    const std::time_t now = std::time(nullptr) + static_cast<std::time_t>(s);
    return os::local_time(now);
}

}  // namespace ssd
