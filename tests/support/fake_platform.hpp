#pragma once
// A small platform module set for tests of the layers above the transports: devices are
// entries in a table, and each transport answers from a scripted list of results. It stands
// in for the platform seam, not for drive hardware.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/platform/platform.hpp"

namespace ssd::test {

struct FakeCall {
    Handle handle;
    int cmd, feature;
    int devhead;  // -1 for NVMe-shaped calls
    std::uint64_t lba;
    std::size_t buf_size;
    int flag;
    bool taskfile;
    unsigned timeout_s = 0;  // ATA-shaped calls
};

struct FakeDevice {
    std::optional<std::string> bus;
    int open_error = 0;  // a positive error number makes open fail
};

class FakePlatform {
  public:
    FakePlatform();
    std::shared_ptr<PlatformModules> modules;

    std::map<std::string, FakeDevice> devices;
    // The handle the next successful open returns; each open counts up from it.
    Handle next_handle = 3;
    std::vector<Handle> closed;
    std::vector<FakeCall> calls;
    // Results the next transport calls return, in order; 0 once empty.
    std::deque<int> results;
    // Runs on every transport call before the result is taken (may fill the buffer).
    std::function<void(const FakeCall&, Buf)> on_call;
    // Runs after on_call on ATA-shaped calls that collect the drive's registers.
    std::function<void(const FakeCall&, ATA_TASKFILE&)> on_taskfile;
    int scans = 0;
    std::vector<std::string> disks;
    std::string system_disk;
    std::string board_id;

    int next_result();
};

}  // namespace ssd::test
