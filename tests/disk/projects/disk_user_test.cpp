// The mode factories and the NVMe family's mode classification.
#include "disk/projects/disk_user.hpp"

#include <gtest/gtest.h>

#include "disk/calls/disk_cmd.hpp"
#include "disk/projects/ov_misc.hpp"
#include "tests/disk/projects/ov_fixture.hpp"

namespace ssd::test {
namespace {

using namespace disk_cmd;

// tool_error_of catches only report_tool_error, so any other exception escapes and fails the test.
class ModeFactories : public OvFixture {
  protected:
    // Runs `factory` and returns its tool error's message.
    template <typename F>
    std::string tool_error_of(F factory) {
        try {
            factory(DRIVE);
        } catch (const report_tool_error& e) {
            return e.what();
        }
        ADD_FAILURE() << "no tool error";
        return "";
    }
};

// Both NVMe buses must give an OvUser whose serial comes from the responder. Once the inner scope
// has destroyed the session, exactly one lock command has been sent.
TEST_F(ModeFactories, UserSessionOnBothNvmeBuses) {
    for (const char* bus : {"NVME", "ASM236X"}) {
        SCOPED_TRACE(bus);
        VendorResponder d(fake, DRIVE, bus);
        d.serial = std::string("SN-") + bus;
        {
            auto s = DiskUser(DRIVE);
            ASSERT_NE(dynamic_cast<OvUser*>(s.get()), nullptr);
            EXPECT_EQ(s->serial_number, d.serial);
            EXPECT_EQ(s->base().driver.bus_type, bus);
        }
        EXPECT_EQ(d.locks(), 1u);
    }
}

// The factories open the device before refusing: each of the two calls closes one more handle, and
// no vendor command is sent.
TEST_F(ModeFactories, DiagAndTestAreRefusedOnNvmeBusesAfterTheFacadeIsBuilt) {
    for (const char* bus : {"NVME", "ASM236X"}) {
        SCOPED_TRACE(bus);
        VendorResponder d(fake, DRIVE, bus);
        const std::size_t closed = fake.closed.size();
        EXPECT_EQ(tool_error_of(DiskDiag), "Tool report error(unsupported firmware type)");
        EXPECT_EQ(tool_error_of(DiskTest), "Tool report error(unsupported firmware type)");
        EXPECT_EQ(fake.closed.size(), closed + 2);  // each facade released with its failure
        EXPECT_TRUE(d.calls.empty());
    }
}

// Uses the fixture's own drive. Boot is built without sending commands, while the loader factory
// checks the identify model: it accepts this N1_BootLoader model but refuses T1_Loader, although
// the classification below calls that one a loader.
TEST_F(ModeFactories, BootAndLoaderOnNvmeBuses) {
    auto boot = DiskBoot(DRIVE);
    EXPECT_NE(dynamic_cast<OvBoot*>(boot.get()), nullptr);
    EXPECT_TRUE(drive.calls.empty());  // building the boot personality sends nothing
    // The loader reads the identify record: this model is no loader.
    EXPECT_EQ(tool_error_of(DiskLoader), "Tool report error(not boot disk)");
    drive.model = "N1_BootLoader 1TB";
    auto loader = DiskLoader(DRIVE);
    auto* l = dynamic_cast<OvLoader*>(loader.get());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->model_name, "N1_BootLoader 1TB");
    EXPECT_EQ(l->serial_number, drive.serial);
    // The other loader names that the classification knows are not accepted here.
    drive.model = "T1_Loader 1TB";
    EXPECT_EQ(tool_error_of(DiskLoader), "Tool report error(not boot disk)");
}

// A missing device fails in the facade with report_driver_error, which is not turned into a tool
// error.
TEST_F(ModeFactories, FacadeFailuresReachTheCallerUnchanged) {
    EXPECT_THROW(DiskUser("/dev/missing"), report_driver_error);
    EXPECT_THROW(DiskVirgin("/dev/missing"), report_driver_error);
}

// Each case builds a fresh NVMe responder. Only models that match no name rule reach the lock
// probe, whose result picks "user" (0) or "Unknown" (refused with -2); "n1_diag" shows that the
// name rules are case-sensitive.
TEST_F(ModeFactories, NvmeModeClassification) {
    struct Case {
        std::string model;
        std::optional<int> lock_result;  // nullopt: no vendor command may be sent
        std::string mode;
    };
    const Case cases[] = {
        {"N1_BootLoader v2", std::nullopt, "loader"},
        {"T1_Loader", std::nullopt, "loader"},
        {"ORVANTIS_LOADER_X", std::nullopt, "loader"},
        {"N1_Boot", std::nullopt, "boot"},
        {"T1_Boot 3", std::nullopt, "boot"},
        {"ORVANTIS_BOOT", std::nullopt, "boot"},
        {"Marvell NVMe Controller", std::nullopt, "virgin"},
        {"SS132x-A", std::nullopt, "virgin"},
        {"N1_Diag", std::nullopt, "diag"},
        {"ORVANTIS N1 1TB", 0, "user"},
        {"n1_diag", 0, "user"},  // prefixes are case-sensitive
        {"Some Drive", -2, "Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        VendorResponder d(fake, DRIVE, "NVME");
        d.model = c.model;
        // A zero lock result needs no refusal, since commands that are not refused succeed.
        if (c.lock_result && *c.lock_result)
            d.refuse(NVME_VU_CIPHER_TEXT_VERIFY, 0, *c.lock_result);
        auto v = DiskVirgin(DRIVE);
        ASSERT_NE(dynamic_cast<OvVirgin*>(v.get()), nullptr);
        EXPECT_TRUE(d.calls.empty());  // building it unlocks nothing
        EXPECT_EQ(v->disk_type(), c.mode);
        if (!c.lock_result) {
            EXPECT_TRUE(d.calls.empty());
        } else {
            ASSERT_EQ(d.calls.size(), 1u);
            EXPECT_EQ(d.calls[0].code, NVME_VU_CIPHER_TEXT_VERIFY);
            EXPECT_EQ(d.calls[0].lba, 0u);
            // The probe is a single all-zero 4096-byte cipher-text verify at LBA 0, sent by
            // disk_type and not by the factory.
            EXPECT_EQ(d.calls[0].data, Bytes(4096));
        }
        // Destroying the session must not add a lock command.
        v.reset();
        EXPECT_LE(d.calls.size(), 1u);  // no lock at destruction
    }
}

// Only a -2 refusal is classed as Unknown; -5 comes out of disk_type as a device error carrying
// that code.
TEST_F(ModeFactories, ProbeFailuresOtherThanRefusalReachTheCaller) {
    drive.model = "Some Drive";
    drive.refuse(NVME_VU_CIPHER_TEXT_VERIFY, 0, -5);
    auto v = DiskVirgin(DRIVE);
    try {
        v->disk_type();
        FAIL();
    } catch (const report_device_error& e) {
        EXPECT_EQ(e.code, -5);
    }
}

}  // namespace
}  // namespace ssd::test
