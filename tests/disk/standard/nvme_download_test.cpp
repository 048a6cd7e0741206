// Firmware download of the NVMe command set on every platform and bus.
#include <gtest/gtest.h>

#include "disk/standard/nvme_base.hpp"
#include "tests/disk/standard/nvme_fixture.hpp"

namespace ssd {
namespace {

using test::nvme_command;
using test::Shape;
using test::shapes;
using test::tunnel_steps;

Shape chunk(int marker, std::uint64_t lba) {
    return {17, marker, lba, 4096, 4};
}
const Shape END{16, 3, 0, 0, 0};

std::vector<Shape> concat(std::initializer_list<std::vector<Shape>> parts) {
    std::vector<Shape> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<Shape> TUNNEL_CHUNK = tunnel_steps(241, 4096, 4);
const std::vector<Shape> TUNNEL_COMMIT = tunnel_steps(240, 0, 0);
const Bytes DOWNLOAD_AT_0 = nvme_command(0x11, 1023, 0);
const Bytes DOWNLOAD_AT_1024 = nvme_command(0x11, 1023, 1024);
const Bytes COMMIT = nvme_command(0x10, 8);

Bytes image_of(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return b;
}

class NvmeDownloadTest : public test::NvmeFixture {};

TEST_F(NvmeDownloadTest, ChunksMarkersAndCommitPerPlatformAndBus) {
    struct Case {
        const char* system;
        const char* bus;
        std::size_t size;
        std::vector<Shape> calls;
        std::vector<Bytes> commands;  // the NVMe commands handed to the bridge, in order
    };
    const Case cases[] = {
        {"Windows", "NVME", 0, {END}, {}},
        {"Windows", "NVME", 4096, {chunk(10, 0), END}, {}},
        {"Windows", "NVME", 4097, {chunk(3, 0), chunk(10, 0x40000), END}, {}},
        {"Linux", "NVME", 0, {END}, {}},
        {"Linux", "NVME", 4096, {chunk(3, 0), END}, {}},
        {"Linux", "NVME", 4097, {chunk(3, 0), chunk(3, 0x40000), END}, {}},
        {"Windows", "ASM236X", 0, TUNNEL_COMMIT, {COMMIT}},
        {"Windows",
         "ASM236X",
         4096,
         concat({TUNNEL_CHUNK, TUNNEL_COMMIT}),
         {DOWNLOAD_AT_0, COMMIT}},
        {"Windows",
         "ASM236X",
         4097,
         concat({TUNNEL_CHUNK, TUNNEL_CHUNK, TUNNEL_COMMIT}),
         {DOWNLOAD_AT_0, DOWNLOAD_AT_1024, COMMIT}},
        // The bridge carries only its own command blocks, so Linux tunnels as Windows does.
        {"Linux", "ASM236X", 0, TUNNEL_COMMIT, {COMMIT}},
        {"Linux", "ASM236X", 4096, concat({TUNNEL_CHUNK, TUNNEL_COMMIT}), {DOWNLOAD_AT_0, COMMIT}},
        {"Linux",
         "ASM236X",
         4097,
         concat({TUNNEL_CHUNK, TUNNEL_CHUNK, TUNNEL_COMMIT}),
         {DOWNLOAD_AT_0, DOWNLOAD_AT_1024, COMMIT}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.system) + " " + c.bus + " " + std::to_string(c.size));
        NvmeBase& n = open(c.bus, c.system);
        const Bytes image = image_of(c.size);
        n.download_microcode(image);
        EXPECT_EQ(shapes(fake.calls), c.calls);

        // What reached the drive: the image, zero-padded to whole pages, in order.
        Bytes payload;
        std::vector<Bytes> commands;
        for (std::size_t i = 0; i < fake.calls.size(); ++i) {
            const int cmd = fake.calls[i].cmd;
            if (cmd == 128) commands.push_back(handed[i]);
            if (cmd == 17 || (cmd == 129 && !handed[i].empty()))
                payload.insert(payload.end(), handed[i].begin(), handed[i].end());
        }
        Bytes padded = image;
        padded.resize(n.aligned(image.size()), 0);
        EXPECT_EQ(payload, padded);
        EXPECT_EQ(commands, c.commands);
    }
}

TEST_F(NvmeDownloadTest, FailurePartWayStopsWithoutCommit) {
    const Bytes image = image_of(3 * 4096);
    {
        SCOPED_TRACE("native");
        NvmeBase& n = open("NVME", "Windows");
        fake.results = {0, -2};
        EXPECT_THROW(n.download_microcode(image), report_device_error);
        EXPECT_EQ(shapes(fake.calls), (std::vector<Shape>{chunk(3, 0), chunk(3, 0x40000)}));
    }
    {
        SCOPED_TRACE("bridge");
        NvmeBase& n = open("ASM236X", "Windows");
        fake.results = {0, 0, 0, 0, -2};  // the second chunk's data step
        EXPECT_THROW(n.download_microcode(image), report_device_error);
        EXPECT_EQ(fake.calls.size(), 5u);
    }
    {
        SCOPED_TRACE("encrypter status of a chunk");
        NvmeBase& n = open("ASM236X", "Linux");
        answer = [](const test::FakeCall& call, Buf b) {
            if (call.cmd == 130) b[15] = 0x80, b[14] = 0x0D;
        };
        EXPECT_THROW(n.download_microcode(image), report_encrypter_error);
        EXPECT_EQ(shapes(fake.calls), TUNNEL_CHUNK);
    }
}

}  // namespace
}  // namespace ssd
