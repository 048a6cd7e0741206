/*
 * Test doubles for the platform layer. RecordingIo logs every open, close and control, then plays
 * back queued answers, queued results and an optional on_ioctl hook. FakeServices answers WMI
 * class queries, environment lookups and rescans from maps and counters. Overlapped controls run
 * at once through ioctl and return a RecordedRequest whose wait and result follow the stalled flag
 * and cancellation.
 */
#include "tests/disk/platform/windows/recording_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ssd::windows::test {

namespace {
// Unknown names give -2; a stored handle, negative ones included, is returned as is.
Handle open_from(const std::map<std::string, Handle>& devices, const std::string& name) {
    auto it = devices.find(name);
    return it == devices.end() ? -2 : it->second;
}
}  // namespace

Handle RecordingIo::open_device(const std::string& name, bool overlapped) {
    opened.emplace_back(name, overlapped);
    return open_from(devices, name);
}

Handle RecordingIo::open_read_only(const std::string& name) {
    opened_read_only.push_back(name);
    return open_from(devices, name);
}

int RecordingIo::close_device(Handle handle) {
    closed.push_back(handle);
    return 0;
}

int RecordingIo::ioctl(Handle handle, std::uint32_t code, CBuf input, std::optional<Buf> output) {
    IoctlCall call{handle, code, Bytes(input.begin(), input.end()),
                   output ? std::optional<std::size_t>(output->size()) : std::nullopt,
                   output && output->data() == input.data() && output->size() == input.size()};
    calls.push_back(call);
    if (!answers.empty()) {
        Answer a = std::move(answers.front());
        answers.pop_front();
        // An answer that does not fit the output fails the test and is not copied, but it is still
        // taken off the queue.
        if (!output || a.offset > output->size() || output->size() - a.offset < a.bytes.size())
            ADD_FAILURE() << "scripted answer does not fit the output record";
        else
            std::copy(a.bytes.begin(), a.bytes.end(), output->begin() + a.offset);
    }
    // The hook runs after the answer is copied, so it sees the scripted bytes and can overwrite
    // them.
    if (on_ioctl) on_ioctl(call, output);
    // With no result queued, a control succeeds with 0.
    if (results.empty()) return 0;
    const int r = results.front();
    results.pop_front();
    return r;
}

namespace {
class RecordedRequest : public OverlappedRequest {
  public:
    RecordedRequest(RecordingIo& io, int result, std::size_t returned)
        : io_(io), result_(result), returned_(returned) {}
    bool wait(unsigned timeout_ms) override {
        io_.waits_ms.push_back(timeout_ms);
        // Waiting fails only while stalled and not yet cancelled; a cancelled request then reports
        // 995 from result.
        return !io_.stalled || cancelled_;
    }
    int result(std::size_t& returned) override {
        returned = returned_;
        return cancelled_ ? 995 : result_;  // ERROR_OPERATION_ABORTED
    }
    // Counts a request once, however often it is cancelled.
    void cancel() override {
        if (!cancelled_) ++io_.cancelled;
        cancelled_ = true;
    }

  private:
    RecordingIo& io_;
    int result_;
    std::size_t returned_;
    bool cancelled_ = false;
};
}  // namespace

std::unique_ptr<OverlappedRequest> RecordingIo::ioctl_overlapped(Handle handle, std::uint32_t code,
                                                                 CBuf input, Buf output) {
    // The control is recorded and answered at submission, and the reported byte count is always
    // the whole output size.
    const int r = ioctl(handle, code, input, output);
    return std::make_unique<RecordedRequest>(*this, r, output.size());
}

const IoctlCall& RecordingIo::only_call() const {
    if (calls.size() != 1) {
        ADD_FAILURE() << "expected one control, got " << calls.size();
        // A static empty call keeps the returned reference valid after the failure.
        static const IoctlCall none{};
        return none;
    }
    return calls.front();
}

std::optional<std::vector<WmiObject>> FakeServices::wmi_query(const std::string& wmi_class) {
    queries.push_back(wmi_class);
    auto it = wmi.find(wmi_class);
    // A missing class stands for a failed query (nullopt); a class mapped to an empty list
    // succeeds with no objects.
    return it == wmi.end() ? std::nullopt : it->second;
}

int FakeServices::reenumerate_devices() {
    ++reenumerations;
    return reenumerate_result;
}

std::optional<std::string> FakeServices::environment(const std::string& name) {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

}  // namespace ssd::windows::test
