#pragma once
// An in-test Windows kernel boundary: it records every open, close and device control with a
// copy of the input record, answers the next scripted result, and writes scripted answer bytes
// into the output record (or wherever a test's hook says, e.g. a pass-through data buffer).
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "disk/platform/windows/device_io.hpp"

namespace ssd::windows::test {

struct IoctlCall {
    Handle handle;
    std::uint32_t code;
    Bytes input;
    std::optional<std::size_t> output_size;
    bool output_is_input;  // the record goes in and comes back in the same memory
};

struct Answer {
    std::size_t offset;  // where in the output record
    Bytes bytes;
};

class RecordingIo : public DeviceIo {
  public:
    // Open: a listed name answers its value (a handle, or minus an error number); any other
    // name fails with -2 (file not found).
    std::map<std::string, Handle> devices;
    std::vector<std::pair<std::string, bool>> opened;  // name, overlapped
    std::vector<std::string> opened_read_only;
    std::vector<Handle> closed;

    std::vector<IoctlCall> calls;
    std::deque<int> results;     // next control results; 0 once empty
    std::deque<Answer> answers;  // one per control, written even when the control fails
    std::function<void(const IoctlCall&, std::optional<Buf>)> on_ioctl;

    Handle open_device(const std::string& name, bool overlapped = false) override;
    Handle open_read_only(const std::string& name) override;
    int close_device(Handle handle) override;
    int ioctl(Handle handle, std::uint32_t code, CBuf input, std::optional<Buf> output) override;
    // Recorded and answered as a control; the request has finished by the time it returns,
    // unless `stalled` is set, when it never finishes until cancelled.
    std::unique_ptr<OverlappedRequest> ioctl_overlapped(Handle handle, std::uint32_t code,
                                                        CBuf input, Buf output) override;
    bool stalled = false;
    int cancelled = 0;
    std::vector<unsigned> waits_ms;

    const IoctlCall& only_call() const;
};

class FakeServices : public Services {
  public:
    std::map<std::string, std::optional<std::vector<WmiObject>>> wmi;  // absent: query fails
    std::map<std::string, std::string> env;
    int reenumerate_result = 0;
    int reenumerations = 0;
    std::vector<std::string> queries;

    std::optional<std::vector<WmiObject>> wmi_query(const std::string& wmi_class) override;
    int reenumerate_devices() override;
    std::optional<std::string> environment(const std::string& name) override;
};

}  // namespace ssd::windows::test
