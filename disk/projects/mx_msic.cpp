/*
 * MxVirgin works out which mode a drive is in, and the MxService subclasses drive the drive's
 * non-user images through the vendor commands of the DiskBase they own. The virgin probe (SET
 * FEATURES 03h) runs first, and a refusal with device code -2 ends classification as "virgin".
 * Otherwise the identify model name is matched against a prefix table. Only when no prefix matches
 * is the user lock command tried as a second probe. MxBoot burns images in fixed chunks, MxDiag
 * and MxTest write a request and read back a fixed-size status record, and MxLoader checks the
 * model name in its constructor before it copies the identity fields.
 */
#include "disk/projects/mx_msic.hpp"

#include "disk/calls/disk_cmd.hpp"
#include "disk/projects/service_settings.hpp"
#include "disk/projects/vendor_maint.hpp"
#include "disk/projects/vendor_readers.hpp"

namespace ssd {

namespace {

// Pairs a model-name prefix with the mode text that classify_by_identity returns; the table is
// scanned in order and the first match wins.
struct Prefix {
    const char* prefix;
    const char* mode;
};
constexpr Prefix SATA_MODE_PREFIXES[] = {
    {"ORVANTIS Loader", "loader"},
    {"ORVANTIS Boot", "boot"},
    {"ORVANTIS MST", "mst"},
    {"ORVANTIS DIAG", "diag"},
};

constexpr std::size_t LOCK_BYTES = 512;
// SET FEATURES 03h: set the transfer mode; virgin firmware refuses it.
constexpr int VIRGIN_PROBE_FEATURE = 3;
// Codes carried by report_device_error: -2 is a refusal by the drive itself, and -1 a refusal that
// never reached the drive.
constexpr int DRIVE_REFUSED = -2;
constexpr int NOT_FROM_DRIVE = -1;

}  // namespace

// When the probe reports virgin, no identify is read at all.
std::string MxVirgin::disk_type() {
    if (_is_virgin_disk()) return "virgin";
    return classify_by_identity();
}

// A model that matches a prefix returns that prefix's mode without sending anything further; only
// an unmatched model costs the lock-command probe.
std::string MxVirgin::classify_by_identity() {
    const Record id = read_identify();
    const std::string& model = id.at(std::string("model name")).as_text();
    for (const Prefix& p : SATA_MODE_PREFIXES)
        if (model.starts_with(p.prefix)) return p.mode;
    return _is_user_disk() ? "user" : "Unknown";
}

// The same 512 zero bytes at LBA 0 that MxUser::lock_vendor sends.
void MxVirgin::_lock_vendor() {
    Bytes zeros(LOCK_BYTES);
    base_->write_vendor(disk_cmd::ATA_VU_CIPHER_TEXT_VERIFY, 0, 0, zeros);
}

// The lock command serves as the probe: completing it classifies the drive as running user
// firmware.
bool MxVirgin::_is_user_disk() {
    try {
        _lock_vendor();
        return true;
    } catch (const report_device_error& e) {
        // Only code -2 counts as an answer, so a transport failure is rethrown rather than misread
        // as "Unknown".
        if (e.code == DRIVE_REFUSED) return false;
        throw;
    }
}

bool MxVirgin::_is_virgin_disk() {
    try {
        base_->set_features(VIRGIN_PROBE_FEATURE);
        return false;
    } catch (const report_device_error& e) {
        if (e.code == DRIVE_REFUSED) return true;
        // Turned into its own error so that a caller can fall back to classify_by_identity, which
        // skips this probe.
        if (e.code == NOT_FROM_DRIVE)
            throw virgin_probe_unreachable(
                "the virgin probe (SET FEATURES 03h) did not reach the drive on " +
                base_->driver.bus_type +
                ": the host's ATA translation refused it (Linux libata keeps this command "
                "to itself), so whether the drive is virgin cannot be told here; use a "
                "Windows host or a direct ATA connection");
        throw;
    }
}

}  // namespace ssd

// The service personalities.

namespace ssd {

using namespace disk_cmd;

namespace {

constexpr std::size_t MSIC_SECTOR = 512;
// One burn write: 65536 bytes, which is 128 units of 512 bytes.
constexpr std::size_t BURN_CHUNK = 65536;
constexpr int PIN_WORDS_SUBCMD = 11;
// The burn's LBA holds the 512-byte offset in bits 0 to 25 and the last-chunk mark in bit 26.
constexpr std::uint64_t BURN_MAX_UNITS = std::uint64_t{1} << 26;
constexpr std::uint64_t LAST_CHUNK = std::uint64_t{1} << 26;

// Any other type string, including "user" or an unknown one, maps to sub-command 5.
int burn_subcmd(const std::string& type) {
    if (type == "loader") return 1;
    if (type == "userb") return 7;
    if (type == "opal") return 4;
    return 5;
}

}  // namespace

void MxService::reboot() {
    ctrl_vendor(ATA_VU_REBOOT, 0, 0);
}

void MxService::delete_files(const std::string& name, bool firmware_tail) {
    sata_delete_files(name, firmware_tail,
                      [this](int subcmd) { ctrl_vendor(ATA_VU_DELETE_FILE, subcmd, 0); });
}

void MxService::format(bool keep) {
    ctrl_vendor(ATA_VU_LOW_LEVEL_FORMAT, keep ? 1 : 0, 0);
}

// Reads the 512-byte pin sector (sub-command 11) and picks one word from it; MxBoot asks for index
// 0 and MxLoader for index 1.
std::uint32_t MxService::pin_word(std::size_t index) {
    Bytes reply(MSIC_SECTOR);
    read_vendor(ATA_VU_INTERNEL_VERSION, PIN_WORDS_SUBCMD, 0, reply);
    return pin_word_of(reply, index);
}

std::vector<std::string> MxBoot::operations() const {
    return {"write_identify",   "burn_firmware", "delete_file",
            "low_level_format", "reboot",        "check_virgin_pin"};
}

void MxBoot::write_identify(const std::string& target, const std::string& text) {
    Bytes sector = ata_identity_sector(target, text);
    write_vendor(ATA_VU_SET_DEVICE_INFO, identity_target(target).subcmd, 0, sector);
}

// Example: a chunk at byte 131072 goes to LBA 256, and if it is the last chunk the LBA becomes 256
// | 1<<26 = 67109120; the type also sets the progress label, either "OPAL" or "firmware".
void MxBoot::burn_firmware(CBuf image, const std::string& type, const BurnProgress& progress) {
    const int subcmd = burn_subcmd(type);
    send_image_chunks(image, aligned(image.size()), BURN_CHUNK, BURN_MAX_UNITS,
                      type == "opal" ? "OPAL" : "firmware", progress,
                      [&](std::size_t pos, Buf chunk, bool last) {
                          write_vendor(ATA_VU_BURN_FIRMWARE, subcmd,
                                       pos / MSIC_SECTOR | (last ? LAST_CHUNK : 0), chunk);
                      });
}

std::vector<std::string> MxDiag::operations() const {
    return {"run_diag", "check_diag", "reboot"};
}

// The request goes out with sub-command 1, and check_diag reads the result of the same command
// with sub-command 2.
void MxDiag::run_diag(const Record& setting) {
    Bytes request = diag_request(setting);
    write_vendor(ATA_VU_TEST_DETAILS, 1, 0, request);
}

DIAG_INFO MxDiag::check_diag() {
    Bytes reply(sizeof(DIAG_INFO));
    read_vendor(ATA_VU_TEST_DETAILS, 2, 0, reply);
    return read_record<DIAG_INFO>(reply);
}

std::vector<std::string> MxTest::operations() const {
    return {"set_mst", "check_mst", "reboot", "delete_file"};
}

// The configuration is always written first; the run control (sub-command 3) follows only when
// mst_run(setting) is true.
void MxTest::set_mst(const Record& setting) {
    MST_CFG cfg = mst_config(setting);
    write_vendor(ATA_VU_TEST_CONFIG, 0, 0, as_buf(cfg));
    if (mst_run(setting)) ctrl_vendor(ATA_VU_TEST_CONTROL, 3, 0);
}

MST_INFO MxTest::check_mst() {
    Bytes reply(sizeof(MST_INFO));
    read_vendor(ATA_VU_TEST_DETAILS, 0, 0, reply);
    return read_record<MST_INFO>(reply);
}

// The firmware tail is not deleted here, and TEST_CONTROL 4 is sent even when the name matches no
// deletion entry.
void MxTest::delete_file(const std::string& name) {
    delete_files(name, false);
    ctrl_vendor(ATA_VU_TEST_CONTROL, 4, 0);
}

// The model check runs before any vendor command is sent; the three identity fields are set only
// for a loader drive.
MxLoader::MxLoader(std::unique_ptr<DiskBase> base) : MxService(std::move(base)) {
    const Record id = read_identify();
    const std::string& model = id.at(std::string("model name")).as_text();
    if (!model.starts_with("ORVANTIS Loader")) throw report_tool_error("not boot disk");
    serial_number = id.at(std::string("serial number")).as_text();
    model_name = model;
    product_version = id.at(std::string("product version")).as_text();
}

std::vector<std::string> MxLoader::operations() const {
    return {"get_port_name", "low_level_format", "read_panic_log", "check_vendor_pin"};
}

// The reader takes the sector size, the alignment rule and a PANIC_INFO read callback, and issues
// its reads through them.
std::optional<std::string> MxLoader::read_panic_log() {
    return read_panic_log_with(
        MSIC_SECTOR, [this](std::size_t n) { return aligned(n); },
        [this](int sub, std::uint64_t lba, Buf b) { read_vendor(ATA_VU_PANIC_INFO, sub, lba, b); });
}

}  // namespace ssd
