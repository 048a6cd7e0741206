// Every drive-side refusal rule of the lab's two firmware families, one test a rule over both
// families: what a drive refuses, and that the same command passes where the rule does not
// apply, so that a lab without the rule (scripts/mutate_lab.sh) fails here. The commands are
// built by hand and sent through the lab's Linux kernel (NVMe admin commands; ATA
// PASS-THROUGH (16) blocks through libata).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/settings.hpp"
#include "disk_utils/aes.hpp"
#include "lab/firmware/handshake.hpp"
#include "lab/firmware/nvme_vendor_codes.hpp"
#include "lab/firmware/sata_vendor_codes.hpp"
#include "lab/scenario_json.hpp"
#include "tests/lab/ata_client.hpp"
#include "tests/lab/lab_fixture.hpp"
#include "tests/lab/vendor_client.hpp"

namespace ssd::lab {
namespace {

enum class LabFamily { nvme, sata };

// The vendor commands a rule needs, in each family's codes.
struct Codes {
    std::uint8_t challenge, response, bbt, mark, set_device_info, burn, burn_sub, reboot;
    std::size_t challenge_size, response_size, bbt_size;
    std::size_t chunk;  // a burn chunk the boot image takes
};

constexpr Codes kNvmeCodes{ov_code::plain_text_verify,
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
constexpr Codes kSataCodes{mx_code::plain_text_verify,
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
DriveModelSpec& model_spec(Scenario& s, LabFamily f) {
    auto& d = s.drives.at(1);
    if (f == LabFamily::nvme) return *d.firmware;
    return *d.ata->firmware;
}

// One drive of either family as the test reaches it: each command completes or is refused.
class FamilyDrive {
  public:
    FamilyDrive(LabFamily f, Scenario s)
        : family(f), codes(f == LabFamily::nvme ? kNvmeCodes : kSataCodes), lab_(std::move(s)) {
        if (f == LabFamily::nvme)
            nvme_ = std::make_unique<test::VendorClient>(lab_);
        else
            ata_ = std::make_unique<test::AtaClient>(lab_);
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
            return test::admin(*lab_.linux_kernel(), nvme_->fd(), 0x11, 0, {numd, ofst, 0, 0, 0, 0},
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

    const LabFamily family;
    const Codes codes;

  private:
    Lab lab_;
    std::unique_ptr<test::VendorClient> nvme_;
    std::unique_ptr<test::AtaClient> ata_;
};

Scenario scenario(LabFamily f, const char* nvme, const char* sata) {
    return load_builtin_scenario(f == LabFamily::nvme ? nvme : sata);
}

class RefusalRules : public ::testing::TestWithParam<LabFamily> {
  protected:
    LabFamily family() const { return GetParam(); }
    FamilyDrive user() { return FamilyDrive(family(), scenario(family(), "nvme", "sata")); }
};

// ---- the lock and its challenge ----

TEST_P(RefusalRules, LockedDriveRefusesTheVendorSetUntilUnlocked) {
    FamilyDrive d = user();
    const auto& k = d.codes;
    const std::size_t grown = d.grown_bad_blocks();
    EXPECT_FALSE(d.read(k.bbt, 0, 0, k.bbt_size));
    EXPECT_FALSE(d.control(k.mark, 0, 0x10005));
    EXPECT_EQ(d.grown_bad_blocks(), grown);
    ASSERT_TRUE(d.unlock());
    EXPECT_TRUE(d.read(k.bbt, 0, 0, k.bbt_size));
    ASSERT_TRUE(d.lock());
    EXPECT_FALSE(d.unlocked());
    EXPECT_FALSE(d.read(k.bbt, 0, 0, k.bbt_size));
}

TEST_P(RefusalRules, WrongResponseIsRefused) {
    FamilyDrive d = user();
    const Bytes c = d.challenge();
    Bytes wrong = d.answer(c);
    wrong[0] ^= 1;
    EXPECT_FALSE(d.respond(wrong));
    EXPECT_FALSE(d.respond(Bytes(d.codes.response_size, 0)));  // no challenge out now
    // The plain text is no answer either.
    Bytes plain(c.begin(), c.end());
    plain.resize(d.codes.response_size, 0);
    d.challenge();
    EXPECT_FALSE(d.respond(plain));
    EXPECT_FALSE(d.unlocked());
    EXPECT_TRUE(d.unlock());
}

TEST_P(RefusalRules, ChallengeAnswersOneResponse) {
    FamilyDrive d = user();
    const Bytes older = d.challenge();
    const Bytes c = d.challenge();
    EXPECT_NE(older, c);                       // a fresh challenge each time
    EXPECT_FALSE(d.respond(d.answer(older)));  // only the newest counts, and it is spent now
    EXPECT_FALSE(d.respond(d.answer(c)));      // even its right answer is refused
    EXPECT_FALSE(d.unlocked());
    EXPECT_TRUE(d.respond(d.answer(d.challenge())));
}

TEST_P(RefusalRules, ResponseOfAnotherLengthIsRefused) {
    FamilyDrive d = user();
    // The right encryption at the front, in a transfer of another length.
    const std::size_t other = d.family == LabFamily::nvme ? 4096 : 1024;
    EXPECT_FALSE(d.respond(d.answer(d.challenge(), other)));
    EXPECT_FALSE(d.unlocked());
    EXPECT_TRUE(d.respond(d.answer(d.challenge())));
}

// ---- the commands ----

TEST_P(RefusalRules, SubCommandTheCommandDoesNotHaveIsRefused) {
    FamilyDrive d = user();
    ASSERT_TRUE(d.unlock());
    const auto& k = d.codes;
    const std::size_t grown = d.grown_bad_blocks();
    EXPECT_TRUE(d.read(k.bbt, 1, 0, k.bbt_size));  // the factory table
    EXPECT_FALSE(d.read(k.bbt, 2, 0, k.bbt_size));
    EXPECT_FALSE(d.read(k.challenge, 1, 0, k.challenge_size));
    EXPECT_FALSE(d.control(k.mark, 1, 0xFFFF));
    EXPECT_EQ(d.grown_bad_blocks(), grown);
}

TEST_P(RefusalRules, MarkIntoAFullBadBlockTableIsRefused) {
    Scenario s = scenario(family(), "nvme", "sata");
    DriveModelSpec& f = model_spec(s, family());
    f.geometry.block_number = 8192;
    f.factory_bad_blocks.clear();
    f.grown_bad_blocks.clear();
    f.generated_grown_bad_blocks.reset();
    f.pec = PecSpec{};
    f.generated_factory_bad_blocks = Generated{4095, 7};
    FamilyDrive d(family(), s);
    ASSERT_TRUE(d.unlock());
    // Marks of die 0, plane 0, block 0, 1, ... (with a flush) until one is refused: a block
    // already in the table is taken again without an entry, the first new one fills the last
    // entry, the next new one finds the table full.
    bool refused = false;
    for (std::uint64_t block = 0; block <= 0xFFFF && !refused; ++block)
        refused = !d.control(d.codes.mark, 0, block | std::uint64_t{1} << 40);
    EXPECT_TRUE(refused);
    EXPECT_EQ(d.grown_bad_blocks(), 1u);
}

// ---- the service images ----

TEST_P(RefusalRules, ServiceImagesRefuseWhatIsNotTheirs) {
    for (const auto& [nvme, sata] : {std::pair{"boot", "sata-boot"},
                                     {"loader", "sata-loader"},
                                     {"diag", "sata-diag"},
                                     {"virgin", "sata-virgin"}}) {
        SCOPED_TRACE(family() == LabFamily::nvme ? nvme : sata);
        FamilyDrive d(family(), scenario(family(), nvme, sata));
        const auto& k = d.codes;
        EXPECT_FALSE(d.lock());  // the user-firmware probe
        EXPECT_FALSE(d.read(k.challenge, 0, 0, k.challenge_size));
        EXPECT_FALSE(d.read(k.bbt, 0, 0, k.bbt_size));
        EXPECT_FALSE(d.unlock());
    }
}

TEST_P(RefusalRules, BootImageTakesOnlyWholeChunksThatContinueTheBurn) {
    FamilyDrive d(family(), scenario(family(), "boot", "sata-boot"));
    const auto& k = d.codes;
    const bool nvme = family() == LabFamily::nvme;
    const std::uint64_t last = nvme ? 0 : 1ull << 26;  // the SATA family's last-chunk mark
    const std::uint64_t units = k.chunk / 512;
    // A chunk of the wrong size: not 16 KiB (NVMe), more than 64 KiB (SATA).
    EXPECT_FALSE(d.write(k.burn, k.burn_sub, 0, Bytes(nvme ? 4096 : 66048, 1)));
    // A chunk that does not continue an open burn.
    EXPECT_FALSE(d.write(k.burn, k.burn_sub, units, Bytes(k.chunk, 1)));
    ASSERT_TRUE(d.write(k.burn, k.burn_sub, 0, Bytes(k.chunk, 1)));
    EXPECT_FALSE(d.write(k.burn, k.burn_sub, units + 1, Bytes(k.chunk, 2)));  // a gap
    EXPECT_FALSE(d.write(k.burn, k.burn_sub, units - 1, Bytes(k.chunk, 2)));  // an overlap
    if (!nvme) {
        EXPECT_FALSE(d.write(k.burn, 4, units, Bytes(k.chunk, 2)));  // another burn type
    }
    EXPECT_TRUE(d.write(k.burn, k.burn_sub, units | last, Bytes(k.chunk, 2)));
    EXPECT_EQ(d.burns(), 1u);
    EXPECT_FALSE(d.write(k.burn, k.burn_sub + 1, 0, Bytes(k.chunk, 1)));  // no such burn
}

// ---- firmware download ----

TEST_P(RefusalRules, DownloadPastTheImageIsRefused) {
    FamilyDrive d = user();
    if (family() == LabFamily::nvme) {
        const std::uint64_t max = 64ull << 20;
        EXPECT_FALSE(d.download_segment(max - 2048, 4096));
        EXPECT_FALSE(d.download_segment(max, 4096));
        EXPECT_TRUE(d.download_segment(max - 4096, 4096));
    } else {
        const std::uint64_t max = 0x10000ull * 512;
        EXPECT_FALSE(d.download_segment(max - 512, 1024));
        EXPECT_FALSE(d.download_no_blocks());
        EXPECT_TRUE(d.download_segment(max - 1024, 1024));
    }
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, RefusalRules,
                         ::testing::Values(LabFamily::nvme, LabFamily::sata), [](const auto& info) {
                             return info.param == LabFamily::nvme ? "nvme" : "sata";
                         });

}  // namespace
}  // namespace ssd::lab
