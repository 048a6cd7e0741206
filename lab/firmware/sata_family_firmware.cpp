/*
 * Answers the SATA-family vendor commands of a lab drive, with its persistent state in `state_`
 * and its lock, mode and record logic in `model_`, which is built over `spec_` and `state_`. Each
 * of `read`, `write` and `control` first offers a command to the service-image handlers when the
 * model is in a service mode, and otherwise refuses everything outside user mode. User-mode
 * commands pass `model_.admit()` before reaching `serve_read`, `serve_control` or the write
 * handlers; only the challenge and the unlock/lock request come before it. An OPAL or firmware
 * burn spans several `burn` calls through `state_.open_burn` and ends in `state_.burns`. `reboot`
 * then runs a stored firmware burn.
 */
#include "lab/firmware/sata_family_firmware.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "core/lab_firmware_image.hpp"
#include "disk_utils/aes.hpp"
#include "lab/firmware/handshake.hpp"
#include "lab/firmware/nvme_family_records.hpp"
#include "lab/firmware/refusal_rules.hpp"
#include "lab/firmware/sata_family_records.hpp"
#include "lab/firmware/sata_vendor_codes.hpp"

namespace ssd::lab {

namespace {

// Length of both the challenge the drive hands out and the response `unlock_request` expects.
constexpr std::size_t kSataChallengeSize = 512;
// A segment of fewer blocks ends an image that has no lab header.
constexpr std::uint32_t kFullSegmentBlocks = 128;
// A burn chunk is whole 512-byte sectors and at most 64 KiB. In a burn lba, bit 26 marks the last
// chunk and the bits below it give the chunk's offset in sectors.
constexpr std::size_t kSataSector = 512;
constexpr std::size_t kBurnChunk = 65536;
constexpr std::uint64_t kLastChunk = 1ull << 26;

// Selectors user firmware accepts for delete_file; unlike the service set it includes 3, which can
// also trigger a format.
bool sata_known_delete_selector(std::uint8_t sub) {
    for (std::uint8_t s : {0, 1, 3, 7, 9, 13})
        if (sub == s) return true;
    return false;
}

// The files the boot and test images delete.
bool service_delete_selector(std::uint8_t sub) {
    for (std::uint8_t s : {0, 1, 7, 9, 13})
        if (sub == s) return true;
    return false;
}

// Burn sub-command whose finished image is parsed for a lab version that a later reboot can run.
constexpr std::uint8_t kFirmwareBurn = 5;

bool burn_type(std::uint8_t sub) {
    return sub == 1 || sub == 4 || sub == 5 || sub == 7;  // loader, OPAL, firmware, userb
}

// The default-constructed answer, returned wherever a command succeeds without a value.
SataAnswer done() {
    return SataAnswer{};
}

// Success carrying a value in the lba registers, cut to 48 bits; 0x1000000000005 comes back as 5.
SataAnswer answer(std::uint64_t lba) {
    return SataAnswer{true, lba & 0xFFFFFFFFFFFFull};
}

// A sub-command the command does not have.
bool sata_wrong_sub(bool wrong) {
    // Wrong sub-commands are refused only while the rule holds; a build without it lets them
    // through to the handlers.
    return wrong && rule::on(rule::sata_sub_command);
}

}  // namespace

// Builds the event log and the build text once and checks the drive-memory layout, so a bad
// scenario throws here. Generated events follow the given ones, starting from the last given time
// stamp, or from 1000 when none is given.
SataFamilyFirmware::SataFamilyFirmware(SataFirmwareSpec spec)
    : spec_(std::move(spec)), model_(spec_, state_) {
    const auto& g = spec_.geometry;
    std::vector<EventLogEntry> events = spec_.event_log.entries;
    if (spec_.event_log.generated) {
        const auto more = mx_record::generate_events(
            *spec_.event_log.generated, events.empty() ? 1000 : events.back().time_stamp);
        events.insert(events.end(), more.begin(), more.end());
    }
    event_log_ = mx_record::event_log(spec_.event_log, events);

    build_text_ = spec_.build_text.empty()
                      ? mx_record::default_build_text(spec_.firmware_version, g.config_id)
                      : spec_.build_text;
    // The drive keeps the text with a NUL and counts it in the length it reports (16 bits).
    if (build_text_.size() + 1 > 0xFFFF)
        throw std::invalid_argument("build text longer than 65534 bytes");
    // Both regions are half-open and computed in 64 bits so they cannot wrap. Each P/E entry is 2
    // bytes, so a table of 100 entries at 0x1000 ends at 0x10C8, and build text placed at 0x10C0
    // overlaps it.
    const std::uint64_t pec_end = std::uint64_t{spec_.pec.address} + 2 * state_.pec.size();
    const std::uint64_t build_end = std::uint64_t{spec_.build_address} + build_text_.size() + 1;
    if (spec_.build_address < pec_end && spec_.pec.address < build_end)
        throw std::invalid_argument("the build text and the P/E table overlap in drive memory");
    if (pec_end > 0x100000000ull || build_end > 0x100000000ull)
        throw std::invalid_argument("drive memory ends at 4 GiB");
    // Built once here so that a record that does not fit fails the scenario, not a command.
    mx_record::internal_smart(model_.smart_values(false));
}

// The most recent completed burn of that type, searched from the back so a later burn of the same
// type wins; null when there is none.
const Burn* stored_burn(const SataFirmwareState& state, std::uint8_t sub) {
    for (auto it = state.burns.rbegin(); it != state.burns.rend(); ++it)
        if (it->sub == sub) return &*it;
    return nullptr;
}

// `model_` checks the saved state before it replaces the current one.
void SataFamilyFirmware::restore(SataFirmwareState state) {
    model_.check_saved(state);
    state_ = std::move(state);
}

// A restart abandons any burn still in progress.
void SataFamilyFirmware::restart(bool power_lost) {
    model_.restart(power_lost);
    state_.open_burn.reset();
}

// Puts the model into boot mode, keeping the identity's model string and naming the boot service
// model.
void SataFamilyFirmware::power_cut(AtaIdentity& identity) {
    model_.power_cut(FirmwareMode::boot, identity.model, sata_service_model(FirmwareMode::boot));
}

// Refuses feature 0x03 (low byte) only on a virgin drive; every other feature, and every mode but
// virgin, is accepted.
bool SataFamilyFirmware::set_features(std::uint16_t feature) const {
    return !(model_.mode() == FirmwareMode::virgin && (feature & 0xFF) == 0x03);
}

// ---- commands ----

SataAnswer SataFamilyFirmware::read(SataHost&, const SataCommand& cmd, Buf data) {
    // A service image answers first. Its refusal stands while the rule holds; without the rule,
    // the command falls through to the user-firmware handling below.
    if (model_.in_service()) {
        const SataAnswer a = service_read(cmd, data);
        // Without the rule a service image answers outside its set as user firmware does.
        if (a.ok || rule::on(rule::sata_service_set)) {
            // Patches are applied to the served data only on success.
            if (a.ok) model_.apply_patches(cmd.code, cmd.sub, cmd.lba, data);
            return a;
        }
    } else if (model_.mode() != FirmwareMode::user) {
        return SataAnswer::aborted();
    }
    // The challenge is served before `admit`, because a locked drive must still hand one out for
    // the unlock.
    if (cmd.code == mx_code::plain_text_verify) {
        if (sata_wrong_sub(cmd.sub != 0)) return SataAnswer::aborted();
        model_.challenge(kSataChallengeSize, data);
        return done();
    }
    // Every other read needs `model_.admit()` to pass.
    if (!model_.admit()) return SataAnswer::aborted();
    const SataAnswer a = serve_read(cmd, data);
    if (a.ok) model_.apply_patches(cmd.code, cmd.sub, cmd.lba, data);
    return a;
}

SataAnswer SataFamilyFirmware::write(SataHost& host, const SataCommand& cmd, CBuf data) {
    if (model_.in_service()) {
        const SataAnswer a = service_write(host, cmd, data);
        if (a.ok || rule::on(rule::sata_service_set)) return a;
    } else if (model_.mode() != FirmwareMode::user) {
        return SataAnswer::aborted();
    }
    // The unlock and lock request also comes before `admit`, for the same reason as the challenge.
    if (cmd.code == mx_code::cipher_text_verify) return unlock_request(cmd, data);
    if (!model_.admit()) return SataAnswer::aborted();
    if (cmd.code == mx_code::set_device_info) return set_device_info(host, cmd, data);
    return SataAnswer::aborted();
}

SataAnswer SataFamilyFirmware::control(SataHost& host, const SataCommand& cmd) {
    // Starts as a refusal so that, outside service mode, the user handlers below run.
    SataAnswer a = SataAnswer::aborted();
    if (model_.in_service()) a = service_control(host, cmd);
    if (!a.ok && (!model_.in_service() || !rule::on(rule::sata_service_set))) {
        // A virgin drive refuses every user control command.
        if (model_.mode() == FirmwareMode::virgin) return SataAnswer::aborted();
        if (!model_.admit()) return SataAnswer::aborted();
        a = serve_control(host, cmd);
    }
    // A scenario's register override replaces the returned lba of a successful command, again cut
    // to 48 bits.
    if (a.ok)
        if (const auto v = register_override(cmd)) a.lba = *v & 0xFFFFFFFFFFFFull;
    return a;
}

SataAnswer SataFamilyFirmware::serve_control(SataHost& host, const SataCommand& cmd) {
    auto& s = state_;
    // Every command but delete_file and low_level_format takes only sub 0; those two check their
    // own sub ranges below.
    if (cmd.code != mx_code::delete_file && cmd.code != mx_code::low_level_format &&
        sata_wrong_sub(cmd.sub != 0))
        return SataAnswer::aborted();
    switch (cmd.code) {
        case mx_code::build_info:
            // Address in the low 32 bits and length (with NUL) above it; text of 99 bytes at
            // 0x20000000 gives 0x0000006420000000. The constructor keeps the length within 16
            // bits, so it stays under the 48-bit cut.
            return answer(std::uint64_t{spec_.build_address} | std::uint64_t{build_text_.size() + 1}
                                                                   << 32);
        case mx_code::get_pec_addr:
            return answer(spec_.pec.address);
        case mx_code::health_condition:
            return answer(spec_.health);
        case mx_code::reboot:
            reboot(host);
            return done();
        case mx_code::low_level_format:
            if (sata_wrong_sub(cmd.sub > 1)) return SataAnswer::aborted();
            // Sub 1 is a format that keeps the grown bad blocks; sub 0 is a plain format.
            model_.low_level_format(cmd.sub == 1);
            return done();
        case mx_code::delete_file:
            if (sata_wrong_sub(!sata_known_delete_selector(cmd.sub))) return SataAnswer::aborted();
            s.deleted_files.push_back(cmd.sub);
            // Firmware that carries the diagnostic report formats on this selector, keeping
            // the grown bad blocks.
            if (cmd.sub == 3 && has_diag_report()) model_.low_level_format(true);
            return done();
        case mx_code::mark_bad_block:
            // Refused when the table is full.
            return model_.mark_bad_block(cmd.lba) ? done() : SataAnswer::aborted();
        case mx_code::save_pec_table:
            s.pec_saved = true;
            return done();
        case mx_code::set_speed:
            s.speed = cmd.lba;
            return done();
        case mx_code::clean_smart:
            s.smart_cleared = true;
            return done();
        default:
            return SataAnswer::aborted();
    }
}

// `image` is everything downloaded so far and `blocks` the size of the latest segment. An image
// without a valid lab header keeps arriving while segments are full (128 blocks or more). A short
// segment ends it: a broken header is refused, and headerless data is activated with no version.
// An activated image is stored, saving begins, the user model string may change, and the drive
// leaves the bus.
SataFamilyFirmware::Download SataFamilyFirmware::downloaded(SataHost& host, CBuf image,
                                                            std::uint32_t blocks) {
    const auto parsed = lab_image::parse(image);
    if (parsed.kind != lab_image::Kind::valid) {
        if (blocks >= kFullSegmentBlocks) return Download::more;
        // The last segment came and a lab header still claims more than arrived.
        if (parsed.kind == lab_image::Kind::broken) return Download::refused;
    }
    images_.emplace_back(image.begin(), image.end());
    model_.begin_image_save();
    if (auto user_model = model_.activate(
            parsed.kind == lab_image::Kind::valid ? std::optional(parsed.version) : std::nullopt))
        host.identity.model = *user_model;
    model_.leave(host.leave_bus);
    return Download::activated;
}

// The firmware restarts and drops off the bus while it does; an open burn ends with it.
void SataFamilyFirmware::reboot(SataHost& host) {
    // Dropped before activation, so a burn left half-written never survives a reboot.
    state_.open_burn.reset();
    // A boot image the power cut left runs the firmware a burn stored.
    if (state_.service_mode && state_.burned_version)
        if (auto user_model = model_.activate(state_.burned_version))
            host.identity.model = *user_model;
    model_.reboot(host.leave_bus);
}

// ---- service images ----

SataAnswer SataFamilyFirmware::service_read(const SataCommand& cmd, Buf out) {
    const FirmwareMode m = model_.mode();
    auto& s = state_;
    // Pin words are served only by the boot and loader images, and each read is counted in
    // `pin_reads`.
    if (cmd.code == mx_code::internel_version &&
        (m == FirmwareMode::boot || m == FirmwareMode::loader)) {
        if (sata_wrong_sub(cmd.sub != mx_code::pin_words)) return SataAnswer::aborted();
        ++s.pin_reads;
        serve(out, service_record::pin_words(spec_.pins));
        return done();
    }
    if (cmd.code == mx_code::panic_info && m == FirmwareMode::loader)
        return model_.panic_read(cmd.sub, cmd.lba, out) ? done() : SataAnswer::aborted();
    if (cmd.code == mx_code::test_details && m == FirmwareMode::diag) {
        if (sata_wrong_sub(cmd.sub != mx_code::diag_info)) return SataAnswer::aborted();
        serve(out, model_.diag_record());
        return done();
    }
    // Before any start the spec's status and result are reported. After a start, the first
    // `running_polls` reads report running and count up; later reads report the done status and
    // result. With running_polls 2, reads one and two show running and read three shows done.
    if (cmd.code == mx_code::test_details && m == FirmwareMode::mst) {
        if (sata_wrong_sub(cmd.sub != mx_code::mst_info)) return SataAnswer::aborted();
        const MstSpec& t = spec_.mst;
        std::uint32_t status = t.status, result = t.result;
        if (s.mst_starts > 0) {
            const bool running = s.mst_polls < t.running_polls;
            status = running ? t.running_status : t.done_status;
            if (!running) result = t.done_result;
            if (running) ++s.mst_polls;
        }
        serve(out, service_record::mst_info(t, status, result));
        return done();
    }
    return SataAnswer::aborted();
}

SataAnswer SataFamilyFirmware::service_write(SataHost& host, const SataCommand& cmd, CBuf data) {
    const FirmwareMode m = model_.mode();
    auto& s = state_;
    if (cmd.code == mx_code::set_device_info && m == FirmwareMode::boot) {
        // The boot image takes device info only as exactly one sector.
        if (data.size() != kSataSector) return SataAnswer::aborted();
        return set_device_info(host, cmd, data);
    }
    if (cmd.code == mx_code::burn_firmware && m == FirmwareMode::boot) return burn(cmd, data);
    if (cmd.code == mx_code::test_details && m == FirmwareMode::diag) {
        if (sata_wrong_sub(cmd.sub != mx_code::diag_request) || data.size() != kSataSector)
            return SataAnswer::aborted();
        s.diag_requests.emplace_back(data.begin(), data.end());
        return done();
    }
    if (cmd.code == mx_code::test_config && m == FirmwareMode::mst) {
        if (sata_wrong_sub(cmd.sub != 0) || data.size() != kSataSector)
            return SataAnswer::aborted();
        s.mst_configs.emplace_back(data.begin(), data.end());
        return done();
    }
    return SataAnswer::aborted();
}

SataAnswer SataFamilyFirmware::service_control(SataHost& host, const SataCommand& cmd) {
    const FirmwareMode m = model_.mode();
    auto& s = state_;
    switch (cmd.code) {
        // Reboot is served by boot, diag and MST images; the loader refuses it.
        case mx_code::reboot:
            // The loader has no reboot of its own.
            if (m == FirmwareMode::loader || sata_wrong_sub(cmd.sub != 0))
                return SataAnswer::aborted();
            reboot(host);
            return done();
        case mx_code::low_level_format:
            if (m != FirmwareMode::boot && m != FirmwareMode::loader) return SataAnswer::aborted();
            if (sata_wrong_sub(cmd.sub > 1)) return SataAnswer::aborted();
            model_.low_level_format(cmd.sub == 1);
            return done();
        case mx_code::delete_file:
            if (m != FirmwareMode::boot && m != FirmwareMode::mst) return SataAnswer::aborted();
            if (sata_wrong_sub(!service_delete_selector(cmd.sub))) return SataAnswer::aborted();
            s.deleted_files.push_back(cmd.sub);
            return done();
        case mx_code::test_control:
            if (m != FirmwareMode::mst) return SataAnswer::aborted();
            if (cmd.sub == mx_code::mst_start) {
                ++s.mst_starts;
                s.mst_polls = 0;
                return done();
            }
            if (cmd.sub == mx_code::mst_clean_up) {
                ++s.mst_clean_ups;
                return done();
            }
            return SataAnswer::aborted();
        default:
            return SataAnswer::aborted();
    }
}

// Each chunk's sector offset must equal the sectors already held by the open burn of the same
// type. For example, two 64 KiB chunks go at lba 0 and then lba 128, and a final one at lba
// 0x4000100 (bit 26 set, offset 256) closes the burn.
SataAnswer SataFamilyFirmware::burn(const SataCommand& cmd, CBuf data) {
    if (sata_wrong_sub(!burn_type(cmd.sub))) return SataAnswer::aborted();
    const bool whole_sectors =
        !data.empty() && data.size() <= kBurnChunk && data.size() % kSataSector == 0;
    // Without the size rule any non-empty chunk is accepted, but an empty one is still refused.
    if (!whole_sectors && (rule::on(rule::sata_chunk_size) || data.empty()))
        return SataAnswer::aborted();
    // Bits above 26 have no meaning and are refused.
    if (cmd.lba >> 27) return SataAnswer::aborted();  // only the offset and the last mark
    const std::uint64_t offset = cmd.lba & (kLastChunk - 1);
    const bool last = (cmd.lba & kLastChunk) != 0;
    auto& open = state_.open_burn;
    const bool other_open = open && open->sub != cmd.sub;
    const bool continues = open && offset == open->size / kSataSector;
    if (rule::on(rule::sata_chunk_offset) && (other_open || (offset != 0 && !continues)))
        return SataAnswer::aborted();
    // No chunk may reach past the largest image a burn can hold.
    if (offset * kSataSector + data.size() > service_record::kMaxBurn) return SataAnswer::aborted();
    // Offset 0 always starts a fresh burn, replacing any open one; without the offset rule, a
    // mid-image offset with nothing open also starts one.
    if (offset == 0 || !open) {
        open.emplace();
        open->sub = cmd.sub;
    }
    open->append(offset, data, last);
    // A finished firmware burn records its lab version only when its image has a valid lab header;
    // every finished burn is moved into `burns`.
    if (last) {
        if (open->sub == kFirmwareBurn) {
            const auto parsed = lab_image::parse(open->image);
            if (parsed.kind == lab_image::Kind::valid) state_.burned_version = parsed.version;
        }
        state_.burns.push_back(std::move(*open));
        open.reset();
    }
    return done();
}

SataAnswer SataFamilyFirmware::unlock_request(const SataCommand& cmd, CBuf data) {
    if (sata_wrong_sub(cmd.sub != 0)) return SataAnswer::aborted();
    // Lba 0 locks the drive without looking at the data.
    if (cmd.lba == mx_code::lock_lba) {
        model_.lock();
        return done();
    }
    if (cmd.lba != mx_code::unlock_lba) return SataAnswer::aborted();
    // `respond` checks the data against the encrypted challenge. The key is read from the lab keys
    // file on first use and cached in `key_` for later unlocks.
    const bool ok = model_.respond(data, kSataChallengeSize, [&](CBuf challenge) {
        if (!key_) key_ = KeySettings::load_file(lab_keys_path()).get(KeySettings::sata_key);
        const AES cipher(key_->bytes());
        Bytes expected(challenge.size());
        cipher.encrypt_blocks(challenge, expected);
        return std::optional<Bytes>(std::move(expected));
    });
    return ok ? done() : SataAnswer::aborted();
}

// The text comes with each byte pair exchanged, as ATA strings travel.
SataAnswer SataFamilyFirmware::set_device_info(SataHost& host, const SataCommand& cmd, CBuf data) {
    auto& id = host.identity;
    switch (cmd.sub) {
        case 0:
            // Field widths are 8, 40 and 20 bytes for firmware revision, model and serial.
            id.firmware_rev = mx_record::unswapped_text(data, 8);
            return done();
        case 1:
            id.model = mx_record::unswapped_text(data, 40);
            return done();
        case 2:
            id.serial = mx_record::unswapped_text(data, 20);
            return done();
        default:
            return SataAnswer::aborted();
    }
}

// A report exists when the scenario supplies text or the running firmware version carries one.
bool SataFamilyFirmware::has_diag_report() const {
    return spec_.diag_report || mx_record::carries_diag_report(state_.firmware_version);
}

// Scenario text wins over the report generated from version, geometry and error counts.
std::string SataFamilyFirmware::report_text() const {
    if (spec_.diag_report) return *spec_.diag_report;
    return mx_record::diag_report(state_.firmware_version, spec_.geometry, spec_.ecc, spec_.unecc);
}

SataAnswer SataFamilyFirmware::serve_read(const SataCommand& cmd, Buf out) {
    const auto& s = state_;
    switch (cmd.code) {
        case mx_code::internel_version:
            // Only version subs 3, 5, 6 and 7 exist, and others are refused even without the
            // sub-command rule.
            switch (cmd.sub) {
                case 3:
                    serve(out, mx_record::firmware_version(s.firmware_version));
                    return done();
                case 5:
                    serve(out, mx_record::mcu_version(spec_.versions));
                    return done();
                case 6:
                    serve(out, mx_record::bootloader_version(spec_.versions));
                    return done();
                case 7:
                    serve(out, mx_record::version_type(spec_.versions));
                    return done();
                default:
                    return SataAnswer::aborted();
            }
        case mx_code::get_device_configuration_info: {
            if (sata_wrong_sub(cmd.sub != 0)) return SataAnswer::aborted();
            serve(out, mx_record::device_configuration(spec_.geometry, model_.max_pec()));
            return done();
        }
        case mx_code::get_bbt: {
            if (sata_wrong_sub(cmd.sub > 1)) return SataAnswer::aborted();
            // Sub 1 asks the model for the table with its argument set to true; sub 0 with it
            // false.
            serve(out, model_.bad_block_table(cmd.sub == 1));
            return done();
        }
        case mx_code::internal_smart:
            if (sata_wrong_sub(cmd.sub != 0)) return SataAnswer::aborted();
            serve(out, mx_record::internal_smart(model_.smart_values(false)));
            return done();
        case mx_code::sid: {
            if (sata_wrong_sub(cmd.sub > 1)) return SataAnswer::aborted();
            // One sector holding the SID record: sub 0 carries the PSID and sub 1 the MSID.
            Bytes r(mx_record::kSector);
            ov_record::sid_info(cmd.sub == 0 ? spec_.psid : spec_.msid, r);
            serve(out, r);
            return done();
        }
        case mx_code::read_mem: {
            if (sata_wrong_sub(cmd.sub != 0)) return SataAnswer::aborted();
            // Drive memory holds the P/E table and the build text (with its NUL); a read may
            // start anywhere inside one and runs on into zeros.
            const Bytes pec = model_.pec_bytes();
            Bytes build(build_text_.begin(), build_text_.end());
            build.push_back(0);
            for (const auto& [base, bytes] :
                 {std::pair<std::uint64_t, const Bytes*>{spec_.pec.address, &pec},
                  std::pair<std::uint64_t, const Bytes*>{spec_.build_address, &build}}) {
                // An lba from a region's base through its end is served from that offset, and an
                // lba exactly at the end gives an empty span. The P/E table is tried first, and an
                // lba outside both regions is refused. With the table at 0x1000, lba 0x1010 serves
                // from its 17th byte.
                if (cmd.lba < base || cmd.lba > base + bytes->size()) continue;
                serve(out, CBuf(*bytes).subspan(static_cast<std::size_t>(cmd.lba - base)));
                return done();
            }
            return SataAnswer::aborted();
        }
        case mx_code::event_log:
            if (sata_wrong_sub(cmd.sub != 0)) return SataAnswer::aborted();
            serve(out, event_log_);
            return done();
        case mx_code::panic_info:
            return model_.panic_read(cmd.sub, cmd.lba, out) ? done() : SataAnswer::aborted();
        case mx_code::test_details: {
            // Sub 3 gives the report's length as a little-endian 32-bit word at the start of a
            // zeroed sector, and sub 4 gives the text itself. These two subs are checked whether
            // or not the sub-command rule holds.
            if ((cmd.sub != 3 && cmd.sub != 4) || !has_diag_report()) return SataAnswer::aborted();
            const std::string text = report_text();
            if (cmd.sub == 3) {
                Bytes r(mx_record::kSector, 0);
                put_le<std::uint32_t>(r, 0, static_cast<std::uint32_t>(text.size()));
                serve(out, r);
            } else {
                serve(out, CBuf(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            }
            return done();
        }
        case mx_code::unecc_table:
            if (sata_wrong_sub(cmd.sub != 0)) return SataAnswer::aborted();
            serve(out, mx_record::unecc_table(spec_.ecc, spec_.unecc));
            return done();
        default:
            return SataAnswer::aborted();
    }
}

// The first matching entry wins; an entry without an lba matches any lba.
std::optional<std::uint64_t> SataFamilyFirmware::register_override(const SataCommand& cmd) const {
    for (const auto& r : spec_.returned_lba)
        if (r.code == cmd.code && r.sub == cmd.sub && (!r.lba || *r.lba == cmd.lba)) return r.value;
    return std::nullopt;
}

}  // namespace ssd::lab
