/*
 * Gives every SCSI target the same submit path: a matching check-condition fault replaces
 * execute(), and either way the result is counted and, when the wire log is enabled, logged.
 * ScsiResult builds GOOD and fixed-format CHECK CONDITION answers. sense_fields reads them back in
 * either format. inquiry serves the shared 36-byte INQUIRY answer that SatTranslator and
 * PlainScsiDisk both use.
 */
#include "lab/devices/scsi_target.hpp"

#include <algorithm>
#include <cstring>

#include "lab/devices/nvme_records.hpp"

namespace ssd::lab {

ScsiResult ScsiResult::good(std::uint32_t moved, bool to_device) {
    ScsiResult r;
    r.moved = moved;
    r.to_device = to_device;
    return r;
}

ScsiResult ScsiResult::check(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    ScsiResult r;
    r.status = scsi::check_condition;
    r.sense[0] = 0x70;  // current error, fixed format
    r.sense[2] = key;
    r.sense[7] = 10;  // additional sense length
    r.sense[12] = asc;
    r.sense[13] = ascq;
    r.sense_len = 18;
    return r;
}

RequestInfo ScsiTarget::describe(CBuf cdb, CBuf) const {
    RequestInfo info;
    if (!cdb.empty()) info.cdb_opcode = cdb[0];
    return info;
}

void ScsiTarget::sense_fields(const ScsiResult& r, std::uint8_t& key, std::uint8_t& asc,
                              std::uint8_t& ascq) {
    // Masking the valid bit reads 0xF0 as 0x70, fixed format. 0x72 and 0x73 are descriptor format,
    // with key, ASC and ASCQ in bytes 1 to 3 instead of 2, 12 and 13.
    const bool descriptor = (r.sense[0] & 0x7F) >= 0x72;
    key = r.sense[descriptor ? 1 : 2] & 0x0F;
    asc = r.sense[descriptor ? 2 : 12];
    ascq = r.sense[descriptor ? 3 : 13];
}

ScsiResult ScsiTarget::submit(CBuf cdb, DataDir dir, Buf data, std::uint32_t timeout_ms,
                              std::optional<SatSense> host_sat) {
    // These are stored before describe and execute, which read them for this request; they stay
    // set until the next submit.
    host_sat_ = host_sat;
    timeout_ms_ = timeout_ms;
    const RequestInfo info = describe(cdb, data);
    ScsiResult r;
    // A hit skips execute entirely, so the drive never sees the command.
    if (const Fault* f = faults_.hit(FaultKind::check_condition, info))
        r = ScsiResult::check(f->sense_key, f->asc, f->ascq);
    else
        r = execute(cdb, dir, data);

    auto& c = log_.counters;
    ++c.cdbs;
    if (info.cdb_opcode) ++c.cdb_by_opcode[*info.cdb_opcode];
    if (info.bridge_step) ++c.bridge_by_step[*info.bridge_step];
    if (r.status == scsi::check_condition) ++c.check_conditions;
    if (r.unknown) ++c.unknown_cdbs;
    (r.to_device ? c.bytes_to_drive : c.bytes_from_drive) += r.moved;
    if (log_.enabled) {
        CdbLogEntry e;
        const std::size_t n = std::min(cdb.size(), e.cdb.size());
        std::copy_n(cdb.begin(), n, e.cdb.begin());
        // The stored CDB is cut to the entry's array, while cdb_len keeps the real length up to
        // 255. transfer is the host buffer size; moved is what went across.
        e.cdb_len = static_cast<std::uint8_t>(std::min<std::size_t>(cdb.size(), 255));
        e.dir = dir;
        e.transfer = static_cast<std::uint32_t>(data.size());
        e.moved = r.moved;
        e.scsi_status = r.status;
        if (r.sense_len) sense_fields(r, e.sense_key, e.asc, e.ascq);
        e.timeout_ms = timeout_ms;
        log_.cdbs.push_back(e);
    }
    return r;
}

ScsiResult ScsiTarget::inquiry(CBuf cdb, Buf data, const std::string& vendor,
                               const std::string& product, const std::string& revision) {
    // Rejects a CDB shorter than 6 bytes, the EVPD bit and any page code, since no vital product
    // data pages exist.
    if (cdb.size() < 6 || (cdb[1] & 1) || cdb[2] != 0)
        return ScsiResult::check(scsi::illegal_request, 0x24, 0);  // no VPD pages
    std::array<std::uint8_t, 36> inq{};
    inq[0] = 0x00;  // direct-access block device
    inq[2] = 0x06;  // SPC-4
    inq[3] = 0x02;  // response data format
    // The additional length is 31, the bytes after byte 4.
    inq[4] = static_cast<std::uint8_t>(inq.size() - 5);
    const std::string fields = padded_field(vendor, 8, ' ') + padded_field(product, 16, ' ') +
                               padded_field(revision, 4, ' ');
    std::memcpy(inq.data() + 8, fields.data(), fields.size());
    // The allocation length is big-endian in bytes 3 and 4. A value of 96 with a 255-byte buffer
    // copies 36 bytes, and 0 copies nothing yet still returns GOOD.
    const std::size_t allocation = std::size_t{cdb[3]} << 8 | cdb[4];
    const std::size_t n = std::min({inq.size(), allocation, data.size()});
    if (n) std::memcpy(data.data(), inq.data(), n);
    return ScsiResult::good(static_cast<std::uint32_t>(n));
}

PlainScsiDisk::PlainScsiDisk(std::string vendor, std::string product, std::string revision,
                             FaultSet& faults, WireLog& log)
    : ScsiTarget(faults, log),
      vendor_(std::move(vendor)),
      product_(std::move(product)),
      revision_(std::move(revision)) {}

ScsiResult PlainScsiDisk::execute(CBuf cdb, DataDir, Buf data) {
    if (!cdb.empty() && cdb[0] == 0x12) return inquiry(cdb, data, vendor_, product_, revision_);
    ScsiResult r = ScsiResult::check(scsi::illegal_request, 0x20, 0x00);
    r.unknown = true;
    return r;
}

}  // namespace ssd::lab
