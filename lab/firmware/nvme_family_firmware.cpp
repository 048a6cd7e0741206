/*
 * Implements the vendor command set of the NVMe-family lab drive. read, write and control first
 * try the service-image handlers when a service image runs; otherwise, and when the
 * nvme_service_set rule is off, they fall through to the user-firmware handlers. Those handlers
 * refuse with the locked status until model_.admit() passes, except for the challenge read and the
 * unlock write. Persistent results go into state_, while model_ holds the shared drive model.
 * opal_open_ says whether an OPAL burn may continue, and keys_ is loaded on first use. commit only
 * marks an image as pending, and reboot, reset with activation, or restart then activates it.
 */
#include "lab/firmware/nvme_family_firmware.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "core/lab_firmware_image.hpp"
#include "lab/devices/nvme_status.hpp"
#include "lab/firmware/nvme_family_records.hpp"
#include "lab/firmware/nvme_vendor_codes.hpp"
#include "lab/firmware/refusal_rules.hpp"

namespace ssd::lab {

namespace {

namespace code = ov_code;
namespace rec = ov_record;
using nvme_status::invalid_field;

// The challenge page handed to the host by plain_text_verify.
constexpr std::size_t kChallengeSize = 4096;
// The size model_.respond expects for the unlock response.
constexpr std::size_t kResponseSize = 16384;
constexpr std::size_t kPowerLevelSize = 8;
// The chunk size the burn_opal checks use.
constexpr std::size_t kOpalChunk = 16384;
constexpr std::size_t kSector = 512;

// The record built in a 4096-byte page, then served.
template <typename F>
void serve_page(Buf out, F&& build) {
    // The page starts zeroed, so any byte the builder does not write is served as 0.
    Bytes page(rec::kPage, 0);
    build(Buf(page));
    serve(out, page);
}

// Identity text as the drive stores it: the bytes up to the first NUL, at most `width`.
std::string identity_text(CBuf data, std::size_t width) {
    // strnlen is bounded by `n`, so a field without a NUL stops at the width or at the end of the
    // data. For example, "AB\0CD" with a width of 8 gives "AB", and empty data gives "".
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

// A sub-command the command does not have.
bool wrong_sub(bool wrong) {
    // A sub-command mismatch refuses the command only while the nvme_sub_command rule is on; with
    // the rule off, the handler goes on with the given sub.
    return wrong && rule::on(rule::nvme_sub_command);
}

}  // namespace

NvmeFamilyFirmware::NvmeFamilyFirmware(NvmeFirmwareSpec spec)
    : spec_(std::move(spec)), model_(spec_, state_) {
    // Rejected at construction so that no command path has to handle an MST mode on this family.
    if (spec_.mode == FirmwareMode::mst)
        throw std::invalid_argument("the NVMe family has no MST image");
    const auto& g = spec_.geometry;
    state_.device_id = spec_.device_info.pci_device_id;
    state_.subsystem_device_id = spec_.device_info.pci_subsystem_device_id;
    state_.tcg_support = spec_.device_info.support;
    state_.power_level = spec_.power_level;

    std::vector<EventLogEntry> events = spec_.event_log.entries;
    if (spec_.event_log.generated) {
        // Generated events continue from the last given entry's time stamp, or from 1000 when no
        // entries are given.
        const auto more = rec::generate_events(*spec_.event_log.generated,
                                               events.empty() ? 1000 : events.back().time_stamp);
        events.insert(events.end(), more.begin(), more.end());
    }
    event_log_ = rec::event_log(spec_.event_log, events);

    build_text_ =
        spec_.build_info.text.empty()
            ? rec::default_build_text(spec_.build_info.form, spec_.firmware_version, g.config_id)
            : spec_.build_info.text;
    // The limit keeps the later VPD copy into a 4096-byte page within the page.
    if (spec_.vpd.size() > rec::kPage) throw std::invalid_argument("VPD larger than 4096 bytes");
    // Built once here so that a record that does not fit fails the scenario, not a command.
    Bytes page(rec::kPage);
    // Both pages are discarded; building them only makes an oversized record throw here.
    rec::ftl_configuration(spec_.ftl, page);
    rec::internal_smart(model_.smart_values(true), page);
}

void NvmeFamilyFirmware::restore(NvmeFirmwareState state) {
    // The saved state is checked before it is assigned, so a refused state leaves the current one
    // in place.
    model_.check_saved(state);
    state_ = std::move(state);
    // An OPAL burn cannot continue across a restore, so the next chunk has to start a new burn.
    opal_open_ = false;
}

void NvmeFamilyFirmware::restart(DriveState& drive, bool power_lost) {
    model_.restart(power_lost);
    opal_open_ = false;
    // A committed image that was not yet activated starts running on this restart.
    if (state_.pending) activate(drive);
}

void NvmeFamilyFirmware::power_cut(DriveState& drive) {
    // A power cut matters only while an image is being saved, within the window opened by
    // begin_image_save in commit.
    if (!model_.saving_image()) return;
    drive.pending_image.reset();
    state_.pending = false;
    state_.pending_version.reset();
    // The committed image is dropped and the drive comes back in the loader image, given the
    // current model name and the loader's default name.
    model_.power_cut(FirmwareMode::loader, drive.identity.model,
                     nvme_service_model(FirmwareMode::loader));
}

// ---- commands ----

std::uint16_t NvmeFamilyFirmware::read(DriveState& drive, const VendorCommand& cmd, Buf data) {
    Status s = invalid_field;
    if (model_.in_service()) {
        s = service_read(cmd, data);
        // Without the rule a service image answers outside its set as user firmware does.
        if (s == 0 || rule::on(rule::nvme_service_set)) {
            if (s == 0) model_.apply_patches(cmd.code, cmd.sub, cmd.lba, data);
            return s;
        }
    } else if (model_.mode() != FirmwareMode::user) {
        // A non-user image that is not a service image, the virgin one, refuses every vendor
        // command.
        return invalid_field;
    }
    // The challenge is served before the admit check, because a locked drive must hand it out for
    // the unlock to be possible.
    if (cmd.code == code::plain_text_verify) {
        if (wrong_sub(cmd.sub != 0)) return invalid_field;
        model_.challenge(kChallengeSize, data);
        return 0;
    }
    // Patches are applied only to successful replies, so a refusal never carries patched bytes.
    if (!model_.admit()) return spec_.locked_refusal_status;
    s = serve_read(drive, cmd, data);
    if (s == 0) model_.apply_patches(cmd.code, cmd.sub, cmd.lba, data);
    return s;
}

std::uint16_t NvmeFamilyFirmware::write(DriveState& drive, const VendorCommand& cmd, CBuf data) {
    if (model_.in_service()) {
        const Status s = service_write(drive, cmd, data);
        if (s == 0 || rule::on(rule::nvme_service_set)) return s;
    } else if (model_.mode() != FirmwareMode::user) {
        return invalid_field;
    }
    // The unlock write bypasses admit, since it is what makes admit pass; set_device_info is the
    // only other write the user firmware accepts.
    if (cmd.code == code::cipher_text_verify) return unlock_request(cmd, data);
    if (!model_.admit()) return spec_.locked_refusal_status;
    if (cmd.code == code::set_device_info) return set_device_info(drive, cmd, data);
    return invalid_field;
}

std::uint16_t NvmeFamilyFirmware::control(DriveState& drive, const VendorCommand& cmd) {
    if (model_.in_service()) {
        const Status s = service_control(drive, cmd);
        if (s == 0 || rule::on(rule::nvme_service_set)) return s;
    } else if (model_.mode() != FirmwareMode::user) {
        return invalid_field;
    }
    if (!model_.admit()) return spec_.locked_refusal_status;
    auto& s = state_;
    switch (cmd.code) {
        case code::reboot:
            if (wrong_sub(cmd.sub != 0)) return invalid_field;
            reboot(drive);
            return 0;
        case code::low_level_format:
            if (wrong_sub(cmd.sub > 1)) return invalid_field;
            model_.low_level_format(cmd.sub == 1);
            return 0;
        case code::mark_bad_block:
            if (wrong_sub(cmd.sub != 0)) return invalid_field;
            return model_.mark_bad_block(cmd.lba) ? 0 : invalid_field;  // false: the table is full
        case code::save_pec_table:
            if (wrong_sub(cmd.sub != 0)) return invalid_field;
            s.pec_saved = true;
            return 0;
        case code::delete_file:
            if (wrong_sub(!known_delete_selector(cmd.sub))) return invalid_field;
            s.deleted_files.push_back(cmd.sub);
            return 0;
        case code::delete_customization_feature:
            if (wrong_sub(cmd.sub != 0)) return invalid_field;
            s.customization_deleted = true;
            return 0;
        case code::clean_smart:
            if (wrong_sub(cmd.sub != 0)) return invalid_field;
            s.smart_cleared = true;
            return 0;
        case code::set_tcg_status:
            if (wrong_sub(cmd.sub != 0)) return invalid_field;
            if (cmd.lba == 2) {
                s.tcg_support = 0;
            } else if (cmd.lba == 1) {
                s.ieee1667 = true;
            } else {
                return invalid_field;
            }
            return 0;
        case code::set_power_level:
            // The sub-command itself is the power level, so no sub-command check applies here.
            s.power_level = cmd.sub;
            return 0;
        case code::set_gpio_value:
            // The low byte of lba must be 1, and the rest is the GPIO value: an lba of 0x0301
            // stores 3.
            if (wrong_sub(cmd.sub != 0) || (cmd.lba & 0xFF) != 1) return invalid_field;
            s.gpio_status = static_cast<std::uint32_t>(cmd.lba >> 8);
            return 0;
        case code::set_read_only_mode:
            s.read_only_mode = cmd.sub;
            return 0;
        case code::get_read_only_mode:
            // Only a status is returned; the sub-command must be 0 even with the rule off.
            return cmd.sub == 0 ? 0 : invalid_field;
        default:
            return invalid_field;
    }
}

std::uint16_t NvmeFamilyFirmware::commit(DriveState&, CBuf image, unsigned, unsigned) {
    const auto parsed = lab_image::parse(image);
    // Only a broken image is refused. An image that is neither valid nor broken is still marked as
    // pending, but without a version.
    if (parsed.kind == lab_image::Kind::broken) return nvme_status::invalid_firmware_image;
    state_.pending = true;
    // The version from an earlier commit is cleared first, so it cannot outlive a commit whose
    // image has none.
    state_.pending_version.reset();
    if (parsed.kind == lab_image::Kind::valid) state_.pending_version = parsed.version;
    model_.begin_image_save();
    return 0;
}

void NvmeFamilyFirmware::reset(DriveState& drive, bool activated) {
    // Every reset relocks the drive; only an activating reset also starts the pending image and
    // takes the drive off the bus.
    model_.relock();
    if (!activated) return;
    activate(drive);
    model_.leave(drive.leave_bus);
}

// The firmware restarts: a committed image starts running, and the drive drops off the bus
// while it does. An OPAL burn in progress ends with it.
void NvmeFamilyFirmware::reboot(DriveState& drive) {
    if (drive.pending_image) {
        drive.running_image = std::move(*drive.pending_image);
        drive.pending_image.reset();
        ++drive.activations;
    }
    if (state_.pending) activate(drive);
    opal_open_ = false;
    model_.reboot(drive.leave_bus);
}

void NvmeFamilyFirmware::activate(DriveState& drive) {
    // When model_.activate returns a model name, the reported identity takes it.
    if (auto user_model = model_.activate(state_.pending_version))
        drive.identity.model = *user_model;
    state_.pending = false;
    state_.pending_version.reset();
}

// ---- service images ----

NvmeFamilyFirmware::Status NvmeFamilyFirmware::service_read(const VendorCommand& cmd, Buf out) {
    const FirmwareMode m = model_.mode();
    const bool boot_or_loader = m == FirmwareMode::boot || m == FirmwareMode::loader;
    if (cmd.code == code::get_device_info && boot_or_loader) {
        if (wrong_sub(cmd.sub != code::pin_words)) return invalid_field;
        // The count of pin-word reads is kept in the state.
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
        if (wrong_sub(cmd.sub != 2)) return invalid_field;
        serve(out, model_.diag_record());
        return 0;
    }
    return invalid_field;
}

NvmeFamilyFirmware::Status NvmeFamilyFirmware::service_write(DriveState& drive,
                                                             const VendorCommand& cmd, CBuf data) {
    const FirmwareMode m = model_.mode();
    if (cmd.code == code::set_device_info && m == FirmwareMode::boot) {
        // The boot image takes the identity in a sector, the user firmware's handler in a page.
        if (wrong_sub(cmd.sub > 2) || (data.size() != kSector && data.size() != rec::kPage))
            return invalid_field;
        return set_device_info(drive, cmd, data);
    }
    if (cmd.code == code::burn_opal && (m == FirmwareMode::boot || m == FirmwareMode::loader))
        return burn_opal(cmd, data);
    if (cmd.code == code::test_details && m == FirmwareMode::diag) {
        if (wrong_sub(cmd.sub != 1) || data.size() != kSector) return invalid_field;
        // Each accepted 512-byte request is kept whole in the state.
        state_.diag_requests.emplace_back(data.begin(), data.end());
        return 0;
    }
    return invalid_field;
}

NvmeFamilyFirmware::Status NvmeFamilyFirmware::service_control(DriveState& drive,
                                                               const VendorCommand& cmd) {
    const FirmwareMode m = model_.mode();
    switch (cmd.code) {
        case code::reboot:
            if (wrong_sub(cmd.sub != 0)) return invalid_field;
            reboot(drive);
            return 0;
        case code::low_level_format:
            // The diag image refuses a format even with the rule off.
            if (m == FirmwareMode::diag || wrong_sub(cmd.sub > 1)) return invalid_field;
            model_.low_level_format(cmd.sub == 1);
            return 0;
        case code::delete_file:
            // Only the boot image deletes files, and the rule limits it to its own selectors.
            if (m != FirmwareMode::boot || wrong_sub(!boot_delete_selector(cmd.sub)))
                return invalid_field;
            state_.deleted_files.push_back(cmd.sub);
            return 0;
        default:
            return invalid_field;
    }
}

// A chunk at lba 0 begins a new image; any other must continue the open one exactly.
NvmeFamilyFirmware::Status NvmeFamilyFirmware::burn_opal(const VendorCommand& cmd, CBuf data) {
    if (wrong_sub(cmd.sub != 0)) return invalid_field;
    // With the rule off, any chunk size except zero is taken.
    if (data.size() != kOpalChunk && (rule::on(rule::nvme_chunk_size) || data.empty()))
        return invalid_field;
    auto& burns = state_.burns;
    // A chunk continues the open burn when its lba equals the sectors burned so far: after two
    // 16384-byte chunks (32768 bytes), the next lba must be 64.
    const bool continues = opal_open_ && !burns.empty() && cmd.lba == burns.back().size / kSector;
    if (cmd.lba != 0 && !continues && rule::on(rule::nvme_chunk_offset)) return invalid_field;
    // A new burn starts at lba 0, when no burn is open, or when none exists; with the
    // nvme_chunk_offset rule off, a mismatched offset is appended to the open burn.
    if (cmd.lba == 0 || !opal_open_ || burns.empty()) {
        burns.emplace_back();
        opal_open_ = true;
    } else if (burns.back().size + data.size() > service_record::kMaxBurn) {
        return invalid_field;
    }
    burns.back().append(cmd.lba, data, false);
    return 0;
}

NvmeFamilyFirmware::Status NvmeFamilyFirmware::unlock_request(const VendorCommand& cmd, CBuf data) {
    if (wrong_sub(cmd.sub != 0)) return invalid_field;
    if (cmd.lba == code::lock_lba) {
        model_.lock();
        return 0;
    }
    if (cmd.lba != code::unlock_lba) return invalid_field;
    const bool ok = model_.respond(data, kResponseSize, [&](CBuf challenge) {
        // The keys are read only on the first response, so a missing or incomplete key file fails
        // at that point and not at construction.
        if (!keys_) keys_ = HandshakeKeys::load();
        return xts_encrypt(*keys_, challenge);
    });
    // A response is refused when it does not match the expected encryption, and also when
    // xts_encrypt gives nullopt, as it does for equal key halves.
    return ok ? 0 : spec_.unlock_refusal_status;
}

NvmeFamilyFirmware::Status NvmeFamilyFirmware::set_device_info(DriveState& drive,
                                                               const VendorCommand& cmd,
                                                               CBuf data) {
    auto& id = drive.identity;
    // The 16-bit ids are read little-endian from the first two bytes, and are 0 when fewer than
    // two bytes arrive.
    auto u16 = [&] { return data.size() >= 2 ? get_le<std::uint16_t>(data, 0) : std::uint16_t{0}; };
    auto bytes = [&](std::size_t n) {
        // A short buffer gives fewer bytes than the field width instead of a padded value.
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

NvmeFamilyFirmware::Status NvmeFamilyFirmware::serve_read(DriveState& drive,
                                                          const VendorCommand& cmd, Buf out) {
    const auto& s = state_;
    switch (cmd.code) {
        case code::get_device_info: {
            if (wrong_sub(cmd.sub != 3)) return invalid_field;
            const auto& d = spec_.device_info;
            rec::DeviceInfo info{
                s.firmware_version,    d.mcu_version,         s.tcg_support,
                d.link_speed,          d.link_width,          d.fw_version_type,
                d.loader_version_type, drive.identity.vid,    s.device_id,
                drive.identity.ssvid,  s.subsystem_device_id, d.bootloader_major,
                d.bootloader_minor,    d.bootloader_build,    d.cfx_reader_mcu_version};
            // The reply combines the live state (firmware version, TCG support, device ids), the
            // current identity and the fixed scenario values.
            serve_page(out, [&](Buf p) { rec::device_info(info, p); });
            return 0;
        }
        case code::get_device_configuration_info: {
            if (wrong_sub(cmd.sub != 0)) return invalid_field;
            serve_page(out,
                       [&](Buf p) { rec::user_device_info(spec_.geometry, model_.max_pec(), p); });
            return 0;
        }
        case code::get_ftl_configuration_info:
            if (wrong_sub(cmd.sub != 0)) return invalid_field;
            serve_page(out, [&](Buf p) { rec::ftl_configuration(spec_.ftl, p); });
            return 0;
        case code::build_info:
            if (wrong_sub(cmd.sub != 0)) return invalid_field;
            serve_page(out, [&](Buf p) { rec::build_info(spec_.build_info, build_text_, p); });
            return 0;
        case code::get_bbt: {
            if (wrong_sub(cmd.sub > 1)) return invalid_field;
            serve(out, model_.bad_block_table(cmd.sub == 1));
            return 0;
        }
        case code::internal_smart:
            if (wrong_sub(cmd.sub != 0)) return invalid_field;
            serve_page(out, [&](Buf p) { rec::internal_smart(model_.smart_values(true), p); });
            return 0;
        case code::sid: {
            if (wrong_sub(cmd.sub > 1)) return invalid_field;
            Bytes r(rec::kSidSize);
            // Sub 0 serves the PSID and sub 1 the MSID.
            rec::sid_info(cmd.sub == 0 ? spec_.psid : spec_.msid, r);
            serve(out, r);
            return 0;
        }
        case code::get_pec_addr: {
            if (wrong_sub(cmd.sub != 0)) return invalid_field;
            // The P/E table's address sits in the word at offset 4 of an otherwise zeroed page.
            serve_page(out, [&](Buf p) { put_le<std::uint32_t>(p, 4, spec_.pec.address); });
            return 0;
        }
        case code::read_mem: {
            if (wrong_sub(cmd.sub != 0)) return invalid_field;
            // Drive memory holds the P/E table; a read may start anywhere inside it and runs
            // on into zeros.
            const std::uint64_t base = spec_.pec.address;
            const std::uint64_t size = s.pec.size() * 2;
            // Each P/E entry takes two bytes, and the range includes its end: with 2048 entries at
            // 0x20080000, any lba from 0x20080000 to 0x20081000 is accepted, and lba is turned
            // into a byte offset from the base.
            if (cmd.lba < base || cmd.lba > base + size) return invalid_field;
            const Bytes table = model_.pec_bytes();
            serve(out, CBuf(table).subspan(static_cast<std::size_t>(cmd.lba - base)));
            return 0;
        }
        case code::event_log:
            if (wrong_sub(cmd.sub != 0)) return invalid_field;
            serve(out, event_log_);
            return 0;
        case code::panic_info:
            return panic_read(cmd, out);
        case code::health_condition:
            if (wrong_sub(cmd.sub != 0)) return invalid_field;
            // The health value (0 good, 1 warning, 2 bad) is the single byte at offset 4.
            serve_page(out, [&](Buf p) { p[4] = spec_.health; });
            return 0;
        case code::get_vpd_info:
            if (wrong_sub(cmd.sub != 0)) return invalid_field;
            serve_page(out, [&](Buf p) {
                if (!spec_.vpd.empty()) std::memcpy(p.data(), spec_.vpd.data(), spec_.vpd.size());
            });
            return 0;
        case code::get_power_level: {
            if (wrong_sub(cmd.sub != 0)) return invalid_field;
            Bytes r(kPowerLevelSize, 0);
            // The power level is byte 0 of an 8-byte reply; the remaining bytes are zero.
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
    if (wrong_sub(cmd.sub > 1)) return invalid_field;
    // With the rule off, any sub above 1 is treated as 1; a false result from the model is
    // reported as invalid_field.
    return model_.panic_read(cmd.sub == 0 ? 0 : 1, cmd.lba, out) ? 0 : invalid_field;
}

}  // namespace ssd::lab
