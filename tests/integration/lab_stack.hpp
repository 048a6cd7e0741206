#pragma once
// The tool's real platform module set (Linux or Windows) over the lab's kernels, with an
// instant clock: what every test through the whole stack (command set, transport driver,
// transports, kernel boundary, lab devices) stands on.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "disk/platform/platform.hpp"
#include "lab/lab.hpp"

namespace ssd::test {

// One of the four ways the tool reaches an NVMe drive.
struct Stack {
    const char* name;
    bool windows;
    lab::Attach attach;  // nvme or asm236x
    bool bridge() const { return attach == lab::Attach::asm236x; }
};

inline const Stack kStacks[] = {
    {"LinuxNative", false, lab::Attach::nvme},
    {"LinuxAsm236x", false, lab::Attach::asm236x},
    {"WindowsNative", true, lab::Attach::nvme},
    {"WindowsAsm236x", true, lab::Attach::asm236x},
};

inline std::ostream& operator<<(std::ostream& os, const Stack& s) {
    return os << s.name;
}

// Installs the platform module set of one system over `lab` and an instant clock while it
// lives. The lab must outlive it.
class LabPlatform {
  public:
    LabPlatform(lab::Lab& lab, bool windows);
    LabPlatform(const LabPlatform&) = delete;
    LabPlatform& operator=(const LabPlatform&) = delete;

    InstantClock clock;
    // What the Windows transports printed on the console.
    std::vector<std::string> printed;

  private:
    std::shared_ptr<PlatformModules> modules_;
    PlatformOverride use_platform_;
    ClockOverride use_clock_;
};

// The name the tool opens `drive` by on that system: its device node on Linux (a Cypress
// bridge's usbfs node), \\.\PHYSICALDRIVE<n> on Windows (a Cypress bridge's interface path).
std::string device_name(const lab::LabDrive& drive, bool windows);

// How a call ended, by error kind.
enum class Kind { none, device, driver, tool, encrypter, io, other };
struct Outcome {
    Kind kind = Kind::none;
    std::int64_t code = 0;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};
std::ostream& operator<<(std::ostream& os, const Outcome& o);
Outcome outcome_of(const std::function<void()>& call);

// One bridge request as the bridge received it: CDB bytes 0, 2 and 4, the length in CDB
// bytes 10..13 (big-endian) and the bytes the host offered.
struct BridgeStep {
    std::uint8_t op = 0, step = 0, dir = 0;
    std::uint32_t length = 0;
    std::uint32_t transfer = 0;
    friend bool operator==(const BridgeStep&, const BridgeStep&) = default;
};
std::ostream& operator<<(std::ostream& os, const BridgeStep& s);
// The bridge's 0xEA/0xEB 0x5A requests in the drive's CDB log, in arrival order.
std::vector<BridgeStep> bridge_steps(const lab::LabDrive& drive);
// The three requests of one tunnelled command: direction code `dir` (0 none, 1 from the
// drive, 2 to the drive) and `size` data bytes.
std::vector<BridgeStep> tunnel(std::uint8_t dir, std::uint32_t size);

}  // namespace ssd::test
