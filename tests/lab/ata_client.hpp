#pragma once
// ATA commands to a lab drive in ATA PASS-THROUGH (16) blocks, built by hand and sent through
// the lab's Linux kernel (libata) or Windows port driver: what a drive-side test of the
// SATA-family firmware needs without the tool's session.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/settings.hpp"
#include "disk_utils/aes.hpp"
#include "lab/firmware/handshake.hpp"
#include "lab/lab.hpp"
#include "tests/lab/lab_fixture.hpp"

namespace ssd::lab::test {

// One ATA command and what came back: completed or not, the status and LBA registers.
struct AtaResult {
    bool ok = false;
    std::uint8_t status = 0;
    std::uint64_t lba = 0;
    Bytes data;
};

enum class Via { linux_sg, windows_sptd };

// ATA commands in ATA PASS-THROUGH (16) blocks, to /dev/sdb through libata or to disk 1
// through the Windows port driver.
class AtaClient {
  public:
    explicit AtaClient(Lab& lab, Via via = Via::linux_sg, const std::string& node = "/dev/sdb")
        : via_(via), k_(lab.linux_kernel()), io_(lab.windows_io()) {
        if (via_ == Via::linux_sg)
            fd_ = k_->open(node, O_RDWR);
        else
            handle_ = io_->open_device("\\\\.\\PHYSICALDRIVE1");
    }

    // `dir` 0 none, 1 from the drive, 2 to the drive; a 48-bit DMA command unless `pio28`.
    AtaResult run(std::uint8_t command, std::uint16_t feature, std::uint64_t lba, int dir,
                  Bytes data, bool pio28 = false, std::uint16_t count = 0xFFFF) {
        if (count == 0xFFFF) count = static_cast<std::uint16_t>(data.size() / 512);
        std::vector<std::uint8_t> cdb(16, 0);
        cdb[0] = 0x85;
        const std::uint8_t protocol = dir == 0 ? 3 : pio28 ? (dir == 1 ? 4 : 5) : 6;
        cdb[1] = static_cast<std::uint8_t>(protocol << 1 | (pio28 ? 0 : 1));
        cdb[2] = dir == 0 ? 0x20 : static_cast<std::uint8_t>((dir == 1 ? 0x08 : 0) | 0x06);
        cdb[3] = static_cast<std::uint8_t>(feature >> 8);
        cdb[4] = static_cast<std::uint8_t>(feature);
        cdb[5] = static_cast<std::uint8_t>(count >> 8);
        cdb[6] = static_cast<std::uint8_t>(count);
        cdb[7] = static_cast<std::uint8_t>(lba >> 24);
        cdb[8] = static_cast<std::uint8_t>(lba);
        cdb[9] = static_cast<std::uint8_t>(lba >> 32);
        cdb[10] = static_cast<std::uint8_t>(lba >> 8);
        cdb[11] = static_cast<std::uint8_t>(lba >> 40);
        cdb[12] = static_cast<std::uint8_t>(lba >> 16);
        cdb[13] = pio28 ? static_cast<std::uint8_t>(0xE0 | ((lba >> 24) & 0x0F)) : 0xE0;
        cdb[14] = command;
        AtaResult r;
        std::uint8_t scsi_status = 0;
        std::array<std::uint8_t, 32> sense{};
        if (via_ == Via::linux_sg) {
            const int direction = dir == 0   ? SG_DXFER_NONE
                                  : dir == 1 ? SG_DXFER_FROM_DEV
                                             : SG_DXFER_TO_DEV;
            const auto o = test::sg(*k_, fd_, cdb, direction, data);
            if (o.ret != 0) return r;
            scsi_status = o.hdr.status;
            sense = o.sense;
        } else {
            Bytes record = test::sptd(cdb, dir == 1 ? 1 : 0, data);
            if (io_->ioctl(handle_, 0x4D014, record, Buf(record)) != 0) return r;
            scsi_status = record[2];
            std::copy_n(record.begin() + 60, 32, sense.begin());
        }
        r.data = std::move(data);
        if (scsi_status == 0) {
            r.ok = true;
            r.status = 0x50;
            return r;
        }
        if (sense[0] == 0x72 && sense[8] == 0x09) {
            // The ATA Status Return descriptor.
            r.status = sense[21];
            r.ok = sense[1] == 0x01 && !(r.status & 0x01);
            r.lba = std::uint64_t{sense[15]} | std::uint64_t{sense[17]} << 8 |
                    std::uint64_t{sense[19]} << 16 | std::uint64_t{sense[14]} << 24 |
                    std::uint64_t{sense[16]} << 32 | std::uint64_t{sense[18]} << 40;
        } else if (sense[0] == 0xF0) {
            r.status = sense[4];  // libata's fixed layout
        }
        return r;
    }

    AtaResult read(std::uint8_t code, std::uint8_t sub, std::uint64_t lba, std::size_t length) {
        return run(0xFF, static_cast<std::uint16_t>(code << 8 | sub), lba, 1, Bytes(length, 0xEE));
    }
    AtaResult write(std::uint8_t code, std::uint8_t sub, std::uint64_t lba, Bytes data) {
        return run(0xFF, static_cast<std::uint16_t>(code << 8 | sub), lba, 2, std::move(data));
    }
    AtaResult control(std::uint8_t code, std::uint8_t sub, std::uint64_t lba) {
        return run(0xFF, static_cast<std::uint16_t>(code << 8 | sub), lba, 0, {});
    }
    Bytes identify() { return run(0xEC, 0, 0, 1, Bytes(512), true).data; }

    // The handshake: AES-256-ECB of the challenge under the lab's SATA key.
    bool unlock() {
        const AtaResult challenge = read(0x2E, 0, 0, 512);
        if (!challenge.ok) return false;
        const KeySettings keys = KeySettings::load_file(lab_keys_path());
        const AES aes(keys.get(KeySettings::sata_key).bytes());
        Bytes response(512);
        aes.encrypt_blocks(challenge.data, response);
        return write(0x2F, 0, 3, response).ok;
    }
    bool lock() { return write(0x2F, 0, 0, Bytes(512, 0)).ok; }

    // DOWNLOAD MICROCODE with offsets (03h) in segments of `segment` bytes; false at the first
    // segment the drive aborts.
    bool download(CBuf image, std::size_t segment = 65536) {
        Bytes padded(image.begin(), image.end());
        padded.resize((padded.size() + 511) / 512 * 512, 0);
        for (std::size_t pos = 0; pos < padded.size(); pos += segment) {
            const std::size_t n = std::min(segment, padded.size() - pos);
            const std::uint64_t blocks = n / 512, offset = pos / 512;
            Bytes chunk(padded.begin() + static_cast<long>(pos),
                        padded.begin() + static_cast<long>(pos + n));
            if (!run(0x92, 3, offset << 8 | blocks >> 8, 2, std::move(chunk), true,
                     static_cast<std::uint16_t>(blocks & 0xFF))
                     .ok)
                return false;
        }
        return true;
    }

  private:
    Via via_;
    std::shared_ptr<linux_kernel::Kernel> k_;
    std::shared_ptr<windows::DeviceIo> io_;
    int fd_ = -1;
    Handle handle_ = -1;
};

}  // namespace ssd::lab::test
