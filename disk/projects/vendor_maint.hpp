#pragma once
// Pieces of the maintenance commands that both drive families share: the identity fields a
// session may rewrite and the packed address of a bad-block mark.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

namespace ssd {

struct IdentityTarget {
    const char* name;
    std::size_t length;  // in characters
    int subcmd;
};

// "serial number" (20 characters, sub-command 2), "model name" (40, 1), "product version"
// (8, 0); any other name is report_tool_error "invaild parameter".
const IdentityTarget& identity_target(const std::string& name);

// The NVMe family's identity page: the text, padded with spaces to the field's length in
// characters, at the start of a zero-filled page of `page_size` bytes; report_tool_error
// when the padded text does not fit the page.
Bytes nvme_identity_page(const std::string& target, const std::string& text, std::size_t page_size);
// The SATA family's identity sector of 512 bytes: printable ASCII only, at most the field's
// length, padded with spaces and kept as 16-bit words with their bytes exchanged;
// report_tool_error for any other text.
Bytes ata_identity_sector(const std::string& target, const std::string& text);

// The SATA family's file deletion: "*" sends sub-commands 7, then 13 with its refusal
// ignored; "firmwares" 0, 1, then 9 with its refusal ignored when `firmware_tail` is set;
// other names send nothing. `send(subcmd)` sends one deletion.
void sata_delete_files(const std::string& name, bool firmware_tail,
                       const std::function<void(int)>& send);

// Characters of UTF-8 text (bytes that do not continue a sequence).
std::size_t utf8_characters(std::string_view utf8);

// report_tool_error naming the block when the mark's address cannot hold it: the address
// packs the block into 16 bits and the die and the plane into 8 bits each, and a wider number
// would be cut to another block, or reach into the next field, and mark a block that is good.
void check_bad_block_address(std::uint64_t die, std::uint64_t plane, std::uint64_t block);

// Block in bits 0-15, die in 16-23, plane in 24-31, the flush flag in bit 40. The numbers
// must have passed check_bad_block_address.
constexpr std::uint64_t bad_block_lba(std::uint64_t die, std::uint64_t plane, std::uint64_t block,
                                      bool flush) {
    return block | (die << 16) | (plane << 24) | (static_cast<std::uint64_t>(flush) << 40);
}

}  // namespace ssd
