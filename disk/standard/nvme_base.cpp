#include "disk/standard/nvme_base.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "core/text.hpp"
#include "disk/calls/disk_cmd.hpp"
#include "disk/standard/nvme_records.hpp"

namespace ssd {

using namespace disk_cmd;

namespace {

// Admin opcodes of the firmware download, sent through the bridge tunnel.
constexpr std::uint8_t OPCODE_FIRMWARE_COMMIT = 0x10;
constexpr std::uint8_t OPCODE_FIRMWARE_IMAGE_DOWNLOAD = 0x11;
// Firmware Image Download of one page: number of dwords, zero-based.
constexpr std::uint32_t DOWNLOAD_NUMD = NvmeBase::PAGE / 4 - 1;
// Firmware Commit: slot 0 (the controller chooses), commit action 1 (replace the image in the
// slot and activate it at the next reset).
constexpr std::uint32_t COMMIT_CDW10 = 1u << 3;
// Segment markers of the native download: every chunk, and the last chunk on Windows.
constexpr int SEGMENT = 3;
constexpr int LAST_SEGMENT = 10;
// The download addresses the image in 32-bit dword offsets, so nothing past 16 GiB can be
// placed; a larger image is refused before the first chunk rather than wrapped onto the start.
constexpr std::uint64_t MAX_IMAGE_BYTES = (std::uint64_t{1} << 32) * 4;
constexpr std::uint64_t LBA_MASK = (std::uint64_t{1} << 48) - 1;
constexpr unsigned __int128 NVME_BYTES_PER_GB = 1'000'000'000;

// The identify text rule: bytes up to the first NUL, ASCII white space stripped.
CBuf identify_text(CBuf field) {
    return strip_ascii_space(until_nul(field));
}

// The lba of a chunk at byte position `pos`: its dword offset shifted left by 8 (the low
// byte holds the high byte of the chunk's sector count, 0 for one page).
std::uint64_t chunk_lba(std::size_t pos) {
    return static_cast<std::uint64_t>(pos / 4) << 8;
}

// Calls `send(pos, chunk, last)` for every page of the image in order, each page in its own
// zero-padded transfer buffer.
template <typename F>
void for_each_chunk(CBuf image, F&& send) {
    if (image.size() > MAX_IMAGE_BYTES)
        throw report_tool_error("firmware image of " + std::to_string(image.size()) +
                                " bytes is larger than a firmware download can address");
    for (std::size_t pos = 0; pos < image.size(); pos += NvmeBase::PAGE) {
        std::array<std::uint8_t, NvmeBase::PAGE> chunk{};
        const std::size_t n = std::min(NvmeBase::PAGE, image.size() - pos);
        std::memcpy(chunk.data(), image.data() + pos, n);
        send(pos, Buf(chunk), image.size() - pos <= NvmeBase::PAGE);
    }
}

}  // namespace

std::size_t NvmeBase::aligned(std::size_t size) const {
    if (size > std::numeric_limits<std::size_t>::max() - (PAGE - 1))
        throw bounds_error("size " + std::to_string(size) + " cannot be aligned to " +
                           std::to_string(PAGE) + " bytes");
    return (size + PAGE - 1) / PAGE * PAGE;
}

std::string NvmeBase::swap_word(Buf data) const {
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        std::swap(data[i], data[i + 1]);
    return strip_chars(utf8_strict(data), std::string(" \0", 2));
}

Record NvmeBase::read_identify() {
    NVME_ID_CTRL id;
    driver_.pass_through(NVME_ADMIN_IDENTIFY, 0, 0, as_buf(id), NVME_FLAGS_DATA_IN);
    Record r;
    r.set(std::string("serial number"), utf8_strict(identify_text(id.SN)));
    r.set(std::string("product version"), utf8_strict(identify_text(id.FR)));
    r.set(std::string("model name"), utf8_lossy(identify_text(id.MN)));
    r.set(std::string("support vpd"), static_cast<int>((id.OACS >> 6) & 1));
    r.set(std::string("CAPACITY"), read_namespace_identify());
    return r;
}

std::string NvmeBase::read_namespace_identify() {
    try {
        NVME_ID_NAMESPACE ns;
        driver_.pass_through(NVME_ADMIN_IDENTIFY, 0, 0, as_buf(ns), NVME_FLAGS_NAMESPACE_IDENTIFY);
        const unsigned lbads = ns.LBAF[ns.FLBAS & 0x0F].LBADS;
        // A block size of 2^64 or more is no real drive; with LBADS below 64 the product of a
        // 64-bit block count stays below 2^128.
        if (lbads >= 64) return "";
        const unsigned __int128 bytes = static_cast<unsigned __int128>(ns.NSZE) << lbads;
        return Integer::from_u128(bytes / NVME_BYTES_PER_GB).to_string();
    } catch (const std::exception&) {
        return "";
    }
}

Bytes NvmeBase::read_smart() {
    Bytes smart(sizeof(NVME_STANDARD_SMART_STRUCT), 0);
    driver_.pass_through(NVME_SMART, 0, 2, smart, NVME_FLAGS_DATA_IN);
    return smart;
}

bool NvmeBase::behind_bridge() const {
    return driver_.traits().tunnelled;
}

void NvmeBase::power_down() {
    driver_.pass_through(NVME_BRIDGE_POWER_DOWN, 0, 0, {}, NVME_FLAGS_DATA_OUT);
}

void NvmeBase::reset() {
    if (!behind_bridge()) return;
    driver_.pass_through(NVME_BRIDGE_RESET, 0, 0, {}, NVME_FLAGS_DATA_OUT);
}

void NvmeBase::relink() {
    driver_.pass_through(NVME_BRIDGE_RELINK, 0, 0, {}, NVME_FLAGS_DATA_OUT);
}

void NvmeBase::read_sector(std::uint64_t lba, Buf data) {
    driver_.pass_through(NVME_READ_DMA_EXT, 0, lba, data, NVME_FLAGS_DATA_IN);
}

void NvmeBase::write_sector(std::uint64_t lba, Buf data) {
    driver_.pass_through(NVME_WRITE_DMA_EXT, 0, lba, data, NVME_FLAGS_DATA_OUT);
}

void NvmeBase::read_vendor(int cmd, int subcmd, std::uint64_t lba, Buf data) {
    vendor(NVME_VENDOR_OPCODE_READ, cmd, subcmd, lba, data, NVME_FLAGS_DATA_IN);
}

void NvmeBase::write_vendor(int cmd, int subcmd, std::uint64_t lba, Buf data) {
    vendor(NVME_VENDOR_OPCODE_WRITE, cmd, subcmd, lba, data, NVME_FLAGS_DATA_OUT);
}

void NvmeBase::ctrl_vendor(int cmd, int subcmd, std::uint64_t lba, ATA_TASKFILE* taskfile) {
    (void)taskfile;
    vendor(NVME_VENDOR_OPCODE_CONTROL, cmd, subcmd, lba, {}, NVME_FLAGS_DATA_NONE);
}

void NvmeBase::vendor(int opcode, int cmd, int subcmd, std::uint64_t lba, Buf data, int flag) {
    const int feature = vendor_feature(cmd, subcmd);
    lba &= LBA_MASK;
    if (!behind_bridge()) {
        driver_.pass_through(NVME_VENDOR_COMMAND, feature, lba, data, flag);
        return;
    }
    NVME_COMMAND c;
    c.CDW0 = static_cast<std::uint32_t>(opcode);
    c.CDW10 = static_cast<std::uint32_t>(data.size() / 4);
    const VendorDwords dwords = vendor_dwords(feature, lba);
    c.CDW12 = dwords.cdw12;
    c.CDW13 = dwords.cdw13;
    if (tunnel(c, opcode, data, flag) != 0) throw report_device_error(DRIVE_REFUSED);
}

std::uint16_t NvmeBase::tunnel(NVME_COMMAND command, int feature, Buf data, int flag) {
    driver_.pass_through(NVME_BRIDGE_SEND_COMMAND, feature, 0, as_buf(command),
                         NVME_FLAGS_DATA_OUT);
    driver_.pass_through(NVME_BRIDGE_DATA, feature, 0, data, flag);
    // A fresh zeroed entry, so that a completion the bridge fails to return reads as status 0
    // and never as a stale status of an earlier command.
    std::array<std::uint8_t, 16> completion{};
    try {
        driver_.pass_through(NVME_BRIDGE_COMPLETION, feature, 0, completion, NVME_FLAGS_DATA_IN);
    } catch (const report_encrypter_error&) {
        throw;
    } catch (const report_device_error&) {
        // The drive ended the command with a status: the caller judges it (a firmware commit
        // may ask for a reset and still have taken the image).
    } catch (const report_error&) {
        // The data has moved; a lost completion does not undo the command.
        return 0;
    }
    return static_cast<std::uint16_t>(get_le<std::uint16_t>(completion, 14) >> 1);
}

void NvmeBase::download_microcode(CBuf image, const ChunkSent& sent) {
    // The bridge carries only its own command blocks, so behind it the download is always
    // tunnelled, whatever the platform.
    if (behind_bridge())
        download_tunnelled(image, sent);
    else
        download_native(image, driver_.marks_last_segment(), sent);
}

// A chunk the drive refused leaves a hole in the image, and a refused commit leaves the old
// firmware running: both fail the download, as on the native transports. A commit that asks
// for a reset has taken the image.
void NvmeBase::download_tunnelled(CBuf image, const ChunkSent& sent) {
    for_each_chunk(image, [&](std::size_t pos, Buf chunk, bool) {
        NVME_COMMAND c;
        c.CDW0 = OPCODE_FIRMWARE_IMAGE_DOWNLOAD;
        c.CDW10 = DOWNLOAD_NUMD;
        c.CDW11 = static_cast<std::uint32_t>(pos / 4);
        if (tunnel(c, NVME_VENDOR_OPCODE_WRITE, chunk, NVME_FLAGS_DATA_OUT) != 0)
            throw report_device_error(DRIVE_REFUSED);
        if (sent) sent(std::min(pos + PAGE, image.size()));
    });
    NVME_COMMAND commit;
    commit.CDW0 = OPCODE_FIRMWARE_COMMIT;
    commit.CDW10 = COMMIT_CDW10;
    const std::uint16_t status =
        tunnel(commit, NVME_VENDOR_OPCODE_CONTROL, {}, NVME_FLAGS_DATA_NONE);
    if (status != 0 && !commit_waits_for_reset(status)) throw report_device_error(DRIVE_REFUSED);
}

void NvmeBase::download_native(CBuf image, bool mark_last, const ChunkSent& sent) {
    for_each_chunk(image, [&](std::size_t pos, Buf chunk, bool last) {
        driver_.pass_through(NVME_DOWNLOAD_MICROCODE, mark_last && last ? LAST_SEGMENT : SEGMENT,
                             chunk_lba(pos), chunk, NVME_FLAGS_DATA_OUT);
        if (sent) sent(std::min(pos + PAGE, image.size()));
    });
    driver_.pass_through(NVME_DOWNLOAD_MICROCODE_END, SEGMENT, 0, {}, NVME_FLAGS_DATA_NONE);
}

}  // namespace ssd
