/*
 * Builds the buffers for vendor maintenance commands: identity fields as an NVMe page or a
 * byte-swapped ATA sector, the subcommands of a file deletion, and the address check for a
 * bad-block mark. Identity targets are looked up by name in a fixed table, and the second field of
 * each entry is the field length in characters.
 */
#include "disk/projects/vendor_maint.hpp"

#include <algorithm>

#include "disk/calls/errors.hpp"

namespace ssd {

namespace {

constexpr IdentityTarget IDENTITY_TARGETS[] = {
    {"serial number", 20, 2},
    {"model name", 40, 1},
    {"product version", 8, 0},
};

}  // namespace

const IdentityTarget& identity_target(const std::string& name) {
    for (const auto& t : IDENTITY_TARGETS)
        if (name == t.name) return t;
    // Names match exactly and case-sensitively; any other name is refused before a buffer is
    // built.
    throw report_tool_error("invaild parameter");
}

Bytes nvme_identity_page(const std::string& target, const std::string& text,
                         std::size_t page_size) {
    const IdentityTarget& t = identity_target(target);
    std::string padded = text;
    // Padding counts UTF-8 characters, not bytes: "ABC" as product version (8) gets 5 spaces,
    // while a text longer than the field gets none and is not cut.
    const std::size_t n = utf8_characters(text);
    if (n < t.length) padded.append(t.length - n, ' ');
    // Only the page size limits the byte length.
    if (padded.size() > page_size)
        throw report_tool_error("the " + target + " text is longer than the " +
                                std::to_string(page_size) + "-byte identity page");
    Bytes page(page_size);
    std::copy(padded.begin(), padded.end(), page.begin());
    return page;
}

Bytes ata_identity_sector(const std::string& target, const std::string& text) {
    constexpr std::size_t SECTOR = 512;
    const IdentityTarget& t = identity_target(target);
    // The drive keeps the field as 16-bit words with their bytes exchanged: a character of
    // more than one byte would be split across words, and a text longer than the field would
    // leave its tail unswapped, so both are refused before anything is sent.
    for (char c : text)
        if (c < 0x20 || c > 0x7E)
            throw report_tool_error("the " + target + " may hold only printable ASCII characters");
    if (text.size() > t.length)
        throw report_tool_error("the " + target + " holds at most " + std::to_string(t.length) +
                                " characters; the text has " + std::to_string(text.size()));
    std::string field = text;
    // For example, "AB" as product version becomes "AB" followed by 6 spaces.
    field.append(t.length - text.size(), ' ');
    Bytes sector(SECTOR);
    // Each pair is stored exchanged, so "AB" becomes the bytes 'B','A'. Every table length is
    // even, so the loop covers the whole field.
    for (std::size_t i = 0; i + 1 < t.length; i += 2) {
        sector[i] = static_cast<std::uint8_t>(field[i + 1]);
        sector[i + 1] = static_cast<std::uint8_t>(field[i]);
    }
    return sector;
}

void sata_delete_files(const std::string& name, bool firmware_tail,
                       const std::function<void(int)>& send) {
    // Only report_error is swallowed here; any other exception from send still propagates.
    auto optional = [&](int subcmd) {
        try {
            send(subcmd);
        } catch (const report_error&) {
            // an image without that file refuses the command
        }
    };
    // Any name other than "*" or "firmwares" sends nothing.
    if (name == "*") {
        send(7);
        optional(13);
    } else if (name == "firmwares") {
        send(0);
        send(1);
        if (firmware_tail) optional(9);
    }
}

std::size_t utf8_characters(std::string_view utf8) {
    std::size_t n = 0;
    // Counts every byte that is not a continuation byte (10xxxxxx), so each character counts once;
    // malformed input is not checked.
    for (unsigned char c : utf8)
        n += (c & 0xC0) != 0x80;
    return n;
}

void check_bad_block_address(std::uint64_t die, std::uint64_t plane, std::uint64_t block) {
    // The die and plane must fit in 8 bits, and the block in 16 bits.
    if (block <= 0xFFFF && die <= 0xFF && plane <= 0xFF) return;
    throw report_tool_error("bad block (die " + std::to_string(die) + ", plane " +
                            std::to_string(plane) + ", block " + std::to_string(block) +
                            ") cannot be marked: the drive takes a die and a plane below 256 "
                            "and a block below 65536");
}

}  // namespace ssd
