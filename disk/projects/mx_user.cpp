/*
 * MxUser's constructor passes the unlock, identity-read and lock steps to open_vendor_session, and
 * _need_release tracks whether the destructor still owes a lock; reboot clears it. Unlocking reads
 * a 512-byte challenge, encrypts it under the key held in settings and writes the answer back at
 * LBA 3, while locking writes zeros at LBA 0 with the same command. The information readers send
 * ATA_VU_INTERNEL_VERSION with different sub-commands and decode each reply into text. The build
 * reader takes a memory address and a length from the taskfile that the drive returns, then reads
 * that memory.
 */
#include "disk/projects/mx_user.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/settings.hpp"
#include "core/text.hpp"
#include "disk/calls/disk_cmd.hpp"
#include "disk/projects/ov_build_text.hpp"
#include "disk_utils/aes.hpp"

namespace ssd {

using namespace disk_cmd;

namespace {

constexpr std::size_t SECTOR = 512;
constexpr std::uint64_t UNLOCK_RESPONSE_LBA = 3;
constexpr std::uint64_t LOCK_LBA = 0;
constexpr int FIRMWARE_VERSION_SUBCMD = 3;
constexpr int MCU_VERSION_SUBCMD = 5;
constexpr int BOOTLOADER_VERSION_SUBCMD = 6;
constexpr int VERSION_TYPE_SUBCMD = 7;
constexpr std::uint32_t DEFAULT_PLANES = 2;

// Gives an empty string when the key is missing or its value is not text; the constructor uses
// this only for the serial number.
std::string identify_text(const Record& id, const char* key) {
    const Value* v = id.find(std::string(key));
    return v && v->is_text() ? v->as_text() : std::string();
}

std::string version_type(std::uint8_t t) {
    return t == 1 ? "debug" : t == 2 ? "release" : "unknown";
}

// Only the low nibble of each byte counts. Example: major 0x13 and minor 0x25 give 3*16+5 = 53,
// which prints as "0x35". A major nibble of 0 or 0xF gives "N/A".
std::string mcu_version_text(const MCU_VERSION& v) {
    const unsigned major = v.major & 0x0F;
    const unsigned minor = v.minor & 0x0F;
    if (major == 0 || major == 0x0F) return "N/A";
    return fmt::format("0x{:x}", major * 16 + minor);
}

// Example: major 2, minor 5, build 17 gives "2.05.0017". The build number has no bound here.
std::string bootloader_text(const BOOTLOADER_VERSION& v) {
    if (v.major >= 16 || v.minor >= 100) return "N/A";
    return fmt::format("{:01d}.{:02d}.{:04d}", v.major, v.minor, v.build);
}

}  // namespace

MxUser::MxUser(std::unique_ptr<DiskBase> base) : base_(std::move(base)) {
    open_vendor_session(
        _need_release, [this] { unlock_vendor(); }, [this] { read_identity(); },
        [this] { lock_vendor(); });
}

void MxUser::read_identity() {
    // Unlike the NVMe family, a drive with an empty serial number still gets a session.
    const Record id = base_->read_identify();
    serial_number = identify_text(id, "serial number");
    model_name = id.at(std::string("model name")).as_text();
    product_version = id.at(std::string("product version")).as_text();
    firmware_version = read_firmware_version();
}

MxUser::~MxUser() {
    close_vendor_session(_need_release, [this] { lock_vendor(); });
}

void MxUser::unlock_vendor() {
    Bytes challenge(SECTOR);
    // The challenge is read from LBA 0; the answer and the lock go out with the same command and
    // differ only in LBA and content.
    read_vendor(ATA_VU_PLAIN_TEXT_VERFIY, 0, 0, challenge);
    const Secret key = key_settings().get(KeySettings::sata_key);
    Bytes response(SECTOR);
    // The whole 512-byte challenge is encrypted block by block into the response.
    AES(key.bytes()).encrypt_blocks(challenge, response);
    write_vendor(ATA_VU_CIPHER_TEXT_VERIFY, 0, UNLOCK_RESPONSE_LBA, response);
}

void MxUser::lock_vendor() {
    Bytes zeros(SECTOR);
    write_vendor(ATA_VU_CIPHER_TEXT_VERIFY, 0, LOCK_LBA, zeros);
}

// swap_word turns the drive's byte-swapped words into text, and a decoding failure is reported as
// a tool error.
std::string MxUser::read_firmware_version() {
    Bytes sector(SECTOR);
    read_vendor(ATA_VU_INTERNEL_VERSION, FIRMWARE_VERSION_SUBCMD, 0, sector);
    try {
        return swap_word(sector);
    } catch (const decode_error& e) {
        throw report_tool_error(std::string("the drive's firmware version is not UTF-8 text: ") +
                                e.what());
    }
}

Record MxUser::read_device_info() {
    Record r;
    // These defaults survive for any read that fails, so the record always has all four keys.
    std::string mcu = "N/A", bootloader = "N/A", fw_type = "unknown", loader_type = "unknown";
    try {
        MCU_VERSION v;
        read_vendor(ATA_VU_INTERNEL_VERSION, MCU_VERSION_SUBCMD, 0, as_buf(v));
        mcu = mcu_version_text(v);
    } catch (const report_error&) {
        // the drive's MCU version stays unknown
    }
    try {
        BOOTLOADER_VERSION v;
        read_vendor(ATA_VU_INTERNEL_VERSION, BOOTLOADER_VERSION_SUBCMD, 0, as_buf(v));
        bootloader = bootloader_text(v);
    } catch (const report_error&) {
        // no bootloader version
    }
    try {
        VERSION_TYPE v;
        read_vendor(ATA_VU_INTERNEL_VERSION, VERSION_TYPE_SUBCMD, 0, as_buf(v));
        fw_type = version_type(v.fw_version_type);
        loader_type = version_type(v.loader_version_type);
    } catch (const report_error&) {
        // both types stay unknown
    }
    r.set("mcu version", mcu);
    r.set("bootloader", bootloader);
    r.set("fw version type", fw_type);
    r.set("loader version type", loader_type);
    return r;
}

USER_DEVICE_INFO MxUser::read_device_configuration_info() {
    ATA_USER_DEVICE_INFO ata;
    read_vendor(ATA_VU_GET_DEVICE_CONFIGURATION_INFO, 0, 0, as_buf(ata));
    // A drive that reports 0 planes is treated as having 2.
    if (ata.plane_number == 0) ata.plane_number = DEFAULT_PLANES;
    // The shared layout's first 1024 bytes are this record; its tail stays zero.
    Bytes page(sizeof(USER_DEVICE_INFO), 0);
    std::memcpy(page.data(), &ata, sizeof(ata));
    return read_record<USER_DEVICE_INFO>(page);
}

Record MxUser::read_build_info() {
    ATA_TASKFILE regs;
    ctrl_vendor(ATA_VU_BUILD_INFO, 0, 0, &regs);
    // The 32-bit address is built from four taskfile bytes, high to low. Example: prelbal 0x20,
    // lbah 0x01, lbam 0x00 and lbal 0x10 give 0x20010010.
    const std::uint32_t address = std::uint32_t{regs.prelbal} << 24 |
                                  std::uint32_t{regs.lbah} << 16 | std::uint32_t{regs.lbam} << 8 |
                                  regs.lbal;
    // A 16-bit length: at most 64 KiB, so it bounds its own read.
    const std::size_t length = std::size_t{regs.prelbah} << 8 | regs.prelbam;
    if (length == 0) throw report_tool_error("the drive reports an empty build text");
    // The buffer is rounded up to the device's alignment, and only the first length-1 bytes are
    // parsed.
    Bytes text(aligned(length));
    read_vendor(ATA_VU_READ_MEM, 0, address, text);
    // The length counts a final byte that is not part of the text.
    return build_text_record(CBuf(text).first(length - 1));
}

// Only the facade's download runs here; _need_release is left as it was.
void MxUser::download_microcode(CBuf image, const ChunkSent& sent) {
    // The old firmware runs on until the drive restarts, and its vendor commands stay open:
    // the lock is still due.
    base_->download_microcode(image, sent);
}

}  // namespace ssd
