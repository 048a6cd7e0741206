/*
 * Turns a settings Record into the drive's self-test requests, checks a burn image's size and
 * reads pin words. Keys are read through small helpers that raise report_tool_error naming the key
 * when it is missing or out of range. A bad record therefore fails while the request is being
 * built.
 */
#include "disk/projects/service_settings.hpp"

#include <charconv>
#include <limits>

namespace ssd {

namespace {

const Value& required(const Record& setting, const char* key) {
    const Value* v = setting.find(std::string(key));
    if (!v) throw report_tool_error("the setting \"" + std::string(key) + "\" is missing");
    return *v;
}

// Only integer values count here, so a text "1" is refused; slc_number is the one key that also
// takes text.
std::optional<long long> integer_of(const Value& v) {
    if (v.is_int()) return v.as_int().to_i64();
    return std::nullopt;
}

bool flag(const Record& setting, const char* key) {
    const auto n = integer_of(required(setting, key));
    if (!n)
        throw report_tool_error("the setting \"" + std::string(key) + "\" must be true or false");
    // Any nonzero integer is true.
    return *n != 0;
}

std::uint32_t count(const Record& setting, const char* key) {
    const auto n = integer_of(required(setting, key));
    // The range is checked on the signed value before narrowing, so -1 and 4294967296 are both
    // refused.
    if (!n || *n < 0 || *n > std::numeric_limits<std::uint32_t>::max())
        throw report_tool_error("the setting \"" + std::string(key) +
                                "\" must be a whole number from 0 to 4294967295");
    return static_cast<std::uint32_t>(*n);
}

// "slc number": an integer or its decimal text; 0 when absent.
long long slc_number(const Record& setting) {
    const Value* v = setting.find(std::string("slc number"));
    if (!v) return 0;
    if (const auto n = integer_of(*v)) return *n;
    if (v->is_text()) {
        const std::string& t = v->as_text();
        long long n = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        // The whole text must parse: "12" gives 12, while "12a" or "" fall through to the error. A
        // leading minus is accepted, so "-3" gives -3.
        if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) return n;
    }
    throw report_tool_error("the setting \"slc number\" must be a whole number");
}

}  // namespace

Bytes diag_request(const Record& setting) {
    // Keys are read in this order, so the first missing one among dram, nor and nand is the one
    // reported.
    const bool dram = flag(setting, "dram bist");
    const bool nor = flag(setting, "nor bist");
    const bool nand = flag(setting, "nand bist");
    // The request is 512 zero-filled bytes, and only the first three little-endian words are set.
    Bytes request(512);
    put_le<std::uint32_t>(request, 0, dram ? 1 : 0);
    put_le<std::uint32_t>(request, 4, nor ? 1 : 0);
    put_le<std::uint32_t>(request, 8, nand ? 1 : 0);
    return request;
}

MST_CFG mst_config(const Record& setting) {
    MST_CFG cfg{};
    cfg.nandTestDisable = flag(setting, "nand bist") ? 0 : 1;
    cfg.lapRequired = count(setting, "nand cycles");
    const long long slc = slc_number(setting);
    if (slc > std::numeric_limits<std::uint32_t>::max())
        throw report_tool_error("the setting \"slc number\" is larger than 4294967295");
    // Zero or a negative number leaves SLC mode and its block count at zero.
    if (slc > 0) {
        cfg.slcModeEnable = 1;
        cfg.slcBlockNum = static_cast<std::uint32_t>(slc);
    }
    cfg.dramTestEnable = flag(setting, "dram bist") ? 1 : 0;
    cfg.dramTestCycles = count(setting, "dram cycles");
    // The copy task always comes with a reboot after the test.
    if (flag(setting, "copy task")) {
        cfg.imageCopyEnable = 1;
        cfg.rebootAfterTest = 1;
    }
    // The bad-block checks are enabled with these fixed ratios, whatever the settings hold.
    cfg.planeNbbCheckEnable = 1;
    cfg.planeNbbRatio = 10;
    cfg.planeFbbCheckEnable = 1;
    cfg.planeFbbRatio = 100;
    cfg.chipTbbCheckEnable = 1;
    cfg.chipTbbRatio = 120;
    cfg.diskTbbCheckEnable = 1;
    cfg.diskTbbRatio = 60;
    return cfg;
}

bool mst_run(const Record& setting) {
    return flag(setting, "run");
}

void check_burn_image(std::size_t image_size, std::size_t padded, std::uint64_t max_units,
                      const char* what) {
    if (image_size == 0) throw report_tool_error(std::string("the ") + what + " image is empty");
    // Integer division floors: padded 1000 counts as 1 unit and padded 1024 as 2, so 1024 with
    // max_units 1 is refused.
    if (padded / 512 > max_units)
        throw report_tool_error(std::string("the ") + what + " image of " +
                                std::to_string(image_size) +
                                " bytes is larger than the drive's burn can address (" +
                                std::to_string(max_units * 512) + " bytes)");
}

std::uint32_t pin_word_of(CBuf reply, std::size_t index) {
    // Word index 2 reads bytes 8 to 11.
    return get_le<std::uint32_t>(reply, index * 4);
}

}  // namespace ssd
