/*
 * Runs the user-firmware vendor session on top of a DiskBase. The constructor unlocks the vendor
 * command set and reads the identity fields through the shared open and close helpers, and the
 * destructor sends the lock. _need_release decides whether that lock is still due. Unlocking reads
 * a challenge page, encrypts it with XTS-AES and writes the answer back, while locking writes a
 * zeroed page. Each reader sends one vendor read into a page or a fixed struct and turns it into
 * text or a Record.
 */
#include "disk/projects/ov_user.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/settings.hpp"
#include "core/text.hpp"
#include "disk/calls/disk_cmd.hpp"
#include "disk/projects/ov_build_text.hpp"
#include "disk_utils/aes.hpp"

namespace ssd {

using namespace disk_cmd;

namespace {

// Every vendor page here is 4096 bytes. The unlock answer fills only the first page of its
// 16384-byte buffer, and the rest stays zero.
constexpr std::size_t PAGE = 4096;
constexpr std::size_t UNLOCK_RESPONSE_BYTES = 16384;
constexpr std::uint64_t UNLOCK_RESPONSE_LBA = 3;
constexpr std::uint64_t LOCK_LBA = 0;
constexpr int DEVICE_INFO_SUBCMD = 3;

// It is built with an explicit length so that the NUL is part of the set; a plain literal would
// stop at it.
const std::string blanks_and_nuls(" \t\0", 3);

// Returns empty text when the key is absent or holds a non-text value, so callers test for
// emptiness instead of catching.
std::string identify_text(const Record& id, const char* key) {
    const Value* v = id.find(std::string(key));
    return v && v->is_text() ? v->as_text() : std::string();
}

std::string version_type(std::uint8_t t) {
    return t == 1 ? "debug" : t == 2 ? "release" : "unknown";
}

// Lengths must match too: std::equal given both ranges returns false for "ab" against "abc".
bool equals_ignoring_case(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Unlike the other device info fields, this one is decoded strictly: bytes that are not UTF-8
// become a report_tool_error rather than replacement characters.
std::string reader_mcu_version(const NVME_DEVICE_INFO& info) {
    const CBuf field(info.CFX_Reader_MCU_version, sizeof(info.CFX_Reader_MCU_version));
    std::string text;
    try {
        text = strip_chars(utf8_strict(field), blanks_and_nuls);
    } catch (const decode_error& e) {
        throw report_tool_error(std::string("the drive's reader MCU version is not UTF-8 text: ") +
                                e.what());
    }
    // Empty text, or text equal to OVQ10000 in any case, is reported as N/A.
    return text.empty() || equals_ignoring_case(text, "OVQ10000") ? "N/A" : text;
}

}  // namespace

// base_ is moved in before the session opens, because all three callbacks reach the drive through
// it.
OvUser::OvUser(std::unique_ptr<DiskBase> base) : base_(std::move(base)) {
    open_vendor_session(
        _need_release, [this] { unlock_vendor(); }, [this] { read_identity(); },
        [this] { lock_vendor(); });
}

void OvUser::read_identity() {
    const Record id = base_->read_identify();
    serial_number = identify_text(id, "serial number");
    // A blank or non-text serial number ends the opening, and model name and product version are
    // read only after this check.
    if (serial_number.empty()) throw report_tool_error("invalid device");
    model_name = id.at(std::string("model name")).as_text();
    product_version = id.at(std::string("product version")).as_text();
    // This sends another vendor command, so it can only run once the unlock has succeeded.
    firmware_version = read_firmware_version();
}

OvUser::~OvUser() {
    close_vendor_session(_need_release, [this] { lock_vendor(); });
}

void OvUser::unlock_vendor() {
    Bytes challenge(PAGE);
    // The challenge is one page, read by vendor command at LBA 0.
    read_vendor(NVME_VU_PLAIN_TEXT_VERFIY, 0, 0, challenge);

    const KeySettings& settings = key_settings();
    const Secret key = settings.get(KeySettings::nvme_xts_key);
    const Secret tweak = settings.get(KeySettings::nvme_xts_tweak);
    Bytes response(UNLOCK_RESPONSE_BYTES);
    // The 4096-byte ciphertext goes into the front of the response, so the remaining 12288 bytes
    // are sent as zeros.
    XTSAES(key.bytes(), tweak.bytes()).encrypt(challenge, Buf(response).first(PAGE));
    // The answer is written at LBA 3, while the lock uses the same command at LBA 0.
    write_vendor(NVME_VU_CIPHER_TEXT_VERIFY, 0, UNLOCK_RESPONSE_LBA, response);
}

void OvUser::lock_vendor() {
    Bytes zeros(PAGE);
    write_vendor(NVME_VU_CIPHER_TEXT_VERIFY, 0, LOCK_LBA, zeros);
}

std::string OvUser::read_firmware_version() {
    // The version text may fill its 8-byte field; it then runs on into the following fields
    // up to the first zero byte of the page, and is reported that way.
    Bytes page(PAGE);
    read_vendor(NVME_VU_GET_DEVICE_INFO, DEVICE_INFO_SUBCMD, 0, page);
    // until_nul cuts at the first zero byte before lossy decoding, and then spaces, tabs and NULs
    // are stripped.
    return strip_chars(utf8_lossy(until_nul(page)), blanks_and_nuls);
}

Record OvUser::read_device_info() {
    NVME_DEVICE_INFO info;
    // Same command and subcommand as read_firmware_version, read here into the fixed
    // NVME_DEVICE_INFO layout instead of a raw page.
    read_vendor(NVME_VU_GET_DEVICE_INFO, DEVICE_INFO_SUBCMD, 0, as_buf(info));

    Record r;
    r.set("fw version",
          strip_chars(utf8_lossy(CBuf(info.FwVersion, sizeof(info.FwVersion))), blanks_and_nuls));
    // The MCU version is kept as raw bytes, not text.
    r.set("mcu version", ByteString{Bytes(std::begin(info.MCUVersion), std::end(info.MCUVersion))});
    // A major of 16 or more reads as N/A. Otherwise, for example, major 1, minor 2 and build 34
    // give "1.02.0034".
    r.set("bootloader", info.bootloader_major >= 16
                            ? std::string("N/A")
                            : fmt::format("{:01d}.{:02d}.{:04d}", info.bootloader_major,
                                          info.bootloader_minor, info.bootloader_build));
    r.set("CFX Reader MCU version", reader_mcu_version(info));
    r.set("link speed", Integer(unsigned{info.LinkSpeed}));
    r.set("link width", Integer(unsigned{info.LinkWidth}));
    r.set("support", Integer(unsigned{info.SupportOrNot}));
    r.set("fw version type", version_type(info.FwVersionType));
    r.set("loader version type", version_type(info.LoaderVersionType));
    return r;
}

USER_DEVICE_INFO OvUser::read_device_configuration_info() {
    USER_DEVICE_INFO info;
    read_vendor(NVME_VU_GET_DEVICE_CONFIGURATION_INFO, 0, 0, as_buf(info));
    return info;
}

NVME_FTL_CONFIGURATION_INFO OvUser::get_ftl_configuration_info() {
    NVME_FTL_CONFIGURATION_INFO info;
    read_vendor(NVME_VU_GET_FTL_CONFIGURATION_INFO, 0, 0, as_buf(info));
    return info;
}

Record OvUser::read_build_info() {
    Bytes page(PAGE);
    read_vendor(NVME_VU_BUILD_INFO, 0, 0, page);
    return build_info_record(page);
}

Record OvUser::get_t2_device_info() {
    Bytes page(PAGE);
    // Same page and command as read_build_info, but interpreted by a different record builder.
    read_vendor(NVME_VU_BUILD_INFO, 0, 0, page);
    return t2_device_info_record(page);
}

void OvUser::download_microcode(CBuf image, const ChunkSent& sent) {
    // The drive restarts into the new firmware, which starts locked: no lock follows.
    _need_release = false;
    // The flag is cleared before the download, so even a failed download leaves no lock for the
    // destructor.
    base_->download_microcode(image, sent);
}

}  // namespace ssd
