/*
 * Builds one system's platform modules over the lab and keeps them, with the instant clock,
 * installed while a LabPlatform lives. It maps lab drives to the names the tool opens and turns a
 * call's thrown report into an Outcome of kind and code. It also pulls bridge requests out of a
 * drive's CDB log, so tests can compare them with the three requests that tunnel() builds.
 */
#include "tests/integration/lab_stack.hpp"

#include "disk/calls/errors.hpp"
#include "disk/platform/linux/linux_platform.hpp"
#include "disk/platform/windows/windows_platform.hpp"

namespace ssd::test {

namespace {

// On Windows, console lines go into `printed`, which the lambda holds by reference, so the vector
// must outlive the modules.
std::shared_ptr<PlatformModules> modules_for(lab::Lab& lab, bool windows,
                                             std::vector<std::string>& printed) {
    if (!windows) return linux_platform::make_modules(lab.linux_kernel());
    return ssd::windows::make_modules(
        lab.windows_io(), lab.windows_services(),
        [&printed](std::string_view line) { printed.emplace_back(line); });
}

// Reads four bytes from `at` as big-endian: bytes 12 34 56 78 give 0x12345678.
std::uint32_t be32(const std::array<std::uint8_t, 16>& cdb, std::size_t at) {
    return std::uint32_t{cdb[at]} << 24 | std::uint32_t{cdb[at + 1]} << 16 |
           std::uint32_t{cdb[at + 2]} << 8 | cdb[at + 3];
}

}  // namespace

// `clock` and `printed` are declared before `modules_`, so both exist by the time `modules_for`
// captures `printed` and `use_clock_` takes `clock`.
LabPlatform::LabPlatform(lab::Lab& lab, bool windows)
    : modules_(modules_for(lab, windows, printed)), use_platform_(modules_), use_clock_(clock) {}

std::string device_name(const lab::LabDrive& drive, bool windows) {
    // A Windows Cypress bridge is opened by its CyUSB interface path, not by a disk number.
    if (windows && drive.spec().attach == lab::Attach::cypress)
        return lab::cyusb_interface_path(drive.placement().pnp_device_id);
    if (windows) return "\\\\.\\PHYSICALDRIVE" + std::to_string(drive.placement().disk);
    return drive.placement().node;
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    static const char* const names[] = {"none",      "device", "driver", "tool",
                                        "encrypter", "io",     "other"};
    // The index follows Kind's declaration order, so a new kind needs a name here.
    return os << names[static_cast<int>(o.kind)] << "(" << o.code << ")";
}

Outcome outcome_of(const std::function<void()>& call) {
    try {
        call();
        return {};
    } catch (const report_device_error& e) {
        return {Kind::device, e.code};
    } catch (const report_driver_error& e) {
        return {Kind::driver, e.code};
    } catch (const report_encrypter_error& e) {
        return {Kind::encrypter, e.code};
    } catch (const report_io_error& e) {
        return {Kind::io, e.code};
    } catch (const report_tool_error&) {
        // A tool error keeps no code and records 0.
        return {Kind::tool, 0};
    } catch (const std::exception&) {
        return {Kind::other, 0};
    }
}

std::ostream& operator<<(std::ostream& os, const BridgeStep& s) {
    return os << std::hex << "{op 0x" << int{s.op} << " step 0x" << int{s.step} << " dir "
              << int{s.dir} << std::dec << " length " << s.length << " transfer " << s.transfer
              << "}";
}

std::vector<BridgeStep> bridge_steps(const lab::LabDrive& drive) {
    std::vector<BridgeStep> out;
    for (const auto& e : drive.cdb_log()) {
        // Skips every request that is neither 0xEA nor 0xEB, or whose byte 1 is not 0x5A.
        if ((e.cdb[0] != 0xEA && e.cdb[0] != 0xEB) || e.cdb[1] != 0x5A) continue;
        out.push_back({e.cdb[0], e.cdb[2], e.cdb[4], be32(e.cdb, 10), e.transfer});
    }
    return out;
}

std::vector<BridgeStep> tunnel(std::uint8_t dir, std::uint32_t size) {
    const std::uint8_t data_op = dir == 2 ? 0xEA : 0xEB;
    // For example, tunnel(1, 4096) gives {EA 80 1 64 64}, {EB 81 1 4096 4096}, {EB 82 1 16 16}.
    return {{0xEA, 0x80, dir, 64, 64}, {data_op, 0x81, dir, size, size}, {0xEB, 0x82, dir, 16, 16}};
}

}  // namespace ssd::test
