/*
 * Implements the drive both firmware families share. The constructor fills the family's
 * DriveModelState from the scenario description, including generated tables, and builds the panic
 * image and diagnostic record once. The families then call the lock methods (challenge before
 * respond, with admit guarding vendor commands) and the transitions that change the shared state.
 * The record methods render that state into reply buffers through serve.
 */
#include "lab/firmware/drive_model.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>

#include "core/clock.hpp"
#include "lab/firmware/nvme_family_records.hpp"
#include "lab/firmware/refusal_rules.hpp"

namespace ssd::lab {

namespace {

namespace rec = ov_record;

constexpr std::size_t kModelSector = 512;
constexpr std::size_t kVersionField = 8;

// Factory and grown entries share one table of rec::kBbtEntries slots. `what` prefixes the
// message, so a saved state names itself.
void check_tables(const DriveModelState& s, const char* what) {
    if (s.factory_bad_blocks.size() + s.grown_bad_blocks.size() > rec::kBbtEntries)
        throw std::invalid_argument(std::string(what) + "more than 4096 bad blocks");
    if (s.firmware_version.size() > kVersionField)
        throw std::invalid_argument(std::string(what) +
                                    "firmware version longer than 8 characters");
}

}  // namespace

void serve(Buf out, CBuf record) {
    // A record longer than the reply is cut off. A shorter one leaves zeros: a 10-byte record in a
    // 16-byte reply zeroes bytes 10 to 15.
    const std::size_t n = std::min(out.size(), record.size());
    if (n) std::memcpy(out.data(), record.data(), n);
    if (n < out.size()) std::memset(out.data() + n, 0, out.size() - n);
}

DriveModel::DriveModel(const DriveModelSpec& spec, DriveModelState& state)
    : spec_(spec), state_(state) {
    const auto& g = spec_.geometry;
    state_.firmware_version = spec_.firmware_version;
    state_.factory_bad_blocks = spec_.factory_bad_blocks;
    state_.grown_bad_blocks = spec_.grown_bad_blocks;
    for (auto [gen, list] :
         {std::pair{&spec_.generated_factory_bad_blocks, &state_.factory_bad_blocks},
          std::pair{&spec_.generated_grown_bad_blocks, &state_.grown_bad_blocks}}) {
        if (!*gen) continue;
        // taken is rebuilt on each pass, so generated grown blocks also avoid the factory blocks
        // generated just before.
        std::vector<BadBlock> taken = state_.factory_bad_blocks;
        taken.insert(taken.end(), state_.grown_bad_blocks.begin(), state_.grown_bad_blocks.end());
        const auto more = rec::generate_bad_blocks(**gen, g, taken);
        list->insert(list->end(), more.begin(), more.end());
    }
    // Runs after generation, so generated entries count against the table limit too.
    check_tables(state_, "");

    if (spec_.pec.values.size() > g.block_number)
        throw std::invalid_argument("P/E table of " + std::to_string(spec_.pec.values.size()) +
                                    " counts for " + std::to_string(g.block_number) + " blocks");
    state_.pec = spec_.pec.generated ? rec::generate_pec(*spec_.pec.generated, g.block_number)
                                     : std::vector<std::uint16_t>(g.block_number, 0);
    // Explicit counts overwrite the front of the generated or zeroed table, so they may not
    // outnumber the blocks.
    std::copy(spec_.pec.values.begin(), spec_.pec.values.end(), state_.pec.begin());

    if (spec_.panic) {
        std::vector<Bytes> sections;
        // Generated text sections get seeds 1, 2, 3 and so on, in the order they appear.
        std::uint64_t seed = 1;
        for (const auto& s : spec_.panic->sections)
            sections.push_back(
                s.generated_text ? rec::generate_panic_text(*s.generated_text, seed++) : s.data);
        panic_image_ = rec::panic_image(*spec_.panic, sections, spec_.firmware_version);
    }
    diag_record_ = service_record::diag_info(spec_.diag, g);
}

bool DriveModel::in_service() const {
    const FirmwareMode m = mode();
    return m == FirmwareMode::boot || m == FirmwareMode::loader || m == FirmwareMode::mst ||
           m == FirmwareMode::diag;
}

void DriveModel::check_saved(DriveModelState& saved) const {
    // Unlike the scenario's list, a saved P/E table must match the geometry exactly. The clamp
    // below keeps restart from cutting more grown entries than exist.
    if (saved.pec.size() != spec_.geometry.block_number)
        throw std::invalid_argument("saved P/E table of " + std::to_string(saved.pec.size()) +
                                    " counts for a drive of " +
                                    std::to_string(spec_.geometry.block_number) + " blocks");
    check_tables(saved, "saved state: ");
    saved.unflushed = std::min(saved.unflushed, saved.grown_bad_blocks.size());
}

// ---- the lock ----

void DriveModel::challenge(std::size_t size, Buf out) {
    Bytes c(size);
    std::random_device rd;
    rec::SeededRandom r((std::uint64_t{rd()} << 32) ^ rd());
    // Only whole 8-byte words are filled. A 20-byte size gets two random words and four zero
    // bytes.
    for (std::size_t i = 0; i + 8 <= c.size(); i += 8) {
        const std::uint64_t v = r.next();
        std::memcpy(c.data() + i, &v, 8);
    }
    serve(out, c);
    // Kept after serving, since respond checks against this copy. A new challenge replaces one
    // that was not answered.
    challenge_ = std::move(c);
    ++stats_.challenges;
}

bool DriveModel::respond(CBuf data, std::size_t size,
                         const std::function<std::optional<Bytes>(CBuf)>& expected) {
    // Copied before it may be spent, so this response is still checked against it.
    std::optional<Bytes> challenge = challenge_;
    // A challenge answers one response, right or wrong.
    if (rule::on(rule::spent_challenge)) challenge_.reset();
    bool ok = false;
    // With answer_length off, a non-empty response of any length is checked.
    const bool fits = data.size() == size || (!rule::on(rule::answer_length) && !data.empty());
    if (challenge && fits) {
        try {
            const auto want = expected(*challenge);
            // Only the response's prefix is compared, and trailing bytes are ignored. A nullopt
            // from expected refuses. With wrong_answer off, any response at least as long as the
            // expected answer opens the lock.
            ok = want && want->size() <= data.size() &&
                 (std::equal(want->begin(), want->end(), data.begin()) ||
                  !rule::on(rule::wrong_answer));
        } catch (const std::exception&) {
            ok = false;  // no key: the drive cannot check, so it refuses
        }
    }
    if (!ok) {
        ++stats_.refused_unlocks;
        return false;
    }
    unlocked_ = true;
    ++stats_.unlocks;
    return true;
}

void DriveModel::lock() {
    unlocked_ = false;
    ++stats_.locks;
}

bool DriveModel::admit() {
    // With the lock rule off, every vendor command is admitted and none is counted as refused.
    if (unlocked_ || !rule::on(rule::lock)) return true;
    ++stats_.refused_while_locked;
    return false;
}

// ---- transitions ----

void DriveModel::relock() {
    unlocked_ = false;
    challenge_.reset();
}

void DriveModel::leave(bool& leave_bus) {
    relock();
    leave_bus = true;
}

void DriveModel::reboot(bool& leave_bus) {
    ++state_.reboots;
    leave(leave_bus);
}

void DriveModel::restart(bool power_lost) {
    relock();
    if (!power_lost) return;
    // Only power loss drops the unflushed tail: 5 grown blocks with 2 unflushed leave 3.
    state_.grown_bad_blocks.resize(state_.grown_bad_blocks.size() - state_.unflushed);
    state_.unflushed = 0;
}

bool DriveModel::activation_drops_table(const std::string& running) const {
    if (!spec_.activation_drops_grown_bad_blocks) return false;
    // Versions compare as strings, and an empty bound is open on that side.
    const bool above = spec_.activation_from.empty() || running >= spec_.activation_from;
    const bool below = spec_.activation_to.empty() || running <= spec_.activation_to;
    return above && below;
}

std::optional<std::string> DriveModel::activate(const std::optional<std::string>& version) {
    // Decided from the version that ran before the new one replaces it.
    const bool drop = activation_drops_table(state_.firmware_version);
    if (version) state_.firmware_version = *version;
    ++state_.activations;
    if (drop) {
        state_.grown_bad_blocks.clear();
        state_.unflushed = 0;
    }
    // Leaving the power-cut service image also clears the burned version, and hands back the user
    // model, leaving user_model empty.
    if (!state_.service_mode) return std::nullopt;
    state_.service_mode.reset();
    state_.burned_version.reset();
    return std::exchange(state_.user_model, std::string());
}

void DriveModel::begin_image_save() {
    // An absolute lab-clock deadline; saving_image turns false once the clock passes it.
    save_until_ = clock().now() + spec_.image_save_seconds;
}

bool DriveModel::saving_image() const {
    return save_until_ && clock().now() < *save_until_;
}

void DriveModel::power_cut(FirmwareMode service, std::string& model, const char* service_model) {
    // Outside a save nothing changes. A drive already in service mode keeps the user model it
    // first saved.
    if (!saving_image() || state_.service_mode) return;
    state_.service_mode = service;
    state_.user_model = model;
    model = service_model;
}

bool DriveModel::is_bad(const BadBlock& b) const {
    for (const auto* list : {&state_.factory_bad_blocks, &state_.grown_bad_blocks})
        if (std::find(list->begin(), list->end(), b) != list->end()) return true;
    return false;
}

bool DriveModel::mark_bad_block(std::uint64_t lba) {
    // For example, lba 0x10000020005 unpacks to block 5, die 2, plane 0 and the flush flag set.
    const BadBlock b{static_cast<std::uint32_t>((lba >> 16) & 0xFF),
                     static_cast<std::uint32_t>((lba >> 24) & 0xFF),
                     static_cast<std::uint32_t>(lba & 0xFFFF)};
    const bool flush = (lba >> 40) & 1;
    auto& s = state_;
    // A block already in either table is not added again, but its mark is still recorded and can
    // still flush.
    if (!is_bad(b)) {
        const bool full =
            s.factory_bad_blocks.size() + s.grown_bad_blocks.size() >= rec::kBbtEntries;
        if (full && rule::on(rule::mark_bounds)) return false;
        s.grown_bad_blocks.push_back(b);
        ++s.unflushed;
    }
    // A flush commits every pending mark, not only this one.
    if (flush) s.unflushed = 0;
    marks_.push_back(MarkRecord{b, flush});
    return true;
}

void DriveModel::low_level_format(bool keep) {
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

// ---- records ----

std::uint32_t DriveModel::max_pec() const {
    const auto& pec = state_.pec;
    // A geometry value wins even over an empty table; otherwise an empty table gives 0.
    return spec_.geometry.max_pec_count.value_or(
        pec.empty() ? 0 : *std::max_element(pec.begin(), pec.end()));
}

Bytes DriveModel::pec_bytes() const {
    Bytes b(state_.pec.size() * 2);
    for (std::size_t i = 0; i < state_.pec.size(); ++i) {
        // For example, a count of 0x0102 becomes bytes 02 01.
        b[2 * i] = static_cast<std::uint8_t>(state_.pec[i]);
        b[2 * i + 1] = static_cast<std::uint8_t>(state_.pec[i] >> 8);
    }
    return b;
}

Bytes DriveModel::bad_block_table(bool factory_only) const {
    static const std::vector<BadBlock> none;
    return rec::bad_block_table(state_.factory_bad_blocks,
                                factory_only ? none : state_.grown_bad_blocks);
}

bool DriveModel::panic_read(std::uint8_t sub, std::uint64_t lba, Buf out) const {
    if (sub == 0) {
        // Sub-command 0 answers even with no panic, reporting size 0.
        Bytes r(kModelSector, 0);
        put_le<std::uint32_t>(r, 0, static_cast<std::uint32_t>(panic_image_.size()));
        serve(out, r);
        return true;
    }
    if (sub != 1 || panic_image_.empty()) return false;
    // For a 1024-byte image, lba 0 to 2 are accepted, and lba 2 serves an all-zero reply.
    if (lba > panic_image_.size() / kModelSector) return false;
    serve(out, CBuf(panic_image_).subspan(static_cast<std::size_t>(lba * kModelSector)));
    return true;
}

std::map<std::string, std::uint64_t> DriveModel::smart_values(bool totals) const {
    std::map<std::string, std::uint64_t> v;
    const auto& pec = state_.pec;
    if (!pec.empty()) {
        // A 64-bit sum holds any number of 16-bit counts. The reported total is capped at 32 bits,
        // and the average rounds down.
        std::uint64_t sum = 0;
        for (std::uint16_t p : pec)
            sum += p;
        v["minPec"] = *std::min_element(pec.begin(), pec.end());
        v["maxPec"] = *std::max_element(pec.begin(), pec.end());
        v["averagePec"] = sum / pec.size();
        if (totals) v["sumOfPec"] = std::min<std::uint64_t>(sum, 0xFFFFFFFFu);
    }
    v["grownBadBlkCnt"] = state_.grown_bad_blocks.size();
    if (totals)
        v["totalBadBlockCountInLifeTime"] =
            state_.factory_bad_blocks.size() + state_.grown_bad_blocks.size();
    // Counters the scenario gives win over the ones the tables imply; clean_smart zeroes them.
    for (const auto& [name, value] : spec_.internal_smart)
        v[name] = state_.smart_cleared ? 0 : value;
    return v;
}

void DriveModel::apply_patches(std::uint8_t code, std::uint8_t sub, std::uint64_t lba,
                               Buf out) const {
    for (const auto& p : spec_.patches) {
        // A patch without an lba applies to every lba. Later patches overwrite earlier ones where
        // they overlap, and bytes past the reply are dropped.
        if (p.code != code || p.sub != sub || (p.lba && *p.lba != lba)) continue;
        if (p.offset >= out.size()) continue;
        const std::size_t n = std::min(p.bytes.size(), out.size() - p.offset);
        if (n) std::memcpy(out.data() + p.offset, p.bytes.data(), n);
    }
}

}  // namespace ssd::lab
