/*
 * A scripted drive that answers NVMe traffic from the fake platform. The constructor registers the
 * device and puts on_call in place of the platform's previous handler; the destructor puts that
 * handler back, so responders nest in reverse order of creation. on_call sends identify to
 * identify() and sends direct vendor commands and the bridge's command-then-data pair to vendor().
 * vendor() records every call, applies refusals, answers the unlock challenge and checks its
 * response, then falls back to the reply table. A nonzero status is pushed onto fake.results.
 */
#include "tests/disk/projects/vendor_responder.hpp"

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

// Status for an unlock response that does not match the challenge encrypted under the lab keys.
constexpr int UNLOCK_REFUSED = -2;

// Read from the source tree's lab/lab.keys on every call. Both the unlock check and LabKeys use
// it, so the drive and the client agree unless a test installs other keys.
KeySettings vendor_lab_keys() {
    return KeySettings::load_file(std::string(ssd::tree::source_dir()) + "/lab/lab.keys");
}

// Identify strings are blank-padded, not NUL-terminated: the field is filled with spaces, then the
// text is copied and cut to `len`.
void put_text(Buf buf, std::size_t offset, std::size_t len, const std::string& s) {
    std::memset(buf.data() + offset, ' ', len);
    std::memcpy(buf.data() + offset, s.data(), std::min(len, s.size()));
}

// Only the bridge path uses this, because the tunnelled command carries its direction in the
// opcode byte rather than in a flag.
int direction_of_opcode(int opcode) {
    return opcode == NVME_VENDOR_OPCODE_READ    ? NVME_FLAGS_DATA_IN
           : opcode == NVME_VENDOR_OPCODE_WRITE ? NVME_FLAGS_DATA_OUT
                                                : NVME_FLAGS_DATA_NONE;
}

}  // namespace

VendorResponder::VendorResponder(FakePlatform& fake, const std::string& name,
                                 const std::string& bus)
    : fake_(fake) {
    // Overwrites any earlier device of the same name, so a nested responder can reuse the
    // fixture's device name.
    fake_.devices[name] = FakeDevice{bus, 0};
    challenge_.resize(4096);
    // A fixed pattern (i*7+3 mod 256) makes the expected XTS answer reproducible from one run to
    // the next.
    for (std::size_t i = 0; i < challenge_.size(); ++i)
        challenge_[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // The lambda captures `this`, so copying is deleted and the destructor must run while `fake`
    // still exists.
    previous_ = std::move(fake_.on_call);
    fake_.on_call = [this](const FakeCall& c, Buf buf) { on_call(c, buf); };
}

VendorResponder::~VendorResponder() {
    fake_.on_call = std::move(previous_);
}

void VendorResponder::reply(int code, int subcmd, Bytes bytes) {
    // Copies min(reply size, buffer size) bytes; the rest of the buffer stays as the caller gave
    // it. A second reply for the same (code, sub-command) replaces the first.
    readers_[{code, subcmd}] = [bytes = std::move(bytes)](const VendorCall&, Buf buf) {
        std::copy_n(bytes.begin(), std::min(bytes.size(), buf.size()), buf.begin());
        return 0;
    };
}

void VendorResponder::reply(int code, int subcmd, Reader reader) {
    readers_[{code, subcmd}] = std::move(reader);
}

// Refusals are kept in order and vendor() returns the first match, so an earlier refusal shadows a
// later one for the same command.
void VendorResponder::refuse(int code, int subcmd, int result, std::optional<std::uint64_t> lba) {
    refusals_.push_back(Refusal{code, subcmd, lba, result});
}

std::vector<VendorCall> VendorResponder::calls_of(int code) const {
    std::vector<VendorCall> out;
    for (const auto& c : calls)
        if (c.code == code) out.push_back(c);
    return out;
}

// Counts lock calls even when they were refused, because vendor() records a call before it checks
// refusals.
std::size_t VendorResponder::locks() const {
    return std::count_if(calls.begin(), calls.end(), [](const VendorCall& c) {
        return c.code == NVME_VU_CIPHER_TEXT_VERIFY && c.lba == 0;
    });
}

// Collects the calls after the first LBA 3 cipher-text call; the challenge and the response
// themselves are left out.
std::vector<VendorCall> VendorResponder::after_unlock() const {
    std::vector<VendorCall> out;
    bool unlocked = false;
    for (const auto& c : calls) {
        if (unlocked) out.push_back(c);
        if (c.code == NVME_VU_CIPHER_TEXT_VERIFY && c.lba == 3) unlocked = true;
    }
    return out;
}

void VendorResponder::identify(Buf buf, int flag) const {
    // A namespace identify, or a buffer too short to hold the product field that ends at byte 72,
    // is left untouched.
    if (flag == NVME_FLAGS_NAMESPACE_IDENTIFY || buf.size() < 72) return;
    put_text(buf, 4, 20, serial);
    put_text(buf, 24, 40, model);
    put_text(buf, 64, 8, product);
}

int VendorResponder::vendor(const VendorCall& call, Buf buf) {
    VendorCall recorded = call;
    // Only writes keep their payload; for reads just the size is recorded.
    if (call.flag == NVME_FLAGS_DATA_OUT) recorded.data.assign(buf.begin(), buf.end());
    calls.push_back(recorded);

    // Recording comes first, so a refused command still shows in calls, locks() and
    // after_unlock().
    for (const Refusal& r : refusals_)
        if (r.code == call.code && r.subcmd == call.subcmd && (!r.lba || *r.lba == call.lba))
            return r.result;
    if (call.code == NVME_VU_PLAIN_TEXT_VERFIY && call.flag == NVME_FLAGS_DATA_IN) {
        std::copy_n(challenge_.begin(), std::min(buf.size(), challenge_.size()), buf.begin());
        return 0;
    }
    // The response passes only if it is 16384 bytes long, begins with the challenge encrypted
    // under the lab keys, and is zero from byte 4096 on. With check_unlock off, this branch is
    // skipped and the call returns 0 further down.
    if (call.code == NVME_VU_CIPHER_TEXT_VERIFY && call.lba == 3 && check_unlock) {
        const KeySettings keys = vendor_lab_keys();
        const Bytes expected = XTSAES(keys.get(KeySettings::nvme_xts_key).bytes(),
                                      keys.get(KeySettings::nvme_xts_tweak).bytes())
                                   .encrypt(challenge_);
        const bool match = buf.size() == 16384 &&
                           std::equal(expected.begin(), expected.end(), buf.begin()) &&
                           std::all_of(buf.begin() + 4096, buf.end(), [](auto b) { return !b; });
        return match ? 0 : UNLOCK_REFUSED;
    }
    // Reply-table lookups happen only for reads; an unknown read returns 0 and leaves the buffer
    // as it was.
    if (call.flag == NVME_FLAGS_DATA_IN) {
        if (auto r = readers_.find({call.code, call.subcmd}); r != readers_.end())
            return r->second(call, buf);
    }
    return 0;
}

void VendorResponder::on_call(const FakeCall& c, Buf buf) {
    int result = 0;
    switch (c.cmd) {
        case NVME_ADMIN_IDENTIFY:
            identify(buf, c.flag);
            break;
        case NVME_VENDOR_COMMAND:
            result = vendor(
                VendorCall{c.feature >> 8, c.feature & 0xFF, c.lba, c.flag, {}, buf.size()}, buf);
            break;
        case NVME_BRIDGE_SEND_COMMAND: {
            // Bridge step one carries an NVMe command record. The feature is the top 16 bits of
            // CDW12; the LBA is the low 16 bits of CDW12 as bits 32–47, joined with CDW13; the
            // size is CDW10 dwords times 4.
            const auto cmd = read_record<NVME_COMMAND>(buf);
            const int feature = static_cast<int>(cmd.CDW12 >> 16);
            const std::uint64_t lba = (std::uint64_t{cmd.CDW12 & 0xFFFF} << 32) | cmd.CDW13;
            pending_ =
                VendorCall{feature >> 8, feature & 0xFF,
                           lba,          direction_of_opcode(static_cast<int>(cmd.CDW0 & 0xFF)),
                           {},           std::size_t{cmd.CDW10} * 4};
            break;
        }
        // The data step consumes the pending command and takes the real size from its buffer. A
        // data step with nothing pending is ignored.
        case NVME_BRIDGE_DATA:
            if (pending_) {
                VendorCall call = *pending_;
                pending_.reset();
                call.size = buf.size();
                result = vendor(call, buf);
            }
            break;
        case NVME_BRIDGE_COMPLETION:
            break;  // a zeroed completion: success
        case NVME_BRIDGE_POWER_DOWN:
        case NVME_BRIDGE_RESET:
        case NVME_BRIDGE_RELINK:
            bridge_requests.push_back(c.cmd);
            break;
        default:
            break;
    }
    // Only failures are pushed, at the front of fake.results; a zero result leaves the queue
    // alone.
    if (result != 0) fake_.results.push_front(result);
}

// Installs the lab key settings process-wide; the destructor clears them with nullopt, so LabKeys
// objects must not overlap.
LabKeys::LabKeys() {
    set_key_settings(vendor_lab_keys());
}

LabKeys::~LabKeys() {
    set_key_settings(std::nullopt);
}

}  // namespace ssd::test
