/*
 * Answers vendor commands from a table: replies_ holds each reply once, exact_ indexes the replies
 * tied to one lba and any_lba_ those matching every lba of a code and sub-command. read, write and
 * control each take their status from find, which consults both indexes, and then log the call
 * through record.
 */
#include "lab/firmware/table_firmware.hpp"

#include <algorithm>
#include <cstring>

namespace ssd::lab {

namespace {

constexpr std::uint64_t kLbaMask = (std::uint64_t{1} << 48) - 1;

// Packs code into bits 63:56, sub into 55:48 and the lba below them: code 0x12, sub 0x34, lba 5
// give 0x1234000000000005.
std::uint64_t exact_key(std::uint8_t code, std::uint8_t sub, std::uint64_t lba) {
    return std::uint64_t{code} << 56 | std::uint64_t{sub} << 48 | (lba & kLbaMask);
}

}  // namespace

TableFirmware::TableFirmware(std::vector<VendorReply> table, std::uint16_t unknown_read_status)
    : unknown_read_status_(unknown_read_status) {
    for (auto& r : table)
        set_reply(std::move(r));
}

void TableFirmware::set_reply(VendorReply reply) {
    if (!reply.lba) {
        const std::uint16_t feature = static_cast<std::uint16_t>(reply.code << 8 | reply.sub);
        if (auto f = any_lba_.find(feature); f != any_lba_.end()) {
            // A repeated key overwrites the stored reply in place, so the indices already held in
            // both maps stay valid.
            replies_[f->second] = std::move(reply);
            return;
        }
        // The index is taken before push_back, so it is the position the new reply lands at.
        any_lba_[feature] = replies_.size();
    } else {
        const std::uint64_t key = exact_key(reply.code, reply.sub, *reply.lba);
        if (auto f = exact_.find(key); f != exact_.end()) {
            replies_[f->second] = std::move(reply);
            return;
        }
        exact_[key] = replies_.size();
    }
    replies_.push_back(std::move(reply));
}

const VendorReply* TableFirmware::find(const VendorCommand& cmd) const {
    // An exact lba match wins over a reply for any lba.
    if (auto e = exact_.find(exact_key(cmd.code, cmd.sub, cmd.lba)); e != exact_.end())
        return &replies_[e->second];
    if (auto a = any_lba_.find(cmd.feature()); a != any_lba_.end()) return &replies_[a->second];
    return nullptr;
}

void TableFirmware::record(Kind kind, const VendorCommand& cmd, CBuf data, std::uint16_t status) {
    if (!recording) return;
    received_.push_back(Received{kind, cmd, Bytes(data.begin(), data.end()), status});
}

std::uint16_t TableFirmware::read(DriveState&, const VendorCommand& cmd, Buf data) {
    const VendorReply* r = find(cmd);
    const std::uint16_t status = r ? r->status : unknown_read_status_;
    // Only a known command with status 0 writes data; otherwise the buffer is left untouched.
    if (r && status == 0) {
        const std::size_t n = std::min(data.size(), r->data.size());
        if (n) std::memcpy(data.data(), r->data.data(), n);
        // Zero-fills past the reply: a 16-byte reply into a 512-byte transfer leaves 496 zero
        // bytes.
        if (n < data.size()) std::memset(data.data() + n, 0, data.size() - n);
    }
    record(Kind::read, cmd, {}, status);
    return status;
}

std::uint16_t TableFirmware::write(DriveState&, const VendorCommand& cmd, CBuf data) {
    const VendorReply* r = find(cmd);
    // Writes with no table entry succeed.
    const std::uint16_t status = r ? r->status : 0;
    record(Kind::write, cmd, data, status);
    return status;
}

std::uint16_t TableFirmware::control(DriveState&, const VendorCommand& cmd) {
    const VendorReply* r = find(cmd);
    const std::uint16_t status = r ? r->status : 0;
    record(Kind::control, cmd, {}, status);
    return status;
}

}  // namespace ssd::lab
