// The maintenance commands of OvUser: identity and identifier writes, format, bad-block
// marking, P/E-table saving, reboot, file deletion and the drive's switches.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/calls/disk_cmd.hpp"
#include "disk/platform/platform.hpp"
#include "disk/projects/ov_user.hpp"
#include "disk/projects/vendor_maint.hpp"

namespace ssd {

using namespace disk_cmd;

namespace {

// Every device-information write sends a zero-filled page of this size; a payload larger than this
// is rejected by page_with.
constexpr std::size_t MAINT_PAGE = 4096;
// LBA value of NVME_VU_SET_TCG_STATUS that disable_tcg sends.
constexpr std::uint64_t TCG_DISABLE = 2;
// LBA value of the same command that enable_ieee1667 sends.
constexpr std::uint64_t IEEE1667_ENABLE = 1;

// The two-byte identifier targets and their sub-commands; write_device_info parses these with
// hex_word and sends them in little-endian order.
constexpr struct {
    const char* name;
    int subcmd;
} WORD_TARGETS[] = {{"vid", 3}, {"ssvid", 5}, {"did", 4}, {"ssdid", 6}};
// The WWN write uses sub-command 11 and is followed by the OUI write under sub-command 10.
constexpr int WWN_SUBCMD = 11;
constexpr int OUI_SUBCMD = 10;
constexpr int NGUID_SUBCMD = 12;
// The OUI is taken from the first three WWN bytes.
constexpr std::size_t OUI_BYTES = 3;

// A parse failure inside write_device_info; it becomes "The feature is not supported".
struct not_hexadecimal {};

// Any other character, including white space or a leftover 'x', throws not_hexadecimal, which
// write_device_info reports as "The feature is not supported".
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw not_hexadecimal{};
}

// A hexadecimal number with optional surrounding white space and 0x prefix; its low 16 bits.
std::uint16_t hex_word(std::string_view text) {
    // Text that is empty or only white space fails here.
    constexpr std::string_view space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) throw not_hexadecimal{};
    // Trims white space from both ends; for example, "  0x1A2B\n" becomes "0x1A2B".
    text = text.substr(first, text.find_last_not_of(space) - first + 1);
    // The prefix is removed only when digits follow it, so "0x" by itself keeps its 'x' and fails
    // in hex_digit.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.empty()) throw not_hexadecimal{};
    std::uint16_t v = 0;
    // Shifting in 16 bits keeps only the last four digits: "12345" yields 0x2345.
    for (char c : text)
        v = static_cast<std::uint16_t>((v << 4) | hex_digit(c));
    return v;
}

// Digit pairs in text order, one byte each; an odd last digit is a byte by itself.
Bytes hex_pairs(std::string_view text) {
    Bytes out;
    // There is no trimming and no 0x prefix handling: "123" gives {0x12, 0x03}, and empty text
    // gives no bytes.
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int v = hex_digit(text[i]);
        if (i + 1 < text.size()) v = v * 16 + hex_digit(text[i + 1]);
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// The payload is copied into the start of a zero-filled 4096-byte page; a longer payload throws
// not_hexadecimal.
Bytes page_with(CBuf payload) {
    if (payload.size() > MAINT_PAGE) throw not_hexadecimal{};
    Bytes page(MAINT_PAGE);
    std::copy(payload.begin(), payload.end(), page.begin());
    return page;
}

}  // namespace

// nvme_identity_page builds the 4096-byte page, and identity_target supplies the sub-command for
// the named target.
void OvUser::write_identify(const std::string& target, const std::string& text) {
    Bytes page = nvme_identity_page(target, text, MAINT_PAGE);
    write_vendor(NVME_VU_SET_DEVICE_INFO, identity_target(target).subcmd, 0, page);
}

void OvUser::write_device_info(const std::string& target, const std::string& text) {
    std::optional<int> word_subcmd;
    for (const auto& c : WORD_TARGETS)
        if (target == c.name) word_subcmd = c.subcmd;
    // An unknown target fails with "invaild parameter" before the try block, so that message is
    // not replaced.
    if (!word_subcmd && target != "wwn" && target != "nguid")
        throw report_tool_error("invaild parameter");

    try {
        if (word_subcmd) {
            const std::uint16_t v = hex_word(text);
            // The low byte goes first: 0x1A2B is sent as {0x2B, 0x1A}.
            const std::uint8_t le[2] = {static_cast<std::uint8_t>(v),
                                        static_cast<std::uint8_t>(v >> 8)};
            Bytes page = page_with(le);
            write_vendor(NVME_VU_SET_DEVICE_INFO, *word_subcmd, 0, page);
        } else if (target == "wwn") {
            const Bytes wwn = hex_pairs(text);
            Bytes page = page_with(wwn);
            // The WWN is written before its length is checked. A WWN shorter than three bytes is
            // therefore still sent, and then the OUI write is skipped and the call fails.
            write_vendor(NVME_VU_SET_DEVICE_INFO, WWN_SUBCMD, 0, page);
            if (wwn.size() < OUI_BYTES) throw not_hexadecimal{};
            // The first three WWN bytes, reversed: a WWN starting 00 11 22 gives the OUI page 22
            // 11 00.
            const std::uint8_t oui[OUI_BYTES] = {wwn[2], wwn[1], wwn[0]};
            Bytes oui_page = page_with(oui);
            write_vendor(NVME_VU_SET_DEVICE_INFO, OUI_SUBCMD, 0, oui_page);
        } else {
            Bytes page = page_with(hex_pairs(text));
            write_vendor(NVME_VU_SET_DEVICE_INFO, NGUID_SUBCMD, 0, page);
        }
    } catch (const not_hexadecimal&) {
        // Parse errors and device errors both surface as this same tool error.
        throw report_tool_error("The feature is not supported");
    } catch (const report_error&) {
        throw report_tool_error("The feature is not supported");
    }
}

void OvUser::low_level_format(bool keep) {
    // keep selects sub-command 1; otherwise sub-command 0 is sent.
    ctrl_vendor(NVME_VU_LOW_LEVEL_FORMAT, keep ? 1 : 0, 0);
}

void OvUser::check_bad_block(std::uint64_t die, std::uint64_t plane, std::uint64_t block) const {
    check_bad_block_address(die, plane, block);
}

void OvUser::mark_bad_block(std::uint64_t die, std::uint64_t plane, std::uint64_t block,
                            bool flush) {
    // The address is validated first, so nothing reaches the drive for an invalid die, plane or
    // block.
    check_bad_block(die, plane, block);
    ctrl_vendor(NVME_VU_MARK_BAD_BLOCK, 0, bad_block_lba(die, plane, block, flush));
}

void OvUser::save_pec_table() {
    ctrl_vendor(NVME_VU_SAVE_PEC_TABLE, 0, 0);
}

void OvUser::reboot() {
    // The drive restarts locked: no lock follows.
    _need_release = false;
    // Over a tunnelled driver the bridge is reset instead of sending the vendor reboot.
    if (base_->driver.traits().tunnelled)
        base_->reset();
    else
        ctrl_vendor(NVME_VU_REBOOT, 0, 0);
}

void OvUser::delete_file(const std::string& name) {
    // On "OVT2" firmware each name maps to a set of sub-commands. An unknown name sends nothing
    // and, unlike other firmware, skips the customization delete.
    if (firmware_version.starts_with("OVT2")) {
        std::vector<int> subcmds;
        if (name == "*")
            subcmds = {8, 52, 53};
        else if (name == "firmwares keep bb")
            subcmds = {8, 53};
        else if (name == "firmwares keep pec")
            subcmds = {8, 52};
        else if (name == "firmwares")
            subcmds = {8};
        for (int s : subcmds)
            ctrl_vendor(NVME_VU_DELETE_FILE, s, 0);
        return;
    }
    // "*" deletes sub-commands 8 and 13, and "firmwares" deletes 0 and 1 and then tries 20; any
    // other name deletes no files here.
    if (name == "*") {
        ctrl_vendor(NVME_VU_DELETE_FILE, 8, 0);
        ctrl_vendor(NVME_VU_DELETE_FILE, 13, 0);
    } else if (name == "firmwares") {
        ctrl_vendor(NVME_VU_DELETE_FILE, 0, 0);
        ctrl_vendor(NVME_VU_DELETE_FILE, 1, 0);
        try {
            ctrl_vendor(NVME_VU_DELETE_FILE, 20, 0);
        } catch (const report_error&) {
            // firmware without that file refuses the command
        }
    }
    try {
        // This is reached for every name on non-OVT2 firmware, including names that deleted
        // nothing.
        ctrl_vendor(NVME_VU_DELETE_CUSTOMIZATION_FEATURE, 0, 0);
    } catch (const report_error&) {
        // firmware without customization features refuses the command
    }
}

void OvUser::clean_smart() {
    ctrl_vendor(NVME_VU_CLEAN_SMART, 0, 0);
}

void OvUser::disable_tcg() {
    ctrl_vendor(NVME_VU_SET_TCG_STATUS, 0, TCG_DISABLE);
}

void OvUser::enable_ieee1667() {
    ctrl_vendor(NVME_VU_SET_TCG_STATUS, 0, IEEE1667_ENABLE);
}

void OvUser::set_power_level(int level) {
    // The level is sent unchanged as the sub-command.
    ctrl_vendor(NVME_VU_SET_POWER_LEVEL, level, 0);
}

void OvUser::set_gpio_status(std::uint64_t status) {
    // The status goes into bits 8 and up, with 1 in the low byte: status 3 gives LBA 0x301.
    ctrl_vendor(NVME_VU_SET_GPIO_VALUE, 0, 1 + (status << 8));
}

void OvUser::read_only_setting(int mode) {
    // The mode is sent unchanged as the sub-command.
    ctrl_vendor(NVME_VU_SET_READ_ONLY_MODE, mode, 0);
}

}  // namespace ssd
