#pragma once
// The drive-side refusal rules of the lab's drives. A lab built with SSD_LAB_DROP_RULE set to
// one of these numbers runs without that rule, so that scripts/mutate_lab.sh can prove a test
// notices each one missing. Every ordinary build keeps them all (SSD_LAB_DROP_RULE 0).
#ifndef SSD_LAB_DROP_RULE
#define SSD_LAB_DROP_RULE 0
#endif

namespace ssd::lab::rule {

enum Rule : int {
    none = 0,
    lock = 1,                   // a vendor command sent while locked is refused
    spent_challenge = 2,        // a challenge answers one response, right or wrong
    wrong_answer = 3,           // a response that is not the challenge's encryption is refused
    answer_length = 4,          // a response of another length than the family's is refused
    nvme_sub_command = 5,       // NVMe family: a sub-command the command does not have is refused
    sata_sub_command = 6,       // SATA family: likewise
    nvme_chunk_size = 7,        // NVMe family: an OPAL burn chunk is exactly 16384 bytes
    nvme_chunk_offset = 8,      // NVMe family: a chunk continues the open burn exactly
    sata_chunk_size = 9,        // SATA family: a burn chunk is whole sectors, at most 64 KiB
    sata_chunk_offset = 10,     // SATA family: a chunk continues the open burn of its type exactly
    nvme_service_set = 11,      // NVMe family: a service image takes only its own commands
    sata_service_set = 12,      // SATA family: likewise
    nvme_download_bounds = 13,  // Firmware Image Download: past the transfer or the image size
    sata_download_bounds = 14,  // DOWNLOAD MICROCODE: no blocks, a short transfer, past the image
    mark_bounds = 15,           // a mark into a full bad-block table is refused
    last = mark_bounds,
};

// Whether the rule holds in this build.
constexpr bool on(Rule r) {
    return SSD_LAB_DROP_RULE != static_cast<int>(r);
}

}  // namespace ssd::lab::rule
