#pragma once
// One lab drive of either firmware family as a drive-side test reaches it: hand-built vendor
// commands through the lab's Linux kernel (NVMe admin commands to /dev/nvme0; ATA PASS-THROUGH
// (16) blocks through libata to /dev/sdb), each of which completes or is refused, so that one
// test can run over both families.
#include <filesystem>
#include <memory>
#include <string>

#include "core/settings.hpp"
#include "disk_utils/aes.hpp"
#include "lab/firmware/handshake.hpp"
#include "lab/firmware/nvme_vendor_codes.hpp"
#include "lab/firmware/sata_vendor_codes.hpp"
#include "lab/lab.hpp"
#include "tests/lab/ata_client.hpp"
#include "tests/lab/lab_fixture.hpp"
#include "tests/lab/vendor_client.hpp"

namespace ssd::lab::test {

enum class LabFamily { nvme, sata };

// The vendor commands a rule needs, in each family's codes.
struct FamilyCodes {
    std::uint8_t challenge, response, bbt, mark, set_device_info, burn, burn_sub, reboot;
    std::size_t challenge_size, response_size, bbt_size;
    std::size_t chunk;  // a burn chunk the boot image takes
};

constexpr FamilyCodes kNvmeCodes{ov_code::plain_text_verify,
                                 ov_code::cipher_text_verify,
                                 ov_code::get_bbt,
                                 ov_code::mark_bad_block,
                                 ov_code::set_device_info,
                                 ov_code::burn_opal,
                                 0,
                                 ov_code::reboot,
                                 4096,
                                 16384,
                                 65536,
                                 16384};
constexpr FamilyCodes kSataCodes{mx_code::plain_text_verify,
                                 mx_code::cipher_text_verify,
                                 mx_code::get_bbt,
                                 mx_code::mark_bad_block,
                                 mx_code::set_device_info,
                                 mx_code::burn_firmware,
                                 5,
                                 mx_code::reboot,
                                 512,
                                 512,
                                 65536,
                                 1024};

// What the drive keeps of both families in a scenario.
inline DriveModelSpec& model_spec(Scenario& s, LabFamily f) {
    auto& d = s.drives.at(1);
    if (f == LabFamily::nvme) return *d.firmware;
    return *d.ata->firmware;
}

// The identity strings the drive reports (IDENTIFY), without their blank padding.
struct IdentityText {
    std::string serial, revision, model;
};

class FamilyDrive {
  public:
    // The lab restarted from `state` when that file exists (a power-on).
    FamilyDrive(LabFamily f, Scenario s, const std::filesystem::path& state = {})
        : family(f),
          codes(f == LabFamily::nvme ? kNvmeCodes : kSataCodes),
          lab_(std::move(s), state) {
        reopen();
    }

    Lab& lab() { return lab_; }
    LabDrive& drive() { return lab_.drive("drive"); }
    // Opens the drive's node anew (the old handle is dropped, not closed).
    void reopen() {
        nvme_.reset();
        ata_.reset();
        if (family == LabFamily::nvme)
            nvme_ = std::make_unique<VendorClient>(lab_);
        else
            ata_ = std::make_unique<AtaClient>(lab_);
    }

    bool read(std::uint8_t code, std::uint8_t sub, std::uint64_t lba, std::size_t size,
              Bytes* out = nullptr) {
        if (nvme_) {
            auto r = nvme_->read(code, sub, lba, size);
            if (out) *out = std::move(r.data);
            return r.status == 0;
        }
        auto r = ata_->read(code, sub, lba, size);
        if (out) *out = std::move(r.data);
        return r.ok;
    }
    bool write(std::uint8_t code, std::uint8_t sub, std::uint64_t lba, CBuf data) {
        if (nvme_) return nvme_->write(code, sub, lba, data) == 0;
        return ata_->write(code, sub, lba, Bytes(data.begin(), data.end())).ok;
    }
    bool control(std::uint8_t code, std::uint8_t sub, std::uint64_t lba) {
        if (nvme_) return nvme_->control(code, sub, lba) == 0;
        return ata_->control(code, sub, lba).ok;
    }

    // A fresh challenge; empty when the drive refuses to give one.
    Bytes challenge() {
        Bytes c;
        if (!read(codes.challenge, 0, 0, codes.challenge_size, &c)) return {};
        return c;
    }
    // The right response to `challenge` in `size` bytes (the family's length unless given):
    // XTS-AES-256 under the handshake keys at the front of 16 KiB for the NVMe family,
    // AES-256-ECB under the SATA key for the SATA family.
    Bytes answer(CBuf challenge, std::size_t size = 0) {
        Bytes r;
        if (family == LabFamily::nvme) {
            r = *xts_encrypt(HandshakeKeys::load(), challenge);
        } else {
            const AES aes(
                KeySettings::load_file(lab_keys_path()).get(KeySettings::sata_key).bytes());
            r.resize(challenge.size());
            aes.encrypt_blocks(challenge, r);
        }
        r.resize(size ? size : codes.response_size, 0);
        return r;
    }
    bool respond(CBuf response) { return write(codes.response, 0, 3, response); }
    bool unlock() {
        const Bytes c = challenge();
        return !c.empty() && respond(answer(c));
    }
    bool lock() { return write(codes.response, 0, 0, Bytes(codes.response_size, 0)); }
    bool unlocked() {
        return nvme_ ? lab_.drive("drive").family_firmware()->unlocked()
                     : lab_.drive("drive").sata_firmware()->unlocked();
    }
    std::size_t grown_bad_blocks() {
        return nvme_ ? lab_.drive("drive").family_firmware()->state().grown_bad_blocks.size()
                     : lab_.drive("drive").sata_firmware()->state().grown_bad_blocks.size();
    }
    IdentityText identify() {
        auto text = [](const Bytes& b, std::size_t at, std::size_t n, bool swapped) {
            std::string s;
            for (std::size_t i = 0; i < n; ++i)
                s += static_cast<char>(b[at + (swapped ? i ^ 1 : i)]);
            return s.substr(0, s.find_last_not_of(' ') + 1);
        };
        if (nvme_) {
            Bytes id(4096);
            EXPECT_EQ(admin(*lab_.linux_kernel(), nvme_->fd(), 0x06, 0, {1, 0, 0, 0, 0, 0}, id), 0);
            return {text(id, 4, 20, false), text(id, 64, 8, false), text(id, 24, 40, false)};
        }
        const Bytes id = ata_->identify();
        return {text(id, 20, 20, true), text(id, 46, 8, true), text(id, 54, 40, true)};
    }
    // An identity field's record as the tool sends it: the text in a 4096-byte page (NVMe), or
    // with its byte pairs swapped in a sector (SATA).
    Bytes identity_record(const std::string& text) const {
        Bytes b(family == LabFamily::nvme ? 4096 : 512, 0);
        for (std::size_t i = 0; i < text.size(); ++i)
            b[family == LabFamily::nvme ? i : i ^ 1] = static_cast<std::uint8_t>(text[i]);
        return b;
    }
    // The drive checks responses with a key other than the tool's.
    void use_other_key() {
        if (nvme_) {
            Bytes key(64);
            for (std::size_t i = 0; i < key.size(); ++i)
                key[i] = static_cast<std::uint8_t>(i);
            lab_.drive("drive").family_firmware()->set_keys(
                HandshakeKeys{Secret(key), Secret(Bytes(16, 1))});
        } else {
            lab_.drive("drive").sata_firmware()->set_key(Secret(Bytes(32, 0x42)));
        }
    }

    // The whole images the boot image burned.
    std::size_t burns() {
        return nvme_ ? lab_.drive("drive").family_firmware()->state().burns.size()
                     : lab_.drive("drive").sata_firmware()->state().burns.size();
    }

    // One firmware download segment of `bytes` at byte `offset`, as the family's download
    // command carries it (Firmware Image Download; DOWNLOAD MICROCODE with offsets).
    bool download_segment(std::uint64_t offset, std::size_t bytes) {
        Bytes data(bytes, 0x5A);
        if (nvme_) {
            const auto numd = static_cast<std::uint32_t>(bytes / 4 - 1);
            const auto ofst = static_cast<std::uint32_t>(offset / 4);
            return admin(*lab_.linux_kernel(), nvme_->fd(), 0x11, 0, {numd, ofst, 0, 0, 0, 0},
                         data) == 0;
        }
        const std::uint64_t blocks = bytes / 512;
        return ata_
            ->run(0x92, 3, (offset / 512) << 8 | blocks >> 8, 2, std::move(data), true,
                  static_cast<std::uint16_t>(blocks & 0xFF))
            .ok;
    }
    // DOWNLOAD MICROCODE's block count of zero (the SATA family only).
    bool download_no_blocks() { return ata_->run(0x92, 3, 0, 2, Bytes(512, 0x5A), true, 0).ok; }
    // The bytes of a download the drive holds and has not yet taken as a whole image.
    std::size_t download_held() {
        return nvme_ ? drive().state().download.size() : drive().ata()->download().size();
    }
    const DriveModelState& model_state() {
        if (nvme_) return drive().family_firmware()->state();
        return drive().sata_firmware()->state();
    }

    const LabFamily family;
    const FamilyCodes codes;

  private:
    Lab lab_;
    std::unique_ptr<VendorClient> nvme_;
    std::unique_ptr<AtaClient> ata_;
};

}  // namespace ssd::lab::test
