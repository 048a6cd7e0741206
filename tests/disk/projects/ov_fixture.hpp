#pragma once
// A session test bench: the fake platform with one scripted NVMe-family drive on it, the lab
// keys and an instant clock.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "disk/disk_base.hpp"
#include "disk/projects/ov_user.hpp"
#include "tests/disk/projects/vendor_responder.hpp"
#include "tests/support/fake_platform.hpp"

namespace ssd::test {

inline constexpr const char* DRIVE = "/dev/nvme0";

class OvFixture : public ::testing::Test {
  protected:
    explicit OvFixture(const std::string& bus = "NVME") : drive(fake, DRIVE, bus) {}

    std::unique_ptr<OvUser> open() {
        return std::make_unique<OvUser>(std::make_unique<DiskBase>(DRIVE));
    }

    FakePlatform fake;
    PlatformOverride use{fake.modules};
    InstantClock instant;
    ClockOverride use_clock{instant};
    LabKeys keys;
    VendorResponder drive;
};

// The bytes of a record, as the drive sends it.
template <typename T>
Bytes bytes_of(const T& record) {
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &record, sizeof(T));
    return b;
}

// A page of `size` bytes with `text` at `offset`.
inline Bytes page_with(const std::string& text, std::size_t offset = 0, std::size_t size = 4096) {
    Bytes b(size);
    std::memcpy(b.data() + offset, text.data(), text.size());
    return b;
}

// The keys of a record, in order.
inline std::vector<std::string> keys_of(const Record& r) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : r)
        keys.push_back(std::get<std::string>(k));
    return keys;
}

}  // namespace ssd::test
