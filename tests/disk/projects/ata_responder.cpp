/*
 * Implements a scripted SATA drive that plugs into FakePlatform by replacing its on_call and
 * on_taskfile hooks, and puts the earlier hooks back when destroyed. on_call decodes each ATA
 * command: IDENTIFY builds a 512-byte identity record, SET FEATURES is recorded and answered with
 * a scripted result, and vendor command 0xFF is split into code and sub-command and handed to
 * vendor(). vendor() records the call, then answers from the refusals, the built-in challenge and
 * unlock check, the firmware text or the reply table, in that order. The taskfile hook writes
 * registered 48-bit values into the returned registers. A non-zero result is pushed to the front
 * of the fake's result queue.
 */
#include "tests/disk/projects/ata_responder.hpp"

#include <algorithm>
#include <cstring>

#include "core/settings.hpp"
#include "disk/calls/call_records.hpp"
#include "disk/calls/disk_cmd.hpp"
#include "disk_utils/aes.hpp"
#include "lab/tree_paths.hpp"

namespace ssd::test {

using namespace disk_cmd;

namespace {

// Returned when the unlock response does not match; it equals the default result of refuse().
constexpr int REFUSED = -2;
constexpr int IDENTIFY = 0xEC;
constexpr int SET_FEATURES = 0xEF;
constexpr int VENDOR = 0xFF;

// Reads the lab key file from the source tree on each call; only its SATA key is used, to compute
// the expected unlock response.
KeySettings lab_keys() {
    return KeySettings::load_file(std::string(ssd::tree::source_dir()) + "/lab/lab.keys");
}

}  // namespace

// Example: "AB" into 4 bytes starts as 'A','B',' ',' ' and, after each pair is swapped, becomes
// 'B','A',' ',' '. A text longer than `bytes` is cut, and with an odd `bytes` the last byte is
// left where it is.
Bytes ata_string(const std::string& text, std::size_t bytes) {
    Bytes b(bytes, ' ');
    std::memcpy(b.data(), text.data(), std::min(bytes, text.size()));
    for (std::size_t i = 0; i + 1 < bytes; i += 2)
        std::swap(b[i], b[i + 1]);
    return b;
}

// Adds the device on `bus` with a second field of 0 and fills the 512-byte challenge with i*13+5
// cut to a byte (0x05, 0x12, 0x1F, ...). It saves the fake's current hooks before installing its
// own, so the destructor can put them back.
AtaResponder::AtaResponder(FakePlatform& fake, const std::string& name, const std::string& bus)
    : fake_(fake) {
    fake_.devices[name] = FakeDevice{bus, 0};
    challenge_.resize(512);
    for (std::size_t i = 0; i < challenge_.size(); ++i)
        challenge_[i] = static_cast<std::uint8_t>(i * 13 + 5);
    previous_ = std::move(fake_.on_call);
    previous_taskfile_ = std::move(fake_.on_taskfile);
    fake_.on_call = [this](const FakeCall& c, Buf buf) { on_call(c, buf); };
    fake_.on_taskfile = [this](const FakeCall& c, ATA_TASKFILE& tf) {
        // The feature word carries code << 8 | sub-command, so 0x0103 looks up (1, 3);
        // unregistered pairs and other commands leave the task file as the fake set it.
        const auto r = registers_.find({c.feature >> 8, c.feature & 0xFF});
        if (c.cmd != VENDOR || r == registers_.end()) return;
        // Byte i of the registered value goes to the i-th register listed, so bits above 47 are
        // dropped. Example: 0xAB12345678 gives lbal 0x78, lbam 0x56, lbah 0x34, prelbal 0x12,
        // prelbam 0xAB and prelbah 0.
        std::uint8_t* lba[6] = {&tf.lbal,    &tf.lbam,    &tf.lbah,
                                &tf.prelbal, &tf.prelbam, &tf.prelbah};
        for (std::size_t i = 0; i < 6; ++i)
            *lba[i] = static_cast<std::uint8_t>(r->second >> (8 * i));
    };
}

// Each responder restores what was installed before it, so responders on one fake must be
// destroyed in reverse order of construction, as scoped objects are.
AtaResponder::~AtaResponder() {
    fake_.on_call = std::move(previous_);
    fake_.on_taskfile = std::move(previous_taskfile_);
}

// Copies the fixed bytes into each matching read, cut to the shorter of reply and buffer; bytes
// past the reply are not touched here. A later reply for the same pair replaces the earlier one.
void AtaResponder::reply(int code, int subcmd, Bytes bytes) {
    readers_[{code, subcmd}] = [bytes = std::move(bytes)](const AtaVendorCall&, Buf buf) {
        std::copy_n(bytes.begin(), std::min(bytes.size(), buf.size()), buf.begin());
        return 0;
    };
}

void AtaResponder::reply(int code, int subcmd, Reader reader) {
    readers_[{code, subcmd}] = std::move(reader);
}

void AtaResponder::registers(int code, int subcmd, std::uint64_t lba48) {
    // Replaces any earlier value for the pair. The value only reaches a command through the
    // taskfile hook, and only for vendor command 0xFF.
    registers_[{code, subcmd}] = lba48;
}

void AtaResponder::refuse(int code, int subcmd, int result, std::optional<std::uint64_t> lba) {
    // Refusals pile up and are checked in the order they were added, so the first match wins; one
    // without an LBA matches every LBA.
    refusals_.push_back(Refusal{code, subcmd, lba, result});
}

std::vector<AtaVendorCall> AtaResponder::calls_of(int code) const {
    std::vector<AtaVendorCall> out;
    for (const auto& c : calls)
        if (c.code == code) out.push_back(c);
    return out;
}

std::size_t AtaResponder::locks() const {
    return std::count_if(calls.begin(), calls.end(), [](const AtaVendorCall& c) {
        // Lock commands are counted whatever their outcome, because vendor() records a call before
        // checking refusals.
        return c.code == ATA_VU_CIPHER_TEXT_VERIFY && c.lba == 0;
    });
}

// Returns the calls after the first cipher-text verify at LBA 3, whether or not that unlock
// succeeded, or an empty list if none was sent.
std::vector<AtaVendorCall> AtaResponder::after_unlock() const {
    std::vector<AtaVendorCall> out;
    bool unlocked = false;
    for (const auto& c : calls) {
        if (unlocked) out.push_back(c);
        if (c.code == ATA_VU_CIPHER_TEXT_VERIFY && c.lba == 3) unlocked = true;
    }
    return out;
}

int AtaResponder::vendor(const AtaVendorCall& call, Buf buf) {
    // Every vendor command is recorded before it is answered, so refused and failing commands also
    // appear in `calls`; for writes the written data is kept.
    AtaVendorCall recorded = call;
    if (call.writes()) recorded.data.assign(buf.begin(), buf.end());
    calls.push_back(recorded);

    for (const Refusal& r : refusals_)
        if (r.code == call.code && r.subcmd == call.subcmd && (!r.lba || *r.lba == call.lba))
            return r.result;
    // A plain-text verify read returns the same challenge every time.
    if (call.code == ATA_VU_PLAIN_TEXT_VERFIY && (call.flag & ATA_FLAGS_DATA_IN)) {
        std::copy_n(challenge_.begin(), std::min(buf.size(), challenge_.size()), buf.begin());
        return 0;
    }
    // The unlock succeeds only when the written buffer has the challenge's 512-byte size and
    // equals it encrypted with AES under the lab SATA key; anything else gives REFUSED.
    if (call.code == ATA_VU_CIPHER_TEXT_VERIFY && call.lba == 3) {
        Bytes expected(challenge_.size());
        AES(lab_keys().get(KeySettings::sata_key).bytes()).encrypt_blocks(challenge_, expected);
        const bool match = buf.size() == expected.size() &&
                           std::equal(expected.begin(), expected.end(), buf.begin());
        return match ? 0 : REFUSED;
    }
    // The firmware text is the default answer for sub-command 3 of this code, and a reply
    // registered for the pair takes precedence. This branch does not check the data-in flag.
    if (call.code == ATA_VU_INTERNEL_VERSION && call.subcmd == 3 &&
        !readers_.count({call.code, call.subcmd})) {
        const Bytes text = ata_string(firmware, 512);
        std::copy_n(text.begin(), std::min(buf.size(), text.size()), buf.begin());
        return 0;
    }
    // Only reads consult the reply table; writes and non-data commands that are not refused
    // succeed with 0.
    if (call.flag & ATA_FLAGS_DATA_IN) {
        if (auto r = readers_.find({call.code, call.subcmd}); r != readers_.end())
            return r->second(call, buf);
    }
    return 0;
}

void AtaResponder::on_call(const FakeCall& c, Buf buf) {
    int result = 0;
    switch (c.cmd) {
        case IDENTIFY: {
            // The identity record holds serial (20 bytes), product (8) and model (40) as ATA
            // strings at byte offsets 20, 46 and 54; the other bytes stay zero.
            Bytes id(512, 0);
            const Bytes s = ata_string(serial, 20), p = ata_string(product, 8),
                        m = ata_string(model, 40);
            std::copy(s.begin(), s.end(), id.begin() + 20);
            std::copy(p.begin(), p.end(), id.begin() + 46);
            std::copy(m.begin(), m.end(), id.begin() + 54);
            std::copy_n(id.begin(), std::min(id.size(), buf.size()), buf.begin());
            break;
        }
        case SET_FEATURES:
            features.push_back(c.feature);
            result = set_features_result;
            break;
        case VENDOR:
            // The recorded size is the transfer buffer's size. The data starts empty, and vendor()
            // fills it for writes.
            result = vendor(
                AtaVendorCall{c.feature >> 8, c.feature & 0xFF, c.lba, c.flag, {}, buf.size()},
                buf);
            break;
        default:
            break;
    }
    // A zero result leaves the fake's queue alone, so its own scripted results still apply; a
    // non-zero result goes in front of any already queued.
    if (result != 0) fake_.results.push_front(result);
}

}  // namespace ssd::test
