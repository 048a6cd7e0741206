/*
 * Implements the NVMe personalities for drives that are not running user firmware. OvVirgin reads
 * the identify record and matches its model name against an ordered prefix table. When no prefix
 * matches, it probes with the user session's lock command: completion means "user", a refusal with
 * code -2 means "Unknown", and any other error propagates. OvService forwards vendor reads, writes
 * and controls to the DiskBase facade. Its burn sends "opal" images as 16384-byte vendor writes
 * and any other type through download_microcode with progress. OvBoot, OvDiag and OvLoader list
 * their operations and map each one to vendor sub-commands.
 */
#include "disk/projects/ov_misc.hpp"

#include "disk/calls/disk_cmd.hpp"
#include "disk/projects/service_settings.hpp"
#include "disk/projects/vendor_maint.hpp"
#include "disk/projects/vendor_readers.hpp"

namespace ssd {

namespace {

struct OvPrefix {
    const char* prefix;
    const char* mode;
};
// Tested in order, first match wins: the loader names come before the boot names that they
// begin with.
constexpr OvPrefix NVME_MODE_PREFIXES[] = {
    {"N1_BootLoader", "loader"}, {"T1_Loader", "loader"}, {"ORVANTIS_LOADER", "loader"},
    {"N1_Boot", "boot"},         {"T1_Boot", "boot"},     {"ORVANTIS_BOOT", "boot"},
    {"Marvell NVMe", "virgin"},  {"SS132x", "virgin"},    {"N1_Diag", "diag"},
};

// Size of the zero-filled buffer that the lock command writes.
constexpr std::size_t OV_LOCK_BYTES = 4096;

}  // namespace

// Prefixes are tested in table order: "N1_BootLoader" matches "loader" before "N1_Boot" is tried.
// Only when nothing matches is the lock probe sent.
std::string OvVirgin::disk_type() {
    const Record id = read_identify();
    const std::string& model = id.at(std::string("model name")).as_text();
    for (const OvPrefix& p : NVME_MODE_PREFIXES)
        if (model.starts_with(p.prefix)) return p.mode;
    return _is_user_disk() ? "user" : "Unknown";
}

void OvVirgin::_lock_vendor() {
    Bytes zeros(OV_LOCK_BYTES);
    // The lock command is a 4096-byte write of zeros to NVME_VU_CIPHER_TEXT_VERIFY.
    base_->write_vendor(disk_cmd::NVME_VU_CIPHER_TEXT_VERIFY, 0, 0, zeros);
}

bool OvVirgin::_is_user_disk() {
    try {
        _lock_vendor();
        return true;
    } catch (const report_device_error& e) {
        // Only code -2 means "not user firmware"; every other device error is rethrown.
        if (e.code == -2) return false;
        throw;
    }
}

}  // namespace ssd

// The service personalities.

namespace ssd {

using namespace disk_cmd;

namespace {

constexpr std::size_t OPAL_CHUNK = 16384;
// Reply and page size for the boot and loader images, compared with 4096 for user firmware.
constexpr std::size_t SERVICE_PAGE = 512;
// Sub-command of the device-information read that returns the pin words.
constexpr int OV_PIN_WORDS_SUBCMD = 11;
// The OPAL chunk's LBA counts 512-byte units in the 48-bit parameter.
constexpr std::uint64_t OPAL_MAX_UNITS = std::uint64_t{1} << 48;

std::string model_of(const Record& id) {
    return id.at(std::string("model name")).as_text();
}

}  // namespace

void OvService::reboot() {
    // Same choice as OvUser::reboot, but no lock flag is cleared here.
    if (base_->driver.traits().tunnelled)
        base_->reset();
    else
        ctrl_vendor(NVME_VU_REBOOT, 0, 0);
}

void OvService::burn(CBuf image, const std::string& type, const BurnProgress& progress) {
    // OPAL images skip the emptiness check; any other type with an empty image fails before
    // anything is sent.
    if (type == "opal") return burn_opal_chunks(image, progress);
    if (image.empty()) throw report_tool_error("the firmware image is empty");
    base_->download_microcode(image, [&](std::size_t sent) {
        // Progress reports bytes sent so far against the full image size.
        if (progress) progress(sent, image.size());
    });
}

void OvService::burn_opal_chunks(CBuf image, const BurnProgress& progress) {
    // The aligned size is rounded up to whole 16384-byte chunks; an aligned size of 20480 pads to
    // 32768.
    const std::size_t padded = (aligned(image.size()) + OPAL_CHUNK - 1) / OPAL_CHUNK * OPAL_CHUNK;
    send_image_chunks(image, padded, OPAL_CHUNK, OPAL_MAX_UNITS, "OPAL", progress,
                      [this](std::size_t pos, Buf chunk, bool) {
                          // The LBA is the chunk's byte offset in 512-byte units: the chunk at
                          // 16384 is sent with LBA 32.
                          write_vendor(NVME_VU_BURN_OPAL, 0, pos / 512, chunk);
                      });
}

std::uint32_t OvService::pin_word(std::size_t index) {
    Bytes reply(SERVICE_PAGE);
    read_vendor(NVME_VU_GET_DEVICE_INFO, OV_PIN_WORDS_SUBCMD, 0, reply);
    // Index 0 serves check_virgin_pin and index 1 serves check_vendor_pin.
    return pin_word_of(reply, index);
}

std::vector<std::string> OvBoot::operations() const {
    return {"write_identify",   "burn_firmware", "burn_opal",       "delete_file",
            "low_level_format", "reboot",        "check_virgin_pin"};
}

void OvBoot::write_identify(const std::string& target, const std::string& text) {
    Bytes page = nvme_identity_page(target, text, SERVICE_PAGE);
    write_vendor(NVME_VU_SET_DEVICE_INFO, identity_target(target).subcmd, 0, page);
}

void OvBoot::burn_firmware(CBuf image, const std::string& type, const BurnProgress& progress) {
    burn(image, type, progress);
}

void OvBoot::burn_opal(CBuf image, const BurnProgress& progress) {
    burn_opal_chunks(image, progress);
}

void OvBoot::delete_file(const std::string& name) {
    // "*" deletes sub-commands 7 and 13 and "firmwares" deletes 0 and 1; any other name sends
    // nothing.
    std::vector<int> subcmds;
    if (name == "*")
        subcmds = {7, 13};
    else if (name == "firmwares")
        subcmds = {0, 1};
    for (const int s : subcmds)
        ctrl_vendor(NVME_VU_DELETE_FILE, s, 0);
}

void OvBoot::low_level_format(bool keep) {
    std::string model;
    try {
        // If the identify read fails, model stays empty, so the reboot below still happens.
        model = model_of(read_identify());
    } catch (const std::exception&) {
        // an image that cannot say its name formats as any other boot image
    }
    ctrl_vendor(NVME_VU_LOW_LEVEL_FORMAT, keep ? 1 : 0, 0);
    // Only a model starting with "ORVANTIS_BOOT" stays up after the format.
    if (!model.starts_with("ORVANTIS_BOOT")) reboot();
}

std::vector<std::string> OvDiag::operations() const {
    return {"run_diag", "check_diag", "reboot"};
}

void OvDiag::run_diag(const Record& setting) {
    Bytes request = diag_request(setting);
    // Sub-command 1 of NVME_VU_TEST_DETAILS starts a test, and check_diag reads its result with
    // sub-command 2.
    write_vendor(NVME_VU_TEST_DETAILS, 1, 0, request);
}

DIAG_INFO OvDiag::check_diag() {
    Bytes reply(sizeof(DIAG_INFO));
    read_vendor(NVME_VU_TEST_DETAILS, 2, 0, reply);
    return read_record<DIAG_INFO>(reply);
}

OvLoader::OvLoader(std::unique_ptr<DiskBase> base) : OvService(std::move(base)) {
    const Record id = read_identify();
    // The model check runs before any field is stored, so a non-loader drive leaves no partly
    // filled object.
    if (!model_of(id).starts_with("N1_BootLoader")) throw report_tool_error("not boot disk");
    serial_number = id.at(std::string("serial number")).as_text();
    model_name = model_of(id);
    product_version = id.at(std::string("product version")).as_text();
}

std::vector<std::string> OvLoader::operations() const {
    return {"get_port_name",    "low_level_format", "read_panic_log",
            "check_vendor_pin", "burn_firmware",    "reboot"};
}

void OvLoader::low_level_format(bool keep) {
    // Unlike OvBoot, the loader always reboots after the format.
    ctrl_vendor(NVME_VU_LOW_LEVEL_FORMAT, keep ? 1 : 0, 0);
    reboot();
}

std::optional<std::string> OvLoader::read_panic_log() {
    // The same reader as OvUser's, but with 512-byte pages.
    return read_panic_log_with(
        SERVICE_PAGE, [this](std::size_t n) { return aligned(n); },
        [this](int sub, std::uint64_t lba, Buf b) {
            read_vendor(NVME_VU_PANIC_INFO, sub, lba, b);
        });
}

void OvLoader::burn_firmware(CBuf image, const std::string& type, const BurnProgress& progress) {
    burn(image, type, progress);
}

}  // namespace ssd
