/*
 * Sends hand-built NVMe admin commands to a lab drive through a descriptor opened on the lab's
 * Linux kernel. read, write and control differ in opcode, data direction and which dwords they
 * send. unlock, lock and download are built from them or from admin directly. tunnel carries one
 * command over a bridge's three SG_IO steps.
 */
#include "tests/lab/vendor_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/settings.hpp"
#include "disk_utils/aes.hpp"
#include "lab/firmware/handshake.hpp"
#include "tests/lab/lab_fixture.hpp"

namespace ssd::lab::test {

VendorClient::VendorClient(Lab& lab, const std::string& node)
    : k_(lab.linux_kernel()), fd_(k_->open(node, O_RDWR)) {}

Reply VendorClient::read(std::uint8_t code, std::uint8_t sub, std::uint64_t lba,
                         std::size_t length) {
    Reply r;
    // Bytes the transfer leaves unwritten keep 0xEE.
    r.data.assign(length, 0xEE);
    const auto v = vendor_cdw(code, sub, lba, length);
    r.status = admin(*k_, fd_, 0xF2, 0, {v.cdw10, 0, v.cdw12, v.cdw13, 0, 0}, r.data);
    return r;
}

int VendorClient::write(std::uint8_t code, std::uint8_t sub, std::uint64_t lba, CBuf data) {
    Bytes copy(data.begin(), data.end());
    const auto v = vendor_cdw(code, sub, lba, copy.size());
    return admin(*k_, fd_, 0xF1, 0, {v.cdw10, 0, v.cdw12, v.cdw13, 0, 0}, copy);
}

int VendorClient::control(std::uint8_t code, std::uint8_t sub, std::uint64_t lba) {
    const auto v = vendor_cdw(code, sub, lba, 0);
    // No data moves, so dword 10 goes as 0 and only dwords 12 and 13 from vendor_cdw are sent.
    return admin(*k_, fd_, 0xF0, 0, {0, 0, v.cdw12, v.cdw13, 0, 0}, {});
}

int VendorClient::unlock() {
    const Reply challenge = read(0x0B, 0, 0, 4096);
    if (challenge.status) return challenge.status;
    const KeySettings keys = KeySettings::load_file(lab_keys_path());
    XTSAES xts(keys.get(KeySettings::nvme_xts_key).bytes(),
               keys.get(KeySettings::nvme_xts_tweak).bytes());
    // A failed challenge read returns before the key file is loaded. The encrypted 4096-byte
    // challenge fills the start of a zeroed 16384-byte reply.
    Bytes response(16384, 0);
    const Bytes enc = xts.encrypt(challenge.data);
    std::copy(enc.begin(), enc.end(), response.begin());
    return write(0x0C, 0, 3, response);
}

int VendorClient::lock() {
    return write(0x0C, 0, 0, Bytes(4096, 0));
}

int VendorClient::download(CBuf image, unsigned action) {
    for (std::size_t pos = 0; pos < image.size(); pos += 4096) {
        Bytes page(4096, 0);
        std::copy_n(image.begin() + static_cast<long>(pos),
                    std::min<std::size_t>(4096, image.size() - pos), page.begin());
        // Dword 10 is the zero-based dword count, 4096/4-1 = 1023, and dword 11 is the offset in
        // dwords. An 8192-byte image sends offsets 0 then 1024, with the last page zero-padded.
        const int r = admin(*k_, fd_, 0x11, 0,
                            {4096 / 4 - 1, static_cast<std::uint32_t>(pos / 4), 0, 0, 0, 0}, page);
        if (r) return r;
    }
    // Commit keeps the slot in bits 0-2 and the action from bit 3, so slot 1 with action 1 is
    // 0x09. The first failed page returns before any commit is sent.
    return admin(*k_, fd_, 0x10, 0, {1u | action << 3, 0, 0, 0, 0, 0}, {});
}

int tunnel(linux_kernel::Kernel& k, int fd, std::uint8_t opcode, std::array<std::uint32_t, 6> cdw,
           Buf data, std::uint8_t dir) {
    auto entry = sqe(opcode, 0, cdw);
    if (sg(k, fd, tunnel_command_cdb(dir), SG_DXFER_TO_DEV, entry).hdr.status) return -1;
    const int xfer = dir == 2 ? SG_DXFER_TO_DEV : dir == 1 ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
    if (sg(k, fd, tunnel_data_cdb(dir, static_cast<std::uint32_t>(data.size())), xfer, data)
            .hdr.status)
        return -1;
    std::array<std::uint8_t, 16> cqe{};
    if (sg(k, fd, tunnel_completion_cdb(dir), SG_DXFER_FROM_DEV, cqe).hdr.status) return -1;
    // Bytes 14-15 hold the status field above the phase bit, so the shift drops bit 0: 0x0001
    // gives 0.
    return get_le<std::uint16_t>(cqe, 14) >> 1;
}

void tunnel_download(linux_kernel::Kernel& k, int fd, CBuf image) {
    for (std::size_t pos = 0; pos < image.size(); pos += 4096) {
        Bytes page(4096, 0);
        std::copy_n(image.begin() + static_cast<long>(pos),
                    std::min<std::size_t>(4096, image.size() - pos), page.begin());
        ASSERT_EQ(
            tunnel(k, fd, 0x11, {1023, static_cast<std::uint32_t>(pos / 4), 0, 0, 0, 0}, page, 2),
            0);
    }
    // Slot 0 with action 1 gives dword 10 = 8.
    ASSERT_EQ(tunnel(k, fd, 0x10, {1u << 3, 0, 0, 0, 0, 0}, {}, 0), 0);
}

}  // namespace ssd::lab::test
