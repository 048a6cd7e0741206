#include "disk/standard/ata_base.hpp"

#include <algorithm>
#include <cstring>

#include "core/secure_wipe.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "disk/calls/disk_cmd.hpp"

namespace ssd {

using namespace disk_cmd;

namespace {

constexpr int DEVICE_LBA = 0xE0;
constexpr int DEVICE_SMART = 0xA0;
constexpr int SMART_READ_DATA = 0xD0;
constexpr std::uint64_t SMART_SIGNATURE_LBA = 0xC24F00;
// DOWNLOAD MICROCODE subcommand 03h: download with offsets, save for immediate and future use.
constexpr int DOWNLOAD_WITH_OFFSETS = 3;
constexpr std::size_t PASSWORD_BYTES = 32;
constexpr unsigned __int128 BYTES_PER_GB = 1'000'000'000;

const char* yes_no(bool b) {
    return b ? "Y" : "N";
}

std::string supported_generation(std::uint16_t w76) {
    if (w76 & 0x08) return "Sata3.0";
    if (w76 & 0x04) return "Sata2.0";
    if (w76 & 0x02) return "Sata1.0";
    return "Unknown";
}

std::string current_generation(std::uint16_t w77) {
    switch (w77 & 6) {
        case 6:
            return "Sata3.0";
        case 4:
            return "Sata2.0";
        case 2:
            return "Sata1.0";
        default:
            return "Unknown";
    }
}

// A sector that holds the password: the record, then its bytes for the transfer; both are
// wiped when the command is done, whatever its outcome.
template <typename T>
class PasswordSector {
  public:
    T record{};
    PasswordSector() = default;
    ~PasswordSector() {
        secure_wipe(&record, sizeof(T));
        secure_wipe(bytes_.data(), bytes_.size());
    }
    PasswordSector(const PasswordSector&) = delete;
    PasswordSector& operator=(const PasswordSector&) = delete;
    Buf bytes() {
        bytes_.assign(sizeof(T), 0);
        std::memcpy(bytes_.data(), &record, sizeof(T));
        return bytes_;
    }

  private:
    Bytes bytes_;
};

void copy_password(std::uint16_t (&field)[16]) {
    const Secret password = key_settings().get(KeySettings::erase_password);
    if (password.size() != PASSWORD_BYTES)
        throw report_tool_error("the setting erase_password must be 32 bytes");
    std::memcpy(field, password.bytes().data(), PASSWORD_BYTES);
}

}  // namespace

std::size_t AtaBase::aligned(std::size_t size) const {
    return (size + SECTOR - 1) / SECTOR * SECTOR;
}

std::string AtaBase::swap_word(Buf data) const {
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        std::swap(data[i], data[i + 1]);
    return strip_chars(utf8_strict(data), std::string(" \0", 2));
}

ATA_IDENTIFY_DATA AtaBase::identify_data() {
    Bytes sector(sizeof(ATA_IDENTIFY_DATA), 0);
    driver_.pass_through(ATA_IDENTIFY_DEVICE, 0, 0, 0, sector, ATA_FLAGS_DATA_IN);
    return read_record<ATA_IDENTIFY_DATA>(sector);
}

Record AtaBase::identify_record(ATA_IDENTIFY_DATA id) const {
    Record r;
    r.set(std::string("serial number"), swap_word(Buf(id.serial_number)));
    r.set(std::string("product version"), swap_word(Buf(id.firmware_revision)));
    r.set(std::string("model name"), swap_word(Buf(id.model_number)));
    const unsigned __int128 bytes = static_cast<unsigned __int128>(id.max_48bit_lba) * SECTOR;
    r.set(std::string("CAPACITY"),
          std::to_string(static_cast<std::uint64_t>(bytes / BYTES_PER_GB)));
    r.set(std::string("UDMA MODE"), std::string(id.ultra_dma_modes == 0x007F ? "6" : "0"));
    r.set(std::string("LBA48"), std::string(yes_no(id.command_set_supported_ext & (1u << 10))));
    r.set(std::string("NCQ"), std::string(yes_no(id.sata_capabilities & (1u << 8))));
    r.set(std::string("TRIM"), std::string(yes_no(id.data_set_management & 1u)));
    r.set(std::string("SMART"), std::string(yes_no(id.command_set_supported & 1u)));
    // Word 48 holds the trusted computing bit only when bits 15:14 mark it valid (01b); older
    // drives used the word for other things (double-word I/O), and bit 0 meant that then.
    const bool tcg_valid = (id.trusted_computing & 0xC000) == 0x4000;
    r.set(std::string("TCG"), std::string(yes_no(tcg_valid && (id.trusted_computing & 1u))));
    const std::uint16_t w76 = id.sata_capabilities;
    r.set(std::string("transfer mode"),
          w76 == 0 || w76 == 0x00FF ? std::string("Unknown")
                                    : supported_generation(w76) + "|" +
                                          current_generation(id.sata_additional_capabilities));
    r.set(std::string("security_status"), Integer(unsigned{id.security_status}));
    return r;
}

Record AtaBase::read_identify() {
    return identify_record(identify_data());
}

Bytes AtaBase::read_smart() {
    Bytes sector(sizeof(ATA_SMART_ATTRI_DATA_STRUCT), 0);
    driver_.pass_through(ATA_READ_SMART, SMART_READ_DATA, DEVICE_SMART, SMART_SIGNATURE_LBA, sector,
                         ATA_FLAGS_DATA_IN);
    return sector;
}

void AtaBase::set_features(int feature) {
    driver_.pass_through(ATA_SET_FEATURES, feature, DEVICE_LBA, 0, {}, 0);
}

unsigned AtaBase::erase_timeout_s(std::uint16_t w89) {
    // Bit 15 set: bits 14:0 hold the time; clear: bits 7:0. In units of 2 minutes; 0 means the
    // drive gives none, the field's largest value "more than" what it can say.
    const bool extended = w89 & 0x8000;
    const unsigned units = extended ? (w89 & 0x7FFFu) : (w89 & 0xFFu);
    const unsigned largest = extended ? 0x7FFFu : 0xFFu;
    if (units == 0 || units == largest) return ERASE_TIMEOUT_UNREPORTED_S;
    const unsigned estimate_s = units * 120;
    // Half as long again, and at least two minutes more, for a drive slower than its estimate.
    return std::min(ERASE_TIMEOUT_UNREPORTED_S, estimate_s + std::max(estimate_s / 2, 120u));
}

int AtaBase::security_set_password() {
    PasswordSector<ATA_SECURITY_SET_PASSWORD_DATA> sector;
    sector.record.identifier = 0;  // the user password
    copy_password(sector.record.new_password);
    driver_.pass_through(ATA_SECURITY_SET_PASSWORD, 0, 0, 0, sector.bytes(), ATA_FLAGS_DATA_OUT);
    const ATA_IDENTIFY_DATA id = identify_data();
    identify_record(id);  // the identify must read as it does anywhere else
    erase_time_word_ = id.words_89_99[0];
    return id.security_status & 3;
}

void AtaBase::security_erase_prapare() {
    driver_.pass_through(ATA_SECURE_ERASE_PREPARE, 0, 0, 0, {}, 0);
}

void AtaBase::password_command(int cmd, int erase_mode, unsigned timeout_s) {
    PasswordSector<ATA_SECURE_ERASE_DATA> sector;
    sector.record.identifier = 0;  // compare the user password
    sector.record.erase_mode = erase_mode & 1;
    copy_password(sector.record.password);
    driver_.pass_through(cmd, 0, 0, 0, sector.bytes(), ATA_FLAGS_DATA_OUT, nullptr, timeout_s);
}

void AtaBase::security_erase_uint() {
    // Normal erase; the drive may need many minutes, which it states in IDENTIFY word 89.
    password_command(ATA_SECURE_ERASE_UNIT, 0, erase_timeout_s(erase_time_word_));
}

// SECURITY DISABLE PASSWORD takes the same sector as SECURITY ERASE UNIT: the control word
// (identifier in bit 0) and the password.
void AtaBase::security_disable_password() {
    password_command(ATA_SECURITY_DISABLE_PASSWORD, 0, ATA_TIMEOUT_S);
}

int AtaBase::secure_erase() {
    // From SET PASSWORD on, the drive may hold the password even when a command failed, so
    // every failure clears it before it propagates. A drive that never took the password
    // refuses DISABLE PASSWORD without counting it as a wrong attempt.
    try {
        if (security_set_password() != 3) return -1;
        security_erase_prapare();
        security_erase_uint();
    } catch (...) {
        try {
            security_disable_password();
        } catch (...) {
            // the first failure is the one the caller needs to see
        }
        throw;
    }
    return 0;
}

void AtaBase::download_microcode(CBuf image, const ChunkSent& sent) {
    if (image.empty()) throw report_tool_error("the firmware image is empty");
    if (image.size() > MAX_IMAGE_BYTES)
        throw report_tool_error("firmware image of " + std::to_string(image.size()) +
                                " bytes is larger than a firmware download can address (" +
                                std::to_string(MAX_IMAGE_BYTES) + " bytes)");
    const std::size_t padded = aligned(image.size());
    for (std::size_t pos = 0; pos < padded; pos += DOWNLOAD_CHUNK) {
        const std::size_t size = std::min(DOWNLOAD_CHUNK, padded - pos);
        Bytes chunk(size, 0);
        std::memcpy(chunk.data(), image.data() + pos, std::min(size, image.size() - pos));
        const std::uint64_t blocks = size / SECTOR;
        const std::uint64_t offset = pos / SECTOR;
        driver_.pass_through(ATA_DOWNLOAD_MICROCODE, DOWNLOAD_WITH_OFFSETS, DEVICE_LBA,
                             offset << 8 | blocks >> 8, chunk, ATA_FLAGS_DATA_OUT);
        if (sent) sent(std::min(pos + size, image.size()));
    }
}

namespace {
constexpr int VENDOR_FLAGS = ATA_FLAGS_USE_DMA | ATA_FLAGS_48BIT_COMMAND;
}  // namespace

void AtaBase::read_vendor(int cmd, int subcmd, std::uint64_t lba, Buf data) {
    driver_.pass_through(ATA_VENDOR_COMMAND, vendor_feature(cmd, subcmd), DEVICE_LBA, lba, data,
                         ATA_FLAGS_DATA_IN | VENDOR_FLAGS);
}

void AtaBase::write_vendor(int cmd, int subcmd, std::uint64_t lba, Buf data) {
    driver_.pass_through(ATA_VENDOR_COMMAND, vendor_feature(cmd, subcmd), DEVICE_LBA, lba, data,
                         ATA_FLAGS_DATA_OUT | VENDOR_FLAGS);
}

void AtaBase::ctrl_vendor(int cmd, int subcmd, std::uint64_t lba, ATA_TASKFILE* taskfile) {
    driver_.pass_through(ATA_VENDOR_COMMAND, vendor_feature(cmd, subcmd), DEVICE_LBA, lba, {},
                         VENDOR_FLAGS, taskfile);
}

}  // namespace ssd
