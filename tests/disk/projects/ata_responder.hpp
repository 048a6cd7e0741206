#pragma once
// A scripted SATA-family drive for the session tests: it sits on the fake platform's ATA
// transport, decodes what the ATA command set sends (IDENTIFY DEVICE, SET FEATURES, vendor
// command 0xFF with the feature word code << 8 | sub-command), answers from a table, returns
// registers for the commands that answer in them, and records every vendor command.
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

struct AtaVendorCall {
    int code;
    int subcmd;
    std::uint64_t lba;
    int flag;    // the ATA flags of the call
    Bytes data;  // what was written; for reads only the size counts
    std::size_t size;
    bool writes() const { return flag & 0x04; }
};

class AtaResponder {
  public:
    // Answers a read: fills `buf` (zeroed) and returns the result.
    using Reader = std::function<int(const AtaVendorCall&, Buf)>;

    // Installs itself on `fake`; the device `name` sits on `bus`.
    AtaResponder(FakePlatform& fake, const std::string& name, const std::string& bus = "SATA");
    ~AtaResponder();
    AtaResponder(const AtaResponder&) = delete;
    AtaResponder& operator=(const AtaResponder&) = delete;

    // Identity answered by IDENTIFY DEVICE (as ATA strings).
    std::string serial = "SATASN0001";
    std::string model = "ORVANTIS SATA 512GB";
    std::string product = "SP1.0";
    // The firmware version text the drive reports (sub-command 3 of 0x01), stored as an ATA
    // string (byte pairs exchanged).
    std::string firmware = "MX1A0100";

    // Reads of (code, sub-command) copy `reply` (cut to the transfer length).
    void reply(int code, int subcmd, Bytes reply);
    void reply(int code, int subcmd, Reader reader);
    // Registers returned by controls of (code, sub-command): LBA bits 0-47.
    void registers(int code, int subcmd, std::uint64_t lba48);
    // Commands of (code, sub-command), at `lba` when given, fail with `result`.
    void refuse(int code, int subcmd, int result = -2, std::optional<std::uint64_t> lba = {});
    // Result of SET FEATURES (0: done).
    int set_features_result = 0;

    std::vector<AtaVendorCall> calls;  // vendor commands in order, the unlock included
    std::vector<int> features;         // SET FEATURES sub-commands in order

    std::vector<AtaVendorCall> calls_of(int code) const;
    std::size_t locks() const;  // lock commands: code 0x2F, LBA 0
    std::vector<AtaVendorCall> after_unlock() const;

  private:
    int vendor(const AtaVendorCall& call, Buf buf);
    void on_call(const FakeCall& c, Buf buf);

    Bytes challenge_;
    std::map<std::pair<int, int>, Reader> readers_;
    std::map<std::pair<int, int>, std::uint64_t> registers_;
    struct Refusal {
        int code, subcmd;
        std::optional<std::uint64_t> lba;
        int result;
    };
    std::vector<Refusal> refusals_;
    FakePlatform& fake_;
    std::function<void(const FakeCall&, Buf)> previous_;
    std::function<void(const FakeCall&, ATA_TASKFILE&)> previous_taskfile_;
};

// `text` as the drive stores an ATA string: space-padded to `bytes`, byte pairs exchanged.
Bytes ata_string(const std::string& text, std::size_t bytes);

}  // namespace ssd::test
