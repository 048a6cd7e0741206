// Firmware download of the NVMe command set on every platform and bus.
#include <gtest/gtest.h>

#include "disk/standard/nvme_base.hpp"
#include "tests/disk/standard/nvme_fixture.hpp"
#include "tests/support/bytes.hpp"

namespace ssd {
namespace {

using test::nvme_command;
using test::pattern;
using test::Shape;
using test::shapes;
using test::tunnel_steps;

// A native chunk call with cmd 17 and a 4096-byte buffer. In the cases below, the marker is 10 for
// a Windows download's last chunk and 3 otherwise, and the lba field holds 0 for the first chunk
// and 0x40000 for the second.
Shape chunk(int marker, std::uint64_t lba) {
    return {17, marker, lba, 4096, 4};
}
// The native commit call ends every native case, even one with an empty image, and has no buffer.
const Shape END{16, 3, 0, 0, 0};

// Joins shape lists in order, so a bridge expectation can repeat the tunnel steps once per chunk.
std::vector<Shape> concat(std::initializer_list<std::vector<Shape>> parts) {
    std::vector<Shape> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Behind the bridge each chunk and the commit take three calls: the command block, the data step
// and the 16-byte completion. The commit's data step is empty.
const std::vector<Shape> TUNNEL_CHUNK = tunnel_steps(241, 4096, 4);
const std::vector<Shape> TUNNEL_COMMIT = tunnel_steps(240, 0, 0);
// Firmware Image Download: cdw10 1023 is the zero-based dword count of a 4096-byte chunk and cdw11
// is its dword offset, so the second chunk starts at 1024 dwords.
const Bytes DOWNLOAD_AT_0 = nvme_command(0x11, 1023, 0);
const Bytes DOWNLOAD_AT_1024 = nvme_command(0x11, 1023, 1024);
// The opcodes 0x10 and 0x11 match the native call numbers 16 and 17.
const Bytes COMMIT = nvme_command(0x10, 8);

class NvmeDownloadTest : public test::NvmeFixture {};

TEST_F(NvmeDownloadTest, ChunksMarkersAndCommitPerPlatformAndBus) {
    struct Case {
        const char* system;
        const char* bus;
        std::size_t size;
        std::vector<Shape> calls;
        std::vector<Bytes> commands;  // the NVMe commands handed to the bridge, in order
    };
    // Sizes 0, 4096 and 4097 give no chunk, one whole chunk, or two chunks with the second padded,
    // for each platform and bus.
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
        // open rebuilds the driver and clears the recorded calls and buffers, so each case sees
        // only its own calls.
        NvmeBase& n = open(c.bus, c.system);
        const Bytes image = pattern(c.size);
        n.download_microcode(image);
        EXPECT_EQ(shapes(fake.calls), c.calls);

        // What reached the drive: the image, zero-padded to whole pages, in order.
        Bytes payload;
        std::vector<Bytes> commands;
        // on_call appends one buffer per transport call, so handed and fake.calls share an index.
        for (std::size_t i = 0; i < fake.calls.size(); ++i) {
            const int cmd = fake.calls[i].cmd;
            // Command-block steps carry the 64-byte NVMe command, which is collected to compare
            // with the expected submissions.
            if (cmd == 128) commands.push_back(handed[i]);
            // Image bytes travel in native chunk calls or in bridge data steps. The commit's data
            // step is empty and adds nothing.
            if (cmd == 17 || (cmd == 129 && !handed[i].empty()))
                payload.insert(payload.end(), handed[i].begin(), handed[i].end());
        }
        Bytes padded = image;
        // For 4097 bytes the expected payload is the image plus 4095 zeros, two whole chunks. For
        // 0 bytes it stays empty.
        padded.resize(n.aligned(image.size()), 0);
        EXPECT_EQ(payload, padded);
        EXPECT_EQ(commands, c.commands);
    }
}

TEST_F(NvmeDownloadTest, FailurePartWayStopsWithoutCommit) {
    const Bytes image = pattern(3 * 4096);
    {
        SCOPED_TRACE("native");
        NvmeBase& n = open("NVME", "Windows");
        // The second call returns -2, so the download throws after two chunks and never reaches
        // the commit.
        fake.results = {0, -2};
        EXPECT_THROW(n.download_microcode(image), report_device_error);
        EXPECT_EQ(shapes(fake.calls), (std::vector<Shape>{chunk(3, 0), chunk(3, 0x40000)}));
    }
    {
        SCOPED_TRACE("bridge");
        NvmeBase& n = open("ASM236X", "Windows");
        fake.results = {0, 0, 0, 0, -2};  // the second chunk's data step
        EXPECT_THROW(n.download_microcode(image), report_device_error);
        // The calls are command block, data step and completion for chunk one, then the command
        // block and the failing data step of chunk two.
        EXPECT_EQ(fake.calls.size(), 5u);
    }
    {
        SCOPED_TRACE("encrypter status of a chunk");
        NvmeBase& n = open("ASM236X", "Linux");
        // Every completion gets these two bytes. The first chunk's completion already throws, so
        // only its three steps are made.
        answer = [](const test::FakeCall& call, Buf b) {
            if (call.cmd == 130) b[15] = 0x80, b[14] = 0x0D;
        };
        EXPECT_THROW(n.download_microcode(image), report_encrypter_error);
        EXPECT_EQ(shapes(fake.calls), TUNNEL_CHUNK);
    }
}

// Behind the bridge a download reads each completion itself: a chunk or commit that the drive
// refused fails the download, where a vendor command would count as done.
TEST_F(NvmeDownloadTest, BridgeCompletionStatusOfChunkAndCommit) {
    struct Case {
        const char* what;
        std::size_t refused_command;  // 0-based among the tunnelled commands
        std::uint16_t status;
        bool fails;
        std::size_t calls;
    };
    // Each chunk and the commit take three calls, so refusing tunnelled command k leaves 3(k+1)
    // calls: 6, 3, and 12 for the commit after three chunks.
    const Case cases[] = {
        {"second chunk refused", 1, 0x4002, true, 6},
        {"chunk with any other status", 0, 0x0002, true, 3},
        {"commit refused: invalid image", 3, 0x4107, true, 12},
        {"commit waits for a conventional reset", 3, 0x010B, false, 12},
        {"commit waits for a controller reset", 3, 0x4111, false, 12},
        {"the phase bit alone", 3, 0, false, 12},
    };
    const Bytes image = pattern(3 * 4096);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NvmeBase& n = open("ASM236X", "Linux");
        // Counts only completion reads, so it numbers the tunnelled commands in order.
        std::size_t completions = 0;
        answer = [&](const test::FakeCall& call, Buf b) {
            if (call.cmd != 130) return;
            // The status is shifted above bit 0 of the little-endian word at byte 14, and bit 0 is
            // set as the phase bit. A status of 0 therefore writes just the phase bit.
            if (completions++ == c.refused_command)
                put_le<std::uint16_t>(b, 14, static_cast<std::uint16_t>(c.status << 1 | 1));
        };
        // Only report_device_error is caught here. Any other exception escapes and fails the test.
        if (c.fails) {
            try {
                n.download_microcode(image);
                ADD_FAILURE() << "the download did not fail";
            } catch (const report_device_error& e) {
                EXPECT_EQ(e.code, NvmeBase::DRIVE_REFUSED);
            }
        } else {
            EXPECT_NO_THROW(n.download_microcode(image));
        }
        // Calls stop at the refused command, so refusing the second chunk leaves six calls and no
        // commit.
        EXPECT_EQ(fake.calls.size(), c.calls);
    }
}

}  // namespace
}  // namespace ssd
