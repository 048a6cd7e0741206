// Every drive-side refusal rule of the lab's two firmware families, one test a rule over both
// families: what a drive refuses, and that the same command passes where the rule does not
// apply, so that a lab without the rule (scripts/mutate_lab.sh) fails here. The commands are
// built by hand and sent through the lab's Linux kernel (NVMe admin commands; ATA
// PASS-THROUGH (16) blocks through libata).
#include <gtest/gtest.h>

#include "lab/scenario_json.hpp"
#include "tests/lab/family_drive.hpp"

namespace ssd::lab {
namespace {

using test::FamilyDrive;
using test::LabFamily;
using test::model_spec;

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

TEST_P(RefusalRules, ServiceImagesRefuseWhatIsNotTheirsAndShowTheirModel) {
    struct Image {
        const char* scenario;
        const char* model_prefix;
    };
    const bool nvme = family() == LabFamily::nvme;
    const std::vector<Image> images = nvme ? std::vector<Image>{{"boot", "N1_Boot"},
                                                                {"loader", "N1_BootLoader"},
                                                                {"diag", "N1_Diag"},
                                                                {"virgin", "Marvell NVMe"}}
                                           : std::vector<Image>{{"sata-boot", "ORVANTIS Boot"},
                                                                {"sata-loader", "ORVANTIS Loader"},
                                                                {"sata-mst", "ORVANTIS MST"},
                                                                {"sata-diag", "ORVANTIS DIAG"},
                                                                {"sata-virgin", "SATA SSD"}};
    for (const Image& image : images) {
        SCOPED_TRACE(image.scenario);
        FamilyDrive d(family(), load_builtin_scenario(image.scenario));
        const auto& k = d.codes;
        EXPECT_EQ(d.identify().model.rfind(image.model_prefix, 0), 0u) << d.identify().model;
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
