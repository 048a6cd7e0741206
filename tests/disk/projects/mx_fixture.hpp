#pragma once
// A session test bench for the SATA family: the fake platform with one scripted SATA-family
// drive on it, the lab keys and an instant clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock.hpp"
#include "disk/disk_base.hpp"
#include "disk/projects/mx_user.hpp"
#include "tests/disk/projects/ata_responder.hpp"
#include "tests/disk/projects/vendor_responder.hpp"
#include "tests/support/fake_platform.hpp"

namespace ssd::test {

inline constexpr const char* SATA_DRIVE = "/dev/sdb";

class MxFixture : public ::testing::Test {
  protected:
    explicit MxFixture(const std::string& bus = "SATA") : drive(fake, SATA_DRIVE, bus) {}

    std::unique_ptr<MxUser> open() {
        return std::make_unique<MxUser>(std::make_unique<DiskBase>(SATA_DRIVE));
    }

    FakePlatform fake;
    PlatformOverride use{fake.modules};
    InstantClock instant;
    ClockOverride use_clock{instant};
    LabKeys keys;
    AtaResponder drive;
};

}  // namespace ssd::test
