#include "lab/firmware/nvme_family_firmware.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "core/lab_firmware_image.hpp"
#include "lab/devices/nvme_status.hpp"
#include "lab/firmware/nvme_family_records.hpp"
#include "lab/firmware/nvme_vendor_codes.hpp"

namespace ssd::lab {

namespace {

namespace code = ov_code;
namespace rec = ov_record;
using nvme_status::invalid_field;

constexpr std::size_t kChallengeSize = 4096;
constexpr std::size_t kResponseSize = 16384;
constexpr std::size_t kPowerLevelSize = 8;
constexpr std::size_t kOpalChunk = 16384;
constexpr std::size_t kSector = 512;

// Copies `record` to the front of `out` and zero-fills the rest: a reply of any length gets
// the record from its start.
void serve(Buf out, CBuf record) {
    const std::size_t n = std::min(out.size(), record.size());
    if (n) std::memcpy(out.data(), record.data(), n);
    if (n < out.size()) std::memset(out.data() + n, 0, out.size() - n);
}

// The record built in a 4096-byte page, then served.
template <typename F>
void serve_page(Buf out, F&& build) {
    Bytes page(rec::kPage, 0);
    build(Buf(page));
    serve(out, page);
}

// Identity text as the drive stores it: the bytes up to the first NUL, at most `width`.
std::string identity_text(CBuf data, std::size_t width) {
    const std::size_t n = std::min(data.size(), width);
    const auto* p = reinterpret_cast<const char*>(data.data());
    return std::string(p, strnlen(p, n));
}

bool known_delete_selector(std::uint8_t sub) {
    for (std::uint8_t s : {0, 1, 7, 8, 13, 20, 52, 53})
        if (sub == s) return true;
    return false;
}

// The files the boot image deletes: its firmware files and the two of a full clean-up.
bool boot_delete_selector(std::uint8_t sub) {
    for (std::uint8_t s : {0, 1, 7, 13})
        if (sub == s) return true;
    return false;
}

}  // namespace

NvmeFamilyFirmware::NvmeFamilyFirmware(NvmeFirmwareSpec spec) : spec_(std::move(spec)) {
    const auto& g = spec_.geometry;
    state_.firmware_version = spec_.firmware_version;
    state_.factory_bad_blocks = spec_.factory_bad_blocks;
    state_.grown_bad_blocks = spec_.grown_bad_blocks;
    if (spec_.generated_factory_bad_blocks) {
        std::vector<BadBlock> taken = state_.factory_bad_blocks;
        taken.insert(taken.end(), state_.grown_bad_blocks.begin(), state_.grown_bad_blocks.end());
        const auto more = rec::generate_bad_blocks(*spec_.generated_factory_bad_blocks, g, taken);
        state_.factory_bad_blocks.insert(state_.factory_bad_blocks.end(), more.begin(), more.end());
    }
    if (spec_.generated_grown_bad_blocks) {
        std::vector<BadBlock> taken = state_.factory_bad_blocks;
        taken.insert(taken.end(), state_.grown_bad_blocks.begin(), state_.grown_bad_blocks.end());
        const auto more = rec::generate_bad_blocks(*spec_.generated_grown_bad_blocks, g, taken);
        state_.grown_bad_blocks.insert(state_.grown_bad_blocks.end(), more.begin(), more.end());
    }
    if (state_.factory_bad_blocks.size() + state_.grown_bad_blocks.size() > rec::kBbtEntries)
        throw std::invalid_argument("more than 4096 bad blocks");

    if (spec_.pec.values.size() > g.block_number)
        throw std::invalid_argument("P/E table of " + std::to_string(spec_.pec.values.size()) +
                                    " counts for " + std::to_string(g.block_number) + " blocks");
    state_.pec = spec_.pec.generated ? rec::generate_pec(*spec_.pec.generated, g.block_number)
                                     : std::vector<std::uint16_t>(g.block_number, 0);
    std::copy(spec_.pec.values.begin(), spec_.pec.values.end(), state_.pec.begin());

    state_.device_id = spec_.device_info.pci_device_id;
    state_.subsystem_device_id = spec_.device_info.pci_subsystem_device_id;
    state_.tcg_support = spec_.device_info.support;
    state_.power_level = spec_.power_level;

    std::vector<EventLogEntry> events = spec_.event_log.entries;
    if (spec_.event_log.generated) {
        const auto more = rec::generate_events(*spec_.event_log.generated,
                                               events.empty() ? 1000 : events.back().time_stamp);
        events.insert(events.end(), more.begin(), more.end());
    }
    event_log_ = rec::event_log(spec_.event_log, events);

    if (spec_.panic) {
        std::vector<Bytes> sections;
        std::uint64_t seed = 1;
        for (const auto& s : spec_.panic->sections)
            sections.push_back(
                s.generated_text ? rec::generate_panic_text(*s.generated_text, seed++) : s.data);
        panic_image_ = rec::panic_image(*spec_.panic, sections, spec_.firmware_version);
    }

    build_text_ =
        spec_.build_info.text.empty()
            ? rec::default_build_text(spec_.build_info.form, spec_.firmware_version, g.config_id)
            : spec_.build_info.text;
    if (spec_.vpd.size() > rec::kPage) throw std::invalid_argument("VPD larger than 4096 bytes");
    // Built once here so that a record that does not fit fails the scenario, not a command.
    Bytes page(rec::kPage);
    rec::ftl_configuration(spec_.ftl, page);
    rec::internal_smart(internal_smart_values(), page);
    diag_record_ = service_record::diag_info(spec_.diag, g);
}

void NvmeFamilyFirmware::restore(NvmeFirmwareState state) {
    if (state.pec.size() != spec_.geometry.block_number)
        throw std::invalid_argument("saved P/E table of " + std::to_string(state.pec.size()) +
                                    " counts for a drive of " +
                                    std::to_string(spec_.geometry.block_number) + " blocks");
    if (state.factory_bad_blocks.size() + state.grown_bad_blocks.size() > rec::kBbtEntries)
        throw std::invalid_argument("saved bad-block tables hold more than 4096 entries");
    state.unflushed = std::min(state.unflushed, state.grown_bad_blocks.size());
    state_ = std::move(state);
    opal_open_ = false;
}

void NvmeFamilyFirmware::power_on(DriveState&) {
    unlocked_ = false;
    challenge_.reset();
    opal_open_ = false;
    state_.grown_bad_blocks.resize(state_.grown_bad_blocks.size() - state_.unflushed);
    state_.unflushed = 0;
    if (state_.pending) activate();
}

// ---- commands ----

bool NvmeFamilyFirmware::in_service() const {
    return spec_.mode == FirmwareMode::boot || spec_.mode == FirmwareMode::loader ||
           spec_.mode == FirmwareMode::diag;
}

std::uint16_t NvmeFamilyFirmware::read(DriveState& drive, const VendorCommand& cmd, Buf data) {
    if (in_service()) {
        const Status s = service_read(cmd, data);
        if (s == 0) apply_patches(cmd, data);
        return s;
    }
    if (spec_.mode != FirmwareMode::user) return invalid_field;
    if (cmd.code == code::plain_text_verify) {
        if (cmd.sub != 0) return invalid_field;
        Bytes c(kChallengeSize);
        std::random_device rd;
        rec::SeededRandom r((std::uint64_t{rd()} << 32) ^ rd());
        for (std::size_t i = 0; i < c.size(); i += 8) {
            const std::uint64_t v = r.next();
            std::memcpy(c.data() + i, &v, 8);
        }
        serve(data, c);
        challenge_ = std::move(c);
        ++stats_.challenges;
        return 0;
    }
    if (!unlocked_) {
        ++stats_.refused_while_locked;
        return spec_.locked_refusal_status;
    }
    const Status s = serve_read(drive, cmd, data);
    if (s == 0) apply_patches(cmd, data);
    return s;
}

std::uint16_t NvmeFamilyFirmware::write(DriveState& drive, const VendorCommand& cmd, CBuf data) {
    if (in_service()) return service_write(drive, cmd, data);
    if (spec_.mode != FirmwareMode::user) return invalid_field;
    if (cmd.code == code::cipher_text_verify) return unlock_request(cmd, data);
    if (!unlocked_) {
        ++stats_.refused_while_locked;
        return spec_.locked_refusal_status;
    }
    if (cmd.code == code::set_device_info) return set_device_info(drive, cmd, data);
    return invalid_field;
}

std::uint16_t NvmeFamilyFirmware::control(DriveState& drive, const VendorCommand& cmd) {
    if (in_service()) return service_control(drive, cmd);
    if (spec_.mode != FirmwareMode::user) return invalid_field;
    if (!unlocked_) {
        ++stats_.refused_while_locked;
        return spec_.locked_refusal_status;
    }
    auto& s = state_;
    switch (cmd.code) {
        case code::reboot:
            if (cmd.sub != 0) return invalid_field;
            reboot(drive);
            return 0;
        case code::low_level_format:
            if (cmd.sub > 1) return invalid_field;
            low_level_format(cmd.sub == 1);
            return 0;
        case code::mark_bad_block:
            if (cmd.sub != 0) return invalid_field;
            return mark_bad_block(cmd);
        case code::save_pec_table:
            if (cmd.sub != 0) return invalid_field;
            s.pec_saved = true;
            return 0;
        case code::delete_file:
            if (!known_delete_selector(cmd.sub)) return invalid_field;
            s.deleted_files.push_back(cmd.sub);
            return 0;
        case code::delete_customization_feature:
            if (cmd.sub != 0) return invalid_field;
            s.customization_deleted = true;
            return 0;
        case code::clean_smart:
            if (cmd.sub != 0) return invalid_field;
            s.smart_cleared = true;
            return 0;
        case code::set_tcg_status:
            if (cmd.sub != 0) return invalid_field;
            if (cmd.lba == 2) {
                s.tcg_support = 0;
            } else if (cmd.lba == 1) {
                s.ieee1667 = true;
            } else {
                return invalid_field;
            }
            return 0;
        case code::set_power_level:
            s.power_level = cmd.sub;
            return 0;
        case code::set_gpio_value:
            if (cmd.sub != 0 || (cmd.lba & 0xFF) != 1) return invalid_field;
            s.gpio_status = static_cast<std::uint32_t>(cmd.lba >> 8);
            return 0;
        case code::set_read_only_mode:
            s.read_only_mode = cmd.sub;
            return 0;
        case code::get_read_only_mode:
            return cmd.sub == 0 ? 0 : invalid_field;
        default:
            return invalid_field;
    }
}

std::uint16_t NvmeFamilyFirmware::commit(DriveState&, CBuf image, unsigned, unsigned) {
    const auto parsed = lab_image::parse(image);
    if (parsed.kind == lab_image::Kind::broken) return nvme_status::invalid_firmware_image;
    state_.pending = true;
    state_.pending_version.reset();
    if (parsed.kind == lab_image::Kind::valid) state_.pending_version = parsed.version;
    return 0;
}

void NvmeFamilyFirmware::reset(DriveState& drive, bool activated) {
    unlocked_ = false;
    challenge_.reset();
    if (!activated) return;
    activate();
    leave(drive);
}

// The firmware restarts: a committed image starts running, and the drive drops off the bus
// while it does. An OPAL burn in progress ends with it.
void NvmeFamilyFirmware::reboot(DriveState& drive) {
    if (drive.pending_image) {
        drive.running_image = std::move(*drive.pending_image);
        drive.pending_image.reset();
        ++drive.activations;
    }
    if (state_.pending) activate();
    ++state_.reboots;
    opal_open_ = false;
    leave(drive);
}

// ---- service images ----

NvmeFamilyFirmware::Status NvmeFamilyFirmware::service_read(const VendorCommand& cmd, Buf out) {
    const FirmwareMode m = spec_.mode;
    const bool boot_or_loader = m == FirmwareMode::boot || m == FirmwareMode::loader;
    if (cmd.code == code::get_device_info && boot_or_loader) {
        if (cmd.sub != code::pin_words) return invalid_field;
        ++state_.pin_reads;
        serve(out, service_record::pin_words(spec_.pins));
        return 0;
    }
    if (cmd.code == code::panic_info && m == FirmwareMode::loader) {
        // The loader reads its panic image in whole sectors.
        if (out.empty() || out.size() % kSector) return invalid_field;
        return panic_read(cmd, out);
    }
    if (cmd.code == code::test_details && m == FirmwareMode::diag) {
        if (cmd.sub != 2) return invalid_field;
        serve(out, diag_record_);
        return 0;
    }
    return invalid_field;
}

NvmeFamilyFirmware::Status NvmeFamilyFirmware::service_write(DriveState& drive,
                                                             const VendorCommand& cmd, CBuf data) {
    const FirmwareMode m = spec_.mode;
    if (cmd.code == code::set_device_info && m == FirmwareMode::boot) {
        // The boot image takes the identity in a sector, the user firmware's handler in a page.
        if (cmd.sub > 2 || (data.size() != kSector && data.size() != rec::kPage))
            return invalid_field;
        return set_device_info(drive, cmd, data);
    }
    if (cmd.code == code::burn_opal && (m == FirmwareMode::boot || m == FirmwareMode::loader))
        return burn_opal(cmd, data);
    if (cmd.code == code::test_details && m == FirmwareMode::diag) {
        if (cmd.sub != 1 || data.size() != kSector) return invalid_field;
        state_.diag_requests.emplace_back(data.begin(), data.end());
        return 0;
    }
    return invalid_field;
}

NvmeFamilyFirmware::Status NvmeFamilyFirmware::service_control(DriveState& drive,
                                                               const VendorCommand& cmd) {
    const FirmwareMode m = spec_.mode;
    switch (cmd.code) {
        case code::reboot:
            if (cmd.sub != 0) return invalid_field;
            reboot(drive);
            return 0;
        case code::low_level_format:
            if (m == FirmwareMode::diag || cmd.sub > 1) return invalid_field;
            low_level_format(cmd.sub == 1);
            return 0;
        case code::delete_file:
            if (m != FirmwareMode::boot || !boot_delete_selector(cmd.sub)) return invalid_field;
            state_.deleted_files.push_back(cmd.sub);
            return 0;
        default:
            return invalid_field;
    }
}

NvmeFamilyFirmware::Status NvmeFamilyFirmware::burn_opal(const VendorCommand& cmd, CBuf data) {
    if (cmd.sub != 0 || data.size() != kOpalChunk) return invalid_field;
    auto& burns = state_.burns;
    if (cmd.lba != 0) {
        if (!opal_open_ || burns.empty() || cmd.lba != burns.back().size / kSector)
            return invalid_field;
        if (burns.back().size + data.size() > service_record::kMaxBurn) return invalid_field;
    } else {
        burns.emplace_back();
        opal_open_ = true;
    }
    burns.back().append(cmd.lba, data, false);
    return 0;
}

void NvmeFamilyFirmware::activate() {
    if (state_.pending_version) state_.firmware_version = *state_.pending_version;
    state_.pending = false;
    state_.pending_version.reset();
    ++state_.activations;
    if (spec_.activation_drops_grown_bad_blocks) {
        state_.grown_bad_blocks.clear();
        state_.unflushed = 0;
    }
}

void NvmeFamilyFirmware::leave(DriveState& drive) {
    unlocked_ = false;
    challenge_.reset();
    drive.leave_bus = true;
}

NvmeFamilyFirmware::Status NvmeFamilyFirmware::unlock_request(const VendorCommand& cmd, CBuf data) {
    if (cmd.sub != 0) return invalid_field;
    if (cmd.lba == code::lock_lba) {
        unlocked_ = false;
        ++stats_.locks;
        return 0;
    }
    if (cmd.lba != code::unlock_lba) return invalid_field;
    // A challenge answers one response, right or wrong.
    std::optional<Bytes> challenge = std::move(challenge_);
    challenge_.reset();
    bool ok = false;
    if (challenge && data.size() == kResponseSize) {
        try {
            if (!keys_) keys_ = HandshakeKeys::load();
            const auto expected = xts_encrypt(*keys_, *challenge);
            ok = expected && std::equal(expected->begin(), expected->end(), data.begin());
        } catch (const std::exception&) {
            ok = false;  // no key file: the drive cannot check, so it refuses
        }
    }
    if (!ok) {
        ++stats_.refused_unlocks;
        return spec_.unlock_refusal_status;
    }
    unlocked_ = true;
    ++stats_.unlocks;
    return 0;
}

NvmeFamilyFirmware::Status NvmeFamilyFirmware::set_device_info(DriveState& drive,
                                                               const VendorCommand& cmd,
                                                               CBuf data) {
    auto& id = drive.identity;
    auto u16 = [&] { return data.size() >= 2 ? get_le<std::uint16_t>(data, 0) : std::uint16_t{0}; };
    auto bytes = [&](std::size_t n) {
        return Bytes(data.begin(), data.begin() + std::min(n, data.size()));
    };
    switch (cmd.sub) {
        case 0:
            id.firmware_rev = identity_text(data, 8);
            return 0;
        case 1:
            id.model = identity_text(data, 40);
            return 0;
        case 2:
            id.serial = identity_text(data, 20);
            return 0;
        case 3:
            id.vid = u16();
            return 0;
        case 4:
            state_.device_id = u16();
            return 0;
        case 5:
            id.ssvid = u16();
            return 0;
        case 6:
            state_.subsystem_device_id = u16();
            return 0;
        case 10:
            state_.ieee_oui = bytes(3);
            return 0;
        case 11:
            state_.wwn = bytes(8);
            return 0;
        case 12:
            state_.nguid = bytes(16);
            return 0;
        default:
            return invalid_field;
    }
}

bool NvmeFamilyFirmware::is_bad(const BadBlock& b) const {
    for (const auto* list : {&state_.factory_bad_blocks, &state_.grown_bad_blocks})
        if (std::find(list->begin(), list->end(), b) != list->end()) return true;
    return false;
}

// The lba packs block (bits 0-15), die (16-23), plane (24-31) and the flush flag (bit 40).
NvmeFamilyFirmware::Status NvmeFamilyFirmware::mark_bad_block(const VendorCommand& cmd) {
    const BadBlock b{static_cast<std::uint32_t>((cmd.lba >> 16) & 0xFF),
                     static_cast<std::uint32_t>((cmd.lba >> 24) & 0xFF),
                     static_cast<std::uint32_t>(cmd.lba & 0xFFFF)};
    const bool flush = (cmd.lba >> 40) & 1;
    auto& s = state_;
    if (!is_bad(b)) {
        if (s.factory_bad_blocks.size() + s.grown_bad_blocks.size() >= rec::kBbtEntries)
            return invalid_field;  // the table is full
        s.grown_bad_blocks.push_back(b);
        ++s.unflushed;
    }
    if (flush) s.unflushed = 0;
    marks_.push_back(MarkRecord{b, flush});
    return 0;
}

// A format erases every block once. The P/E counts survive it only when they were saved
// first; otherwise the drive starts counting again.
void NvmeFamilyFirmware::low_level_format(bool keep) {
    auto& s = state_;
    if (!keep) {
        s.grown_bad_blocks.clear();
        s.unflushed = 0;
    }
    for (auto& v : s.pec)
        v = s.pec_saved ? static_cast<std::uint16_t>(std::min<unsigned>(v + 1u, 0xFFFF)) : 1;
    s.pec_saved = false;
    ++s.formats;
}

Bytes NvmeFamilyFirmware::pec_bytes() const {
    Bytes b(state_.pec.size() * 2);
    for (std::size_t i = 0; i < state_.pec.size(); ++i) {
        b[2 * i] = static_cast<std::uint8_t>(state_.pec[i]);
        b[2 * i + 1] = static_cast<std::uint8_t>(state_.pec[i] >> 8);
    }
    return b;
}

std::map<std::string, std::uint64_t> NvmeFamilyFirmware::internal_smart_values() const {
    std::map<std::string, std::uint64_t> v;
    const auto& pec = state_.pec;
    if (!pec.empty()) {
        std::uint64_t sum = 0;
        for (std::uint16_t p : pec)
            sum += p;
        v["minPec"] = *std::min_element(pec.begin(), pec.end());
        v["maxPec"] = *std::max_element(pec.begin(), pec.end());
        v["averagePec"] = sum / pec.size();
        v["sumOfPec"] = std::min<std::uint64_t>(sum, 0xFFFFFFFFu);
    }
    v["grownBadBlkCnt"] = state_.grown_bad_blocks.size();
    v["totalBadBlockCountInLifeTime"] =
        state_.factory_bad_blocks.size() + state_.grown_bad_blocks.size();
    // Counters the scenario gives win over the ones the tables imply; clean_smart zeroes them.
    for (const auto& [name, value] : spec_.internal_smart)
        v[name] = state_.smart_cleared ? 0 : value;
    return v;
}

NvmeFamilyFirmware::Status NvmeFamilyFirmware::serve_read(DriveState& drive,
                                                          const VendorCommand& cmd, Buf out) {
    const auto& s = state_;
    switch (cmd.code) {
        case code::get_device_info: {
            if (cmd.sub != 3) return invalid_field;
            const auto& d = spec_.device_info;
            rec::DeviceInfo info{
                s.firmware_version,    d.mcu_version,         s.tcg_support,
                d.link_speed,          d.link_width,          d.fw_version_type,
                d.loader_version_type, drive.identity.vid,    s.device_id,
                drive.identity.ssvid,  s.subsystem_device_id, d.bootloader_major,
                d.bootloader_minor,    d.bootloader_build,    d.cfx_reader_mcu_version};
            serve_page(out, [&](Buf p) { rec::device_info(info, p); });
            return 0;
        }
        case code::get_device_configuration_info: {
            if (cmd.sub != 0) return invalid_field;
            const std::uint32_t max_pec = spec_.geometry.max_pec_count.value_or(
                s.pec.empty() ? 0 : *std::max_element(s.pec.begin(), s.pec.end()));
            serve_page(out, [&](Buf p) { rec::user_device_info(spec_.geometry, max_pec, p); });
            return 0;
        }
        case code::get_ftl_configuration_info:
            if (cmd.sub != 0) return invalid_field;
            serve_page(out, [&](Buf p) { rec::ftl_configuration(spec_.ftl, p); });
            return 0;
        case code::build_info:
            if (cmd.sub != 0) return invalid_field;
            serve_page(out, [&](Buf p) { rec::build_info(spec_.build_info, build_text_, p); });
            return 0;
        case code::get_bbt: {
            if (cmd.sub > 1) return invalid_field;
            static const std::vector<BadBlock> none;
            serve(out, rec::bad_block_table(s.factory_bad_blocks,
                                            cmd.sub == 1 ? none : s.grown_bad_blocks));
            return 0;
        }
        case code::internal_smart:
            if (cmd.sub != 0) return invalid_field;
            serve_page(out, [&](Buf p) { rec::internal_smart(internal_smart_values(), p); });
            return 0;
        case code::sid: {
            if (cmd.sub > 1) return invalid_field;
            Bytes r(rec::kSidSize);
            rec::sid_info(cmd.sub == 0 ? spec_.psid : spec_.msid, r);
            serve(out, r);
            return 0;
        }
        case code::get_pec_addr: {
            if (cmd.sub != 0) return invalid_field;
            serve_page(out, [&](Buf p) { put_le<std::uint32_t>(p, 4, spec_.pec.address); });
            return 0;
        }
        case code::read_mem: {
            if (cmd.sub != 0) return invalid_field;
            // Drive memory holds the P/E table; a read may start anywhere inside it and runs
            // on into zeros.
            const std::uint64_t base = spec_.pec.address;
            const std::uint64_t size = s.pec.size() * 2;
            if (cmd.lba < base || cmd.lba > base + size) return invalid_field;
            const Bytes table = pec_bytes();
            serve(out, CBuf(table).subspan(static_cast<std::size_t>(cmd.lba - base)));
            return 0;
        }
        case code::event_log:
            if (cmd.sub != 0) return invalid_field;
            serve(out, event_log_);
            return 0;
        case code::panic_info:
            return panic_read(cmd, out);
        case code::health_condition:
            if (cmd.sub != 0) return invalid_field;
            serve_page(out, [&](Buf p) { p[4] = spec_.health; });
            return 0;
        case code::get_vpd_info:
            if (cmd.sub != 0) return invalid_field;
            serve_page(out, [&](Buf p) {
                if (!spec_.vpd.empty()) std::memcpy(p.data(), spec_.vpd.data(), spec_.vpd.size());
            });
            return 0;
        case code::get_power_level: {
            if (cmd.sub != 0) return invalid_field;
            Bytes r(kPowerLevelSize, 0);
            r[0] = s.power_level;
            serve(out, r);
            return 0;
        }
        default:
            return invalid_field;
    }
}

// Sub-command 0: the image size in the first word; 1: the image from sector `lba` on.
NvmeFamilyFirmware::Status NvmeFamilyFirmware::panic_read(const VendorCommand& cmd, Buf out) const {
    if (cmd.sub == 0) {
        serve_page(out, [&](Buf p) {
            put_le<std::uint32_t>(p, 0, static_cast<std::uint32_t>(panic_image_.size()));
        });
        return 0;
    }
    if (cmd.sub != 1 || panic_image_.empty()) return invalid_field;
    if (cmd.lba > panic_image_.size() / kSector) return invalid_field;
    serve(out, CBuf(panic_image_).subspan(static_cast<std::size_t>(cmd.lba * kSector)));
    return 0;
}

void NvmeFamilyFirmware::apply_patches(const VendorCommand& cmd, Buf out) const {
    for (const auto& p : spec_.patches) {
        if (p.code != cmd.code || p.sub != cmd.sub || (p.lba && *p.lba != cmd.lba)) continue;
        if (p.offset >= out.size()) continue;
        const std::size_t n = std::min(p.bytes.size(), out.size() - p.offset);
        if (n) std::memcpy(out.data() + p.offset, p.bytes.data(), n);
    }
}

}  // namespace ssd::lab
