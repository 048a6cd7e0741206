#include "disk/projects/vendor_maint.hpp"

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
    throw report_tool_error("invaild parameter");
}

std::size_t utf8_characters(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        n += (c & 0xC0) != 0x80;
    return n;
}

void check_bad_block_address(std::uint64_t die, std::uint64_t plane, std::uint64_t block) {
    if (block <= 0xFFFF && die <= 0xFF && plane <= 0xFF) return;
    throw report_tool_error("bad block (die " + std::to_string(die) + ", plane " +
                            std::to_string(plane) + ", block " + std::to_string(block) +
                            ") cannot be marked: the drive takes a die and a plane below 256 "
                            "and a block below 65536");
}

}  // namespace ssd
