#pragma once
// An NvmeBase on a scripted platform: records what every transport call was handed (shape and
// buffer contents) and lets a test answer as the drive or bridge would.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/clock.hpp"
#include "disk/disk_driver.hpp"
#include "disk/standard/nvme_base.hpp"
#include "tests/support/fake_platform.hpp"

namespace ssd::test {

// (cmd, feature, lba, buffer size, flag) of one transport call.
using Shape = std::tuple<int, int, std::uint64_t, std::size_t, int>;

inline std::vector<Shape> shapes(const std::vector<FakeCall>& calls) {
    std::vector<Shape> out;
    for (const auto& c : calls)
        out.emplace_back(c.cmd, c.feature, c.lba, c.buf_size, c.flag);
    return out;
}

// The three bridge tunnel steps of one command with direction code `feature`.
inline std::vector<Shape> tunnel_steps(int feature, std::size_t data_size, int data_flag) {
    return {{128, feature, 0, 64, 4},
            {129, feature, 0, data_size, data_flag},
            {130, feature, 0, 16, 2}};
}

// A 64-byte NVMe submission entry written at the standard byte offsets, independent of the
// product's record type.
inline Bytes nvme_command(std::uint8_t opcode, std::uint32_t cdw10, std::uint32_t cdw11 = 0,
                          std::uint32_t cdw12 = 0, std::uint32_t cdw13 = 0) {
    Bytes b(64, 0);
    b[0] = opcode;
    put_le<std::uint32_t>(b, 40, cdw10);
    put_le<std::uint32_t>(b, 44, cdw11);
    put_le<std::uint32_t>(b, 48, cdw12);
    put_le<std::uint32_t>(b, 52, cdw13);
    return b;
}

class NvmeFixture : public ::testing::Test {
  protected:
    FakePlatform fake;
    PlatformOverride use{fake.modules};
    InstantClock instant;
    ClockOverride use_clock{instant};
    // The buffer contents each transport call was handed, before the answer.
    std::vector<Bytes> handed;
    // The drive's side: may fill the buffer of a call.
    std::function<void(const FakeCall&, Buf)> answer;
    std::unique_ptr<DiskDriver> driver;
    std::unique_ptr<NvmeBase> nvme;

    NvmeFixture() {
        fake.on_call = [this](const FakeCall& c, Buf b) {
            handed.emplace_back(b.begin(), b.end());
            if (answer) answer(c, b);
        };
    }

    NvmeBase& open(const std::string& bus, const std::string& system = "Linux") {
        fake.modules->system = system;
        fake.devices["d"] = FakeDevice{bus, 0};
        nvme.reset();
        driver = std::make_unique<DiskDriver>("d");
        nvme = std::make_unique<NvmeBase>(*driver);
        fake.calls.clear();
        handed.clear();
        return *nvme;
    }
};

}  // namespace ssd::test
