#pragma once
// A scripted NVMe-family drive for the session tests: it sits on the fake platform's NVMe
// transport, decodes what the command set sends (vendor commands on NVME as call 255 with the
// feature word code << 8 | sub-command, on ASM236X as the bridge's three-step tunnel; the
// identify), answers from a table and records every vendor command with its data.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "tests/support/fake_platform.hpp"

namespace ssd::test {

struct VendorCall {
    int code;
    int subcmd;
    std::uint64_t lba;
    int flag;    // NVME_FLAGS_DATA_IN, NVME_FLAGS_DATA_OUT or NVME_FLAGS_DATA_NONE
    Bytes data;  // what was written; for reads only the size counts
    std::size_t size;
};

class VendorResponder {
  public:
    // Answers a read: fills `buf` (already zeroed by the caller) and returns the result.
    using Reader = std::function<int(const VendorCall&, Buf)>;

    // Installs itself on `fake`; the device `name` sits on `bus`. Responders nest: the one
    // installed before comes back when this one goes.
    VendorResponder(FakePlatform& fake, const std::string& name, const std::string& bus);
    ~VendorResponder();
    VendorResponder(const VendorResponder&) = delete;
    VendorResponder& operator=(const VendorResponder&) = delete;

    // Identity answered by the identify command.
    std::string serial = "SN0001";
    std::string model = "ORVANTIS N1 512GB";
    std::string product = "1.0.0";

    // Unlock check: the response must be the challenge under these keys (the lab's by default).
    bool check_unlock = true;

    // Reads of (code, sub-command) copy `reply` (cut to the transfer length).
    void reply(int code, int subcmd, Bytes reply);
    void reply(int code, int subcmd, Reader reader);
    // Commands of (code, sub-command), at `lba` when given, fail with `result` (a negative
    // drive status).
    void refuse(int code, int subcmd, int result = -2, std::optional<std::uint64_t> lba = {});

    std::vector<VendorCall> calls;     // vendor commands in order, the unlock included
    std::vector<int> bridge_requests;  // bare bridge controls (power down, reset, relink)

    std::vector<VendorCall> calls_of(int code) const;
    std::size_t locks() const;  // lock commands: code 12, LBA 0
    // Vendor commands after the unlock (the unlock's two commands dropped).
    std::vector<VendorCall> after_unlock() const;

  private:
    int vendor(const VendorCall& call, Buf buf);
    void identify(Buf buf, int flag) const;
    void on_call(const FakeCall& c, Buf buf);

    Bytes challenge_;
    std::map<std::pair<int, int>, Reader> readers_;
    struct Refusal {
        int code, subcmd;
        std::optional<std::uint64_t> lba;
        int result;
    };
    std::vector<Refusal> refusals_;
    std::optional<VendorCall> pending_;  // bridge tunnel: the command of step 128
    FakePlatform& fake_;
    std::function<void(const FakeCall&, Buf)> previous_;
};

// The key settings of the lab, installed for the life of the object.
class LabKeys {
  public:
    LabKeys();
    ~LabKeys();
};

}  // namespace ssd::test
