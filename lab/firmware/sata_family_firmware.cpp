#include "lab/firmware/sata_family_firmware.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "core/lab_firmware_image.hpp"
#include "disk_utils/aes.hpp"
#include "lab/firmware/handshake.hpp"
#include "lab/firmware/nvme_family_records.hpp"
#include "lab/firmware/sata_family_records.hpp"
#include "lab/firmware/sata_vendor_codes.hpp"

namespace ssd::lab {

namespace {

constexpr std::size_t kSataChallengeSize = 512;
// A segment of fewer blocks ends an image that has no lab header.
constexpr std::uint32_t kFullSegmentBlocks = 128;
constexpr std::size_t kSataSector = 512;
constexpr std::size_t kBurnChunk = 65536;
constexpr std::uint64_t kLastChunk = 1ull << 26;

// Copies `record` to the front of `out` and zero-fills the rest: a reply of any length gets
// the record from its start.
void serve_sata(Buf out, CBuf record) {
    const std::size_t n = std::min(out.size(), record.size());
    if (n) std::memcpy(out.data(), record.data(), n);
    if (n < out.size()) std::memset(out.data() + n, 0, out.size() - n);
}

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

bool burn_type(std::uint8_t sub) {
    return sub == 1 || sub == 4 || sub == 5 || sub == 7;  // loader, OPAL, firmware, userb
}

SataAnswer done() {
    return SataAnswer{};
}

SataAnswer answer(std::uint64_t lba) {
    return SataAnswer{true, lba & 0xFFFFFFFFFFFFull};
}

}  // namespace

SataFamilyFirmware::SataFamilyFirmware(SataFirmwareSpec spec) : spec_(std::move(spec)) {
    const auto& g = spec_.geometry;
    if (spec_.firmware_version.size() > 8)
        throw std::invalid_argument("firmware version longer than 8 characters");
    state_.firmware_version = spec_.firmware_version;
    state_.factory_bad_blocks = spec_.factory_bad_blocks;
    state_.grown_bad_blocks = spec_.grown_bad_blocks;
    for (auto [gen, list] :
         {std::pair{&spec_.generated_factory_bad_blocks, &state_.factory_bad_blocks},
          std::pair{&spec_.generated_grown_bad_blocks, &state_.grown_bad_blocks}}) {
        if (!*gen) continue;
        std::vector<BadBlock> taken = state_.factory_bad_blocks;
        taken.insert(taken.end(), state_.grown_bad_blocks.begin(), state_.grown_bad_blocks.end());
        const auto more = ov_record::generate_bad_blocks(**gen, g, taken);
        list->insert(list->end(), more.begin(), more.end());
    }
    if (state_.factory_bad_blocks.size() + state_.grown_bad_blocks.size() > ov_record::kBbtEntries)
        throw std::invalid_argument("more than 4096 bad blocks");

    if (spec_.pec.values.size() > g.block_number)
        throw std::invalid_argument("P/E table of " + std::to_string(spec_.pec.values.size()) +
                                    " counts for " + std::to_string(g.block_number) + " blocks");
    state_.pec = spec_.pec.generated ? ov_record::generate_pec(*spec_.pec.generated, g.block_number)
                                     : std::vector<std::uint16_t>(g.block_number, 0);
    std::copy(spec_.pec.values.begin(), spec_.pec.values.end(), state_.pec.begin());

    std::vector<EventLogEntry> events = spec_.event_log.entries;
    if (spec_.event_log.generated) {
        const auto more = mx_record::generate_events(
            *spec_.event_log.generated, events.empty() ? 1000 : events.back().time_stamp);
        events.insert(events.end(), more.begin(), more.end());
    }
    event_log_ = mx_record::event_log(spec_.event_log, events);

    if (spec_.panic) {
        std::vector<Bytes> sections;
        std::uint64_t seed = 1;
        for (const auto& s : spec_.panic->sections)
            sections.push_back(s.generated_text
                                   ? ov_record::generate_panic_text(*s.generated_text, seed++)
                                   : s.data);
        panic_image_ = ov_record::panic_image(*spec_.panic, sections, spec_.firmware_version);
    }

    build_text_ = spec_.build_text.empty()
                      ? mx_record::default_build_text(spec_.firmware_version, g.config_id)
                      : spec_.build_text;
    // The drive keeps the text with a NUL and counts it in the length it reports (16 bits).
    if (build_text_.size() + 1 > 0xFFFF)
        throw std::invalid_argument("build text longer than 65534 bytes");
    const std::uint64_t pec_end = std::uint64_t{spec_.pec.address} + 2 * state_.pec.size();
    const std::uint64_t build_end = std::uint64_t{spec_.build_address} + build_text_.size() + 1;
    if (spec_.build_address < pec_end && spec_.pec.address < build_end)
        throw std::invalid_argument("the build text and the P/E table overlap in drive memory");
    if (pec_end > 0x100000000ull || build_end > 0x100000000ull)
        throw std::invalid_argument("drive memory ends at 4 GiB");
    // Built once here so that a record that does not fit fails the scenario, not a command.
    mx_record::internal_smart(internal_smart_values());
    diag_record_ = service_record::diag_info(spec_.diag, g);
}

const Burn* stored_burn(const SataFirmwareState& state, std::uint8_t sub) {
    for (auto it = state.burns.rbegin(); it != state.burns.rend(); ++it)
        if (it->sub == sub) return &*it;
    return nullptr;
}

void SataFamilyFirmware::restore(SataFirmwareState state) {
    if (state.pec.size() != spec_.geometry.block_number)
        throw std::invalid_argument("saved P/E table of " + std::to_string(state.pec.size()) +
                                    " counts for a drive of " +
                                    std::to_string(spec_.geometry.block_number) + " blocks");
    if (state.factory_bad_blocks.size() + state.grown_bad_blocks.size() > ov_record::kBbtEntries)
        throw std::invalid_argument("saved bad-block tables hold more than 4096 entries");
    if (state.firmware_version.size() > 8)
        throw std::invalid_argument("saved firmware version longer than 8 characters");
    state.unflushed = std::min(state.unflushed, state.grown_bad_blocks.size());
    state_ = std::move(state);
}

void SataFamilyFirmware::power_on() {
    unlocked_ = false;
    challenge_.reset();
    state_.open_burn.reset();
    state_.grown_bad_blocks.resize(state_.grown_bad_blocks.size() - state_.unflushed);
    state_.unflushed = 0;
}

bool SataFamilyFirmware::set_features(std::uint16_t feature) const {
    return !(spec_.mode == SataFirmwareMode::virgin && (feature & 0xFF) == 0x03);
}

// ---- commands ----

bool SataFamilyFirmware::in_service() const {
    return spec_.mode != SataFirmwareMode::user && spec_.mode != SataFirmwareMode::virgin;
}

SataAnswer SataFamilyFirmware::read(SataHost&, const SataCommand& cmd, Buf data) {
    if (in_service()) {
        const SataAnswer a = service_read(cmd, data);
        if (a.ok) apply_patches(cmd, data);
        return a;
    }
    if (spec_.mode != SataFirmwareMode::user) return SataAnswer::aborted();
    if (cmd.code == mx_code::plain_text_verify) {
        if (cmd.sub != 0) return SataAnswer::aborted();
        Bytes c(kSataChallengeSize);
        std::random_device rd;
        ov_record::SeededRandom r((std::uint64_t{rd()} << 32) ^ rd());
        for (std::size_t i = 0; i < c.size(); i += 8) {
            const std::uint64_t v = r.next();
            std::memcpy(c.data() + i, &v, 8);
        }
        serve_sata(data, c);
        challenge_ = std::move(c);
        ++stats_.challenges;
        return done();
    }
    if (!unlocked_) {
        ++stats_.refused_while_locked;
        return SataAnswer::aborted();
    }
    const SataAnswer a = serve_read(cmd, data);
    if (a.ok) apply_patches(cmd, data);
    return a;
}

SataAnswer SataFamilyFirmware::write(SataHost& host, const SataCommand& cmd, CBuf data) {
    if (in_service()) return service_write(host, cmd, data);
    if (spec_.mode != SataFirmwareMode::user) return SataAnswer::aborted();
    if (cmd.code == mx_code::cipher_text_verify) return unlock_request(cmd, data);
    if (!unlocked_) {
        ++stats_.refused_while_locked;
        return SataAnswer::aborted();
    }
    if (cmd.code == mx_code::set_device_info) return set_device_info(host, cmd, data);
    return SataAnswer::aborted();
}

SataAnswer SataFamilyFirmware::control(SataHost& host, const SataCommand& cmd) {
    if (in_service()) {
        SataAnswer a = service_control(host, cmd);
        if (a.ok)
            if (const auto v = register_override(cmd)) a.lba = *v & 0xFFFFFFFFFFFFull;
        return a;
    }
    if (spec_.mode != SataFirmwareMode::user) return SataAnswer::aborted();
    if (!unlocked_) {
        ++stats_.refused_while_locked;
        return SataAnswer::aborted();
    }
    SataAnswer a = serve_control(host, cmd);
    if (a.ok)
        if (const auto v = register_override(cmd)) a.lba = *v & 0xFFFFFFFFFFFFull;
    return a;
}

SataAnswer SataFamilyFirmware::serve_control(SataHost& host, const SataCommand& cmd) {
    auto& s = state_;
    if (cmd.code != mx_code::delete_file && cmd.code != mx_code::low_level_format && cmd.sub != 0)
        return SataAnswer::aborted();
    switch (cmd.code) {
        case mx_code::build_info:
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
            if (cmd.sub > 1) return SataAnswer::aborted();
            low_level_format(cmd.sub == 1);
            return done();
        case mx_code::delete_file:
            if (!sata_known_delete_selector(cmd.sub)) return SataAnswer::aborted();
            s.deleted_files.push_back(cmd.sub);
            // Firmware that carries the diagnostic report formats on this selector, keeping
            // the grown bad blocks.
            if (cmd.sub == 3 && has_diag_report()) low_level_format(true);
            return done();
        case mx_code::mark_bad_block:
            return mark_bad_block(cmd);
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

SataFamilyFirmware::Download SataFamilyFirmware::downloaded(SataHost& host, CBuf image,
                                                            std::uint32_t blocks) {
    const auto parsed = lab_image::parse(image);
    if (parsed.kind != lab_image::Kind::valid) {
        if (blocks >= kFullSegmentBlocks) return Download::more;
        // The last segment came and a lab header still claims more than arrived.
        if (parsed.kind == lab_image::Kind::broken) return Download::refused;
    }
    if (parsed.kind == lab_image::Kind::valid) state_.firmware_version = parsed.version;
    images_.emplace_back(image.begin(), image.end());
    ++state_.activations;
    if (spec_.activation_drops_grown_bad_blocks) {
        state_.grown_bad_blocks.clear();
        state_.unflushed = 0;
    }
    leave(host);
    return Download::activated;
}

// The firmware restarts and drops off the bus while it does; an open burn ends with it.
void SataFamilyFirmware::reboot(SataHost& host) {
    ++state_.reboots;
    state_.open_burn.reset();
    leave(host);
}

// ---- service images ----

SataAnswer SataFamilyFirmware::service_read(const SataCommand& cmd, Buf out) {
    const SataFirmwareMode m = spec_.mode;
    auto& s = state_;
    if (cmd.code == mx_code::internel_version &&
        (m == SataFirmwareMode::boot || m == SataFirmwareMode::loader)) {
        if (cmd.sub != mx_code::pin_words) return SataAnswer::aborted();
        ++s.pin_reads;
        serve_sata(out, service_record::pin_words(spec_.pins));
        return done();
    }
    if (cmd.code == mx_code::panic_info && m == SataFirmwareMode::loader)
        return panic_read(cmd, out);
    if (cmd.code == mx_code::test_details && m == SataFirmwareMode::diag) {
        if (cmd.sub != mx_code::diag_info) return SataAnswer::aborted();
        serve_sata(out, diag_record_);
        return done();
    }
    if (cmd.code == mx_code::test_details && m == SataFirmwareMode::mst) {
        if (cmd.sub != mx_code::mst_info) return SataAnswer::aborted();
        const MstSpec& t = spec_.mst;
        std::uint32_t status = t.status, result = t.result;
        if (s.mst_starts > 0) {
            const bool running = s.mst_polls < t.running_polls;
            status = running ? t.running_status : t.done_status;
            if (!running) result = t.done_result;
            if (running) ++s.mst_polls;
        }
        serve_sata(out, service_record::mst_info(t, status, result));
        return done();
    }
    return SataAnswer::aborted();
}

SataAnswer SataFamilyFirmware::service_write(SataHost& host, const SataCommand& cmd, CBuf data) {
    const SataFirmwareMode m = spec_.mode;
    auto& s = state_;
    if (cmd.code == mx_code::set_device_info && m == SataFirmwareMode::boot) {
        if (data.size() != kSataSector) return SataAnswer::aborted();
        return set_device_info(host, cmd, data);
    }
    if (cmd.code == mx_code::burn_firmware && m == SataFirmwareMode::boot) return burn(cmd, data);
    if (cmd.code == mx_code::test_details && m == SataFirmwareMode::diag) {
        if (cmd.sub != mx_code::diag_request || data.size() != kSataSector)
            return SataAnswer::aborted();
        s.diag_requests.emplace_back(data.begin(), data.end());
        return done();
    }
    if (cmd.code == mx_code::test_config && m == SataFirmwareMode::mst) {
        if (cmd.sub != 0 || data.size() != kSataSector) return SataAnswer::aborted();
        s.mst_configs.emplace_back(data.begin(), data.end());
        return done();
    }
    return SataAnswer::aborted();
}

SataAnswer SataFamilyFirmware::service_control(SataHost& host, const SataCommand& cmd) {
    const SataFirmwareMode m = spec_.mode;
    auto& s = state_;
    switch (cmd.code) {
        case mx_code::reboot:
            // The loader has no reboot of its own.
            if (m == SataFirmwareMode::loader || cmd.sub != 0) return SataAnswer::aborted();
            reboot(host);
            return done();
        case mx_code::low_level_format:
            if (m != SataFirmwareMode::boot && m != SataFirmwareMode::loader)
                return SataAnswer::aborted();
            if (cmd.sub > 1) return SataAnswer::aborted();
            low_level_format(cmd.sub == 1);
            return done();
        case mx_code::delete_file:
            if (m != SataFirmwareMode::boot && m != SataFirmwareMode::mst)
                return SataAnswer::aborted();
            if (!service_delete_selector(cmd.sub)) return SataAnswer::aborted();
            s.deleted_files.push_back(cmd.sub);
            return done();
        case mx_code::test_control:
            if (m != SataFirmwareMode::mst) return SataAnswer::aborted();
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

SataAnswer SataFamilyFirmware::burn(const SataCommand& cmd, CBuf data) {
    if (!burn_type(cmd.sub)) return SataAnswer::aborted();
    if (data.empty() || data.size() > kBurnChunk || data.size() % kSataSector)
        return SataAnswer::aborted();
    if (cmd.lba >> 27) return SataAnswer::aborted();  // only the offset and the last mark
    const std::uint64_t offset = cmd.lba & (kLastChunk - 1);
    const bool last = (cmd.lba & kLastChunk) != 0;
    auto& open = state_.open_burn;
    if (open && open->sub != cmd.sub) return SataAnswer::aborted();  // another burn is open
    if (offset != 0 && (!open || offset != open->size / kSataSector)) return SataAnswer::aborted();
    if (offset * kSataSector + data.size() > service_record::kMaxBurn) return SataAnswer::aborted();
    if (offset == 0) {
        open.emplace();
        open->sub = cmd.sub;
    }
    open->append(offset, data, last);
    if (last) {
        state_.burns.push_back(std::move(*open));
        open.reset();
    }
    return done();
}

void SataFamilyFirmware::leave(SataHost& host) {
    unlocked_ = false;
    challenge_.reset();
    host.leave_bus = true;
}

SataAnswer SataFamilyFirmware::unlock_request(const SataCommand& cmd, CBuf data) {
    if (cmd.sub != 0) return SataAnswer::aborted();
    if (cmd.lba == mx_code::lock_lba) {
        unlocked_ = false;
        ++stats_.locks;
        return done();
    }
    if (cmd.lba != mx_code::unlock_lba) return SataAnswer::aborted();
    // A challenge answers one response, right or wrong.
    std::optional<Bytes> challenge = std::move(challenge_);
    challenge_.reset();
    bool ok = false;
    if (challenge && data.size() == kSataChallengeSize) {
        try {
            if (!key_) key_ = KeySettings::load_file(lab_keys_path()).get(KeySettings::sata_key);
            const AES cipher(key_->bytes());
            Bytes expected(kSataChallengeSize);
            cipher.encrypt_blocks(*challenge, expected);
            ok = std::equal(expected.begin(), expected.end(), data.begin());
        } catch (const std::exception&) {
            ok = false;  // no key: the drive cannot check, so it refuses
        }
    }
    if (!ok) {
        ++stats_.refused_unlocks;
        return SataAnswer::aborted();
    }
    unlocked_ = true;
    ++stats_.unlocks;
    return done();
}

// The text comes with each byte pair exchanged, as ATA strings travel.
SataAnswer SataFamilyFirmware::set_device_info(SataHost& host, const SataCommand& cmd, CBuf data) {
    auto& id = host.identity;
    switch (cmd.sub) {
        case 0:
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

bool SataFamilyFirmware::is_bad(const BadBlock& b) const {
    for (const auto* list : {&state_.factory_bad_blocks, &state_.grown_bad_blocks})
        if (std::find(list->begin(), list->end(), b) != list->end()) return true;
    return false;
}

// The lba packs block (bits 0-15), die (16-23), plane (24-31) and the flush flag (bit 40).
SataAnswer SataFamilyFirmware::mark_bad_block(const SataCommand& cmd) {
    const BadBlock b{static_cast<std::uint32_t>((cmd.lba >> 16) & 0xFF),
                     static_cast<std::uint32_t>((cmd.lba >> 24) & 0xFF),
                     static_cast<std::uint32_t>(cmd.lba & 0xFFFF)};
    const bool flush = (cmd.lba >> 40) & 1;
    auto& s = state_;
    if (!is_bad(b)) {
        if (s.factory_bad_blocks.size() + s.grown_bad_blocks.size() >= ov_record::kBbtEntries)
            return SataAnswer::aborted();  // the table is full
        s.grown_bad_blocks.push_back(b);
        ++s.unflushed;
    }
    if (flush) s.unflushed = 0;
    marks_.push_back(MarkRecord{b, flush});
    return done();
}

// A format erases every block once. The P/E counts survive it only when they were saved
// first; otherwise the drive starts counting again.
void SataFamilyFirmware::low_level_format(bool keep) {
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

bool SataFamilyFirmware::has_diag_report() const {
    return spec_.diag_report || mx_record::carries_diag_report(state_.firmware_version);
}

std::string SataFamilyFirmware::report_text() const {
    if (spec_.diag_report) return *spec_.diag_report;
    return mx_record::diag_report(state_.firmware_version, spec_.geometry, spec_.ecc, spec_.unecc);
}

Bytes SataFamilyFirmware::pec_bytes() const {
    Bytes b(state_.pec.size() * 2);
    for (std::size_t i = 0; i < state_.pec.size(); ++i) {
        b[2 * i] = static_cast<std::uint8_t>(state_.pec[i]);
        b[2 * i + 1] = static_cast<std::uint8_t>(state_.pec[i] >> 8);
    }
    return b;
}

std::map<std::string, std::uint64_t> SataFamilyFirmware::internal_smart_values() const {
    std::map<std::string, std::uint64_t> v;
    const auto& pec = state_.pec;
    if (!pec.empty()) {
        std::uint64_t sum = 0;
        for (std::uint16_t p : pec)
            sum += p;
        v["minPec"] = *std::min_element(pec.begin(), pec.end());
        v["maxPec"] = *std::max_element(pec.begin(), pec.end());
        v["averagePec"] = sum / pec.size();
    }
    v["grownBadBlkCnt"] = state_.grown_bad_blocks.size();
    // Counters the scenario gives win over the ones the tables imply; clean_smart zeroes them.
    for (const auto& [name, value] : spec_.internal_smart)
        v[name] = state_.smart_cleared ? 0 : value;
    return v;
}

SataAnswer SataFamilyFirmware::serve_read(const SataCommand& cmd, Buf out) {
    const auto& s = state_;
    switch (cmd.code) {
        case mx_code::internel_version:
            switch (cmd.sub) {
                case 3:
                    serve_sata(out, mx_record::firmware_version(s.firmware_version));
                    return done();
                case 5:
                    serve_sata(out, mx_record::mcu_version(spec_.versions));
                    return done();
                case 6:
                    serve_sata(out, mx_record::bootloader_version(spec_.versions));
                    return done();
                case 7:
                    serve_sata(out, mx_record::version_type(spec_.versions));
                    return done();
                default:
                    return SataAnswer::aborted();
            }
        case mx_code::get_device_configuration_info: {
            if (cmd.sub != 0) return SataAnswer::aborted();
            const std::uint32_t max_pec = spec_.geometry.max_pec_count.value_or(
                s.pec.empty() ? 0 : *std::max_element(s.pec.begin(), s.pec.end()));
            serve_sata(out, mx_record::device_configuration(spec_.geometry, max_pec));
            return done();
        }
        case mx_code::get_bbt: {
            if (cmd.sub > 1) return SataAnswer::aborted();
            static const std::vector<BadBlock> none;
            serve_sata(out, ov_record::bad_block_table(s.factory_bad_blocks,
                                                       cmd.sub == 1 ? none : s.grown_bad_blocks));
            return done();
        }
        case mx_code::internal_smart:
            if (cmd.sub != 0) return SataAnswer::aborted();
            serve_sata(out, mx_record::internal_smart(internal_smart_values()));
            return done();
        case mx_code::sid: {
            if (cmd.sub > 1) return SataAnswer::aborted();
            Bytes r(mx_record::kSector);
            ov_record::sid_info(cmd.sub == 0 ? spec_.psid : spec_.msid, r);
            serve_sata(out, r);
            return done();
        }
        case mx_code::read_mem: {
            if (cmd.sub != 0) return SataAnswer::aborted();
            // Drive memory holds the P/E table and the build text (with its NUL); a read may
            // start anywhere inside one and runs on into zeros.
            const Bytes pec = pec_bytes();
            Bytes build(build_text_.begin(), build_text_.end());
            build.push_back(0);
            for (const auto& [base, bytes] :
                 {std::pair<std::uint64_t, const Bytes*>{spec_.pec.address, &pec},
                  std::pair<std::uint64_t, const Bytes*>{spec_.build_address, &build}}) {
                if (cmd.lba < base || cmd.lba > base + bytes->size()) continue;
                serve_sata(out, CBuf(*bytes).subspan(static_cast<std::size_t>(cmd.lba - base)));
                return done();
            }
            return SataAnswer::aborted();
        }
        case mx_code::event_log:
            if (cmd.sub != 0) return SataAnswer::aborted();
            serve_sata(out, event_log_);
            return done();
        case mx_code::panic_info:
            return panic_read(cmd, out);
        case mx_code::test_details: {
            if ((cmd.sub != 3 && cmd.sub != 4) || !has_diag_report()) return SataAnswer::aborted();
            const std::string text = report_text();
            if (cmd.sub == 3) {
                Bytes r(mx_record::kSector, 0);
                put_le<std::uint32_t>(r, 0, static_cast<std::uint32_t>(text.size()));
                serve_sata(out, r);
            } else {
                serve_sata(out,
                           CBuf(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            }
            return done();
        }
        case mx_code::unecc_table:
            if (cmd.sub != 0) return SataAnswer::aborted();
            serve_sata(out, mx_record::unecc_table(spec_.ecc, spec_.unecc));
            return done();
        default:
            return SataAnswer::aborted();
    }
}

// Sub-command 0: the image size in the first word; 1: the image from sector `lba` on.
SataAnswer SataFamilyFirmware::panic_read(const SataCommand& cmd, Buf out) const {
    if (cmd.sub == 0) {
        Bytes r(mx_record::kSector, 0);
        put_le<std::uint32_t>(r, 0, static_cast<std::uint32_t>(panic_image_.size()));
        serve_sata(out, r);
        return done();
    }
    if (cmd.sub != 1 || panic_image_.empty()) return SataAnswer::aborted();
    if (cmd.lba > panic_image_.size() / kSataSector) return SataAnswer::aborted();
    serve_sata(out, CBuf(panic_image_).subspan(static_cast<std::size_t>(cmd.lba * kSataSector)));
    return done();
}

void SataFamilyFirmware::apply_patches(const SataCommand& cmd, Buf out) const {
    for (const auto& p : spec_.patches) {
        if (p.code != cmd.code || p.sub != cmd.sub || (p.lba && *p.lba != cmd.lba)) continue;
        if (p.offset >= out.size()) continue;
        const std::size_t n = std::min(p.bytes.size(), out.size() - p.offset);
        if (n) std::memcpy(out.data() + p.offset, p.bytes.data(), n);
    }
}

std::optional<std::uint64_t> SataFamilyFirmware::register_override(const SataCommand& cmd) const {
    for (const auto& r : spec_.returned_lba)
        if (r.code == cmd.code && r.sub == cmd.sub && (!r.lba || *r.lba == cmd.lba)) return r.value;
    return std::nullopt;
}

}  // namespace ssd::lab
