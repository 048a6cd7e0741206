// What both firmware families do alike, one test over both: identity writes and a drive keyed
// other than the tool. The rules they refuse by are in refusal_rules_test.cpp.
#include <gtest/gtest.h>

#include "lab/scenario_json.hpp"
#include "tests/lab/family_drive.hpp"

namespace ssd::lab {
namespace {

using test::FamilyDrive;
using test::LabFamily;

class BothFamilies : public ::testing::TestWithParam<LabFamily> {
  protected:
    FamilyDrive user() {
        return FamilyDrive(GetParam(),
                           load_builtin_scenario(GetParam() == LabFamily::nvme ? "nvme" : "sata"));
    }
};

TEST_P(BothFamilies, IdentityWritesShowInTheNextIdentify) {
    FamilyDrive d = user();
    const auto& k = d.codes;
    ASSERT_TRUE(d.unlock());
    // The product version (sub 0), model (1) and serial (2), blank-padded to their fields.
    ASSERT_TRUE(d.write(k.set_device_info, 0, 0, d.identity_record("P2.0.1  ")));
    ASSERT_TRUE(
        d.write(k.set_device_info, 1, 0, d.identity_record("LAB RENAMED" + std::string(29, ' '))));
    ASSERT_TRUE(
        d.write(k.set_device_info, 2, 0, d.identity_record("TEST0002" + std::string(12, ' '))));
    // A field the family does not have.
    const std::uint8_t none = GetParam() == LabFamily::nvme ? 7 : 3;
    EXPECT_FALSE(d.write(k.set_device_info, none, 0, d.identity_record("x")));

    const test::IdentityText id = d.identify();
    EXPECT_EQ(id.revision, "P2.0.1");
    EXPECT_EQ(id.model, "LAB RENAMED");
    EXPECT_EQ(id.serial, "TEST0002");
}

TEST_P(BothFamilies, AKeyOtherThanTheToolsMakesTheDriveRefuse) {
    FamilyDrive d = user();
    d.use_other_key();
    EXPECT_FALSE(d.unlock());  // the tool's correct computation
    EXPECT_FALSE(d.unlocked());
    EXPECT_FALSE(d.read(d.codes.bbt, 0, 0, d.codes.bbt_size));
}

INSTANTIATE_TEST_SUITE_P(Lab, BothFamilies, ::testing::Values(LabFamily::nvme, LabFamily::sata),
                         [](const auto& info) {
                             return info.param == LabFamily::nvme ? "nvme" : "sata";
                         });

}  // namespace
}  // namespace ssd::lab
