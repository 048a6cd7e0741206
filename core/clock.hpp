#pragma once
// Every wait of the tool goes through a Clock, so that tests and the lab control time.
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace ssd {

class Clock {
  public:
    virtual ~Clock() = default;
    // Seconds since an arbitrary start.
    virtual double now() = 0;
    virtual void sleep_for(double seconds) = 0;
    // The wall-clock seconds that a wait of `seconds` takes, for telling the user when it ends.
    virtual double wall_seconds(double seconds) { return seconds; }
};

// Wall-clock time and real sleeps.
class RealClock : public Clock {
  public:
    double now() override;
    void sleep_for(double seconds) override;
};

// Real sleeps shortened by a factor; now() runs the same factor faster, so the
// program sees the full durations while the user waits only a fraction of them.
class ScaledClock : public Clock {
  public:
    explicit ScaledClock(double speed);
    double now() override;
    void sleep_for(double seconds) override;
    double wall_seconds(double seconds) override { return seconds / speed_; }
    double speed() const { return speed_; }

  private:
    double speed_;
    std::chrono::steady_clock::time_point start_;
};

// Never sleeps: each wait advances virtual time at once and is recorded, so a
// test can assert the waits that a workflow asked for. Safe to use from two threads.
class InstantClock : public Clock {
  public:
    double now() override;
    void sleep_for(double seconds) override;
    std::vector<double> waits() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    double now_ = 0;
    std::vector<double> waits_;
};

// The clock that the product uses; a RealClock unless a program or test installs another.
Clock& clock();
// Installs `c` as the process clock until the returned guard is destroyed.
class ClockOverride {
  public:
    explicit ClockOverride(Clock& c);
    ~ClockOverride();
    ClockOverride(const ClockOverride&) = delete;
    ClockOverride& operator=(const ClockOverride&) = delete;

  private:
    Clock* previous_;
};

// The wall-clock date and time of the local time zone, now (for names and records, not waits).
std::tm local_time_now();
// The same, `seconds` from now (negative and huge values are clamped to what time_t holds).
std::tm local_time_after(double seconds);

}  // namespace ssd
