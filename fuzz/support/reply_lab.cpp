#include "fuzz/support/reply_lab.hpp"

#include "fuzz/support/fuzz_input.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "cli/analysis/collect.hpp"
#include "cli/console.hpp"
#include "cli/report/json_text.hpp"
#include "cli/report/record_text.hpp"
#include "cli/report/record_text_reader.hpp"
#include "cli/report/report_reader.hpp"
#include "cli/report/summary.hpp"
#include "cli/service/service.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "disk/calls/disk_cmd.hpp"
#include "disk/calls/errors.hpp"
#include "disk/platform/linux/linux_platform.hpp"
#include "disk/platform/windows/windows_platform.hpp"
#include "disk/projects/disk_user.hpp"
#include "disk/projects/personality.hpp"
#include "fuzz/support/fuzz_support.hpp"
#include "lab/faults.hpp"
#include "lab/lab.hpp"
#include "lab/lab_core.hpp"
#include "lab/scenario_json.hpp"

namespace ssd::fuzz {

namespace {

constexpr const char* DRIVE = "drive";
// How far into a reply a patch may start, and how long it may be.
constexpr std::size_t MAX_OFFSET = 65535;
constexpr std::size_t MAX_PATCH = 4096;
// Identify Controller and Identify Namespace data, the SMART log, and the ATA drive's
// IDENTIFY DEVICE and SMART READ DATA sectors.
constexpr std::size_t NVME_RECORD = 4096;
constexpr std::size_t SMART_LOG = 512;
constexpr std::size_t ATA_SECTOR = 512;
// Section texts longer than this are not read back.
constexpr std::size_t MAX_READ_BACK = 1 << 20;

lab::DriveSpec& target(lab::Scenario& scenario) {
    for (auto& d : scenario.drives)
        if (d.id == DRIVE) return d;
    finding("the base scenario has no drive \"drive\"");
}

// A session that passes every call on and checks how each one fails: with one of the five
// error kinds, or a drive text that is not UTF-8.
class CheckedSession : public UserSession {
  public:
    explicit CheckedSession(UserSession& inner) : inner_(inner) {
        serial_number = inner.serial_number;
        model_name = inner.model_name;
        product_version = inner.product_version;
        firmware_version = inner.firmware_version;
    }
    DiskBase& base() override { return inner_.base(); }

    Record read_identify() override {
        return checked("read_identify", [&] { return inner_.read_identify(); });
    }
    std::string read_namespace_identify() override {
        return checked("read_namespace_identify", [&] { return inner_.read_namespace_identify(); });
    }
    Bytes read_smart() override {
        return checked("read_smart", [&] { return inner_.read_smart(); });
    }
    std::optional<std::string> get_port_name(const std::optional<std::string>& name) override {
        return checked("get_port_name", [&] { return inner_.get_port_name(name); });
    }
    std::string read_firmware_version() override {
        return checked("read_firmware_version", [&] { return inner_.read_firmware_version(); });
    }
    Record read_device_info() override {
        return checked("read_device_info", [&] { return inner_.read_device_info(); });
    }
    USER_DEVICE_INFO read_device_configuration_info() override {
        return checked("read_device_configuration_info",
                       [&] { return inner_.read_device_configuration_info(); });
    }
    NVME_FTL_CONFIGURATION_INFO get_ftl_configuration_info() override {
        return checked("get_ftl_configuration_info",
                       [&] { return inner_.get_ftl_configuration_info(); });
    }
    Record read_build_info() override {
        return checked("read_build_info", [&] { return inner_.read_build_info(); });
    }
    Record read_factory_bbt() override {
        return checked("read_factory_bbt", [&] { return inner_.read_factory_bbt(); });
    }
    Record read_total_bbt() override {
        return checked("read_total_bbt", [&] { return inner_.read_total_bbt(); });
    }
    Record read_internal_smart() override {
        return checked("read_internal_smart", [&] { return inner_.read_internal_smart(); });
    }
    std::vector<std::uint16_t> read_pec_table() override {
        return checked("read_pec_table", [&] { return inner_.read_pec_table(); });
    }
    std::vector<std::uint64_t> read_unecc_table() override {
        return checked("read_unecc_table", [&] { return inner_.read_unecc_table(); });
    }
    std::vector<DIE_INFO> read_die_table() override {
        return checked("read_die_table", [&] { return inner_.read_die_table(); });
    }
    Record read_event_log() override {
        return checked("read_event_log", [&] { return inner_.read_event_log(); });
    }
    std::optional<std::string> read_panic_log() override {
        return checked("read_panic_log", [&] { return inner_.read_panic_log(); });
    }
    Bytes get_get_vpd_info() override {
        return checked("get_get_vpd_info", [&] { return inner_.get_get_vpd_info(); });
    }

  private:
    template <typename F>
    static auto checked(const char* step, F&& f) -> decltype(f()) {
        try {
            return f();
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            fails_only_with<report_error, decode_error>(step,
                                                        [&] { std::rethrow_exception(failure); });
            throw;
        }
    }

    UserSession& inner_;
};

// What the analysis writes must read back, and read back to itself: the report's JSON text
// and every section's record text. The wear summary prints no control character.
void check_document(const ReportDocument& document) {
    std::string text;
    fails_only_with<>("json_text", [&] { text = json_text(document.document()); });
    std::optional<Record> again;
    fails_only_with<>("read_report_text", [&] { again = read_report_text(text); });
    if (json_text(*again) != text) finding("the report's JSON text does not read back to itself");
    for (const auto& [key, entry] : document.document()) {
        if (!is_section(entry)) continue;
        const std::string& info = entry.as_record().find(std::string("info"))->as_text();
        if (info.empty() || info.front() != '{') continue;
        // A P/E table of millions of counts would read back into as many values; its text is
        // written straight from the counts, and the reader is checked on it by the report
        // target.
        if (info.size() > MAX_READ_BACK) continue;
        std::optional<Value> value;
        fails_only_with<>("read_record_text", [&] { value = read_record_text(info); });
        if (record_text(*value) != info)
            finding("a section's record text does not read back to itself");
    }
    for (const std::string& line :
         summary_lines(document.section_record("smart"), document.section_record("panic")))
        expect_printable("the wear summary", line);
}

std::string device_name(lab::LabDrive& drive, bool windows) {
    if (windows && drive.spec().attach == lab::Attach::cypress)
        return lab::cyusb_interface_path(drive.placement().pnp_device_id);
    if (windows) return "\\\\.\\PHYSICALDRIVE" + std::to_string(drive.placement().disk);
    return drive.placement().node;
}

// The analysis of the drive `name`. False when the session did not open (with one of the
// error kinds).
bool analyse(const std::string& name) {
    std::unique_ptr<UserSession> session;
    if (!fails_only_with<report_error, decode_error>("DiskUser", [&] { session = DiskUser(name); }))
        return false;
    CheckedSession checked(*session);
    check_document(collect_analysis(checked));
    return true;
}

std::unique_ptr<Personality> open_personality(const std::string& mode, const std::string& name) {
    if (mode == "boot") return DiskBoot(name);
    if (mode == "loader") return DiskLoader(name);
    if (mode == "diag") return DiskDiag(name);
    if (mode == "mst") return DiskTest(name);
    return DiskVirgin(name);
}

// The service personality of `mode` reading everything it offers, then `ssdservice`'s reading
// actions as an engineer runs them.
bool service_reads(const std::string& name, const std::string& mode, bool windows) {
    using Allowed = report_error;
    fails_only_with<Allowed, decode_error>("disk_type", [&] { DiskVirgin(name)->disk_type(); });
    // The NVMe family's diagnostic image has no personality (the factory refuses the bus);
    // its drive is still classified and identified by the actions below.
    std::unique_ptr<Personality> p;
    if (fails_only_with<Allowed, decode_error>("open", [&] { p = open_personality(mode, name); })) {
        fails_only_with<Allowed, decode_error>("read_identify", [&] { p->read_identify(); });
        fails_only_with<Allowed, decode_error>("check_virgin_pin", [&] { p->check_virgin_pin(); });
        fails_only_with<Allowed, decode_error>("check_vendor_pin", [&] { p->check_vendor_pin(); });
        fails_only_with<Allowed, decode_error>("check_diag", [&] { p->check_diag(); });
        fails_only_with<Allowed, decode_error>("check_mst", [&] { p->check_mst(); });
        fails_only_with<Allowed, decode_error>("read_panic_log", [&] { p->read_panic_log(); });
        p.reset();  // the drive is opened again by each action
    }

    static const std::vector<std::vector<std::string>> actions = {
        {"mode"},         {"identify"}, {"pins"}, {"diag", "check"}, {"diag", "check", "--json"},
        {"mst", "check"}, {"panic-log"}};
    for (const auto& action : actions) {
        std::vector<const char*> argv{"ssdservice", name.c_str()};
        if (mode != "virgin") argv.insert(argv.end(), {"--mode", mode.c_str()});
        for (const auto& word : action)
            argv.push_back(word.c_str());
        std::istringstream in;
        std::ostringstream out, err;
        Console console(in, out, err, false);
        int status = 0;
        fails_only_with<>("ssdservice", [&] {
            status = run_service(static_cast<int>(argv.size()), argv.data(),
                                 windows ? "Windows" : "Linux", console);
        });
        if (status != SERVICE_DONE && status != SERVICE_FAILED)
            finding("ssdservice " + action.front() + " exits " + std::to_string(status));
        expect_printable("ssdservice", out.str());
        expect_printable("ssdservice's errors", err.str());
    }
    return true;
}

// The drive of `lab` read on one system: the analysis, or the service reads of `mode`.
bool read_drive(lab::Lab& lab, bool windows, const std::string& mode) {
    auto modules = windows ? ssd::windows::make_modules(lab.windows_io(), lab.windows_services(),
                                                        [](std::string_view) {})
                           : linux_platform::make_modules(lab.linux_kernel());
    PlatformOverride use_platform(modules);
    InstantClock clock;
    ClockOverride use_clock(clock);
    const std::string name = device_name(lab.drive(DRIVE), windows);
    return mode.empty() ? analyse(name) : service_reads(name, mode, windows);
}

std::vector<ReplyLab::VendorKey> sent_vendor_commands(lab::LabDrive& drive, Family family) {
    std::set<std::tuple<bool, std::uint8_t, std::uint8_t>> seen;
    std::vector<ReplyLab::VendorKey> keys;
    const auto add = [&](std::uint16_t feature, bool read) {
        const auto code = static_cast<std::uint8_t>(feature >> 8);
        const auto sub = static_cast<std::uint8_t>(feature & 0xFF);
        if (seen.insert({read, code, sub}).second) keys.push_back({code, sub, read});
    };
    if (family == Family::nvme) {
        for (const auto& c : drive.nvme_log())
            if (c.opcode == disk_cmd::NVME_VENDOR_OPCODE_READ)
                add(*lab::vendor_feature_of(c.opcode, c.cdw12()), true);
    } else {
        for (const auto& c : drive.wire().ata) {
            if (c.command != disk_cmd::ATA_VENDOR_COMMAND) continue;
            if (c.dir == lab::DataDir::from_device) add(c.feature, true);
            if (c.dir == lab::DataDir::none) add(c.feature, false);
        }
    }
    return keys;
}

}  // namespace

ReplyLab::ReplyLab(Family family)
    : family_(family),
      base_(lab::load_builtin_scenario(family == Family::nvme ? "worn" : "sata-worn")) {
    // A smaller worn drive: every table and log is still there, with fewer entries, so that
    // an execution spends its time on the replies rather than on writing long lists.
    lab::DriveSpec& drive = target(base_);
    const auto shrink = [](auto& firmware) {
        firmware.geometry.block_number = 512;
        if (firmware.event_log.generated) firmware.event_log.generated->count = 40;
    };
    if (family == Family::nvme)
        shrink(*drive.firmware);
    else
        shrink(*drive.ata->firmware);
    discover();
}

ReplyLab::ReplyLab(Family family, const std::string& scenario, const std::string& mode)
    : family_(family), mode_(mode), base_(lab::load_builtin_scenario(scenario)) {
    discover();
}

void ReplyLab::discover() {
    use_lab_keys();  // the unlock's handshake keys
    lab::Lab clean(base_);
    if (!read_drive(clean, false, mode_))
        finding("the drive of scenario " + base_.name + " does not open");
    keys_ = sent_vendor_commands(clean.drive(DRIVE), family_);
    // A virgin image refuses every vendor command, and the tool has nothing to ask the NVMe
    // family's diagnostic image: only their records can be shaped.
    if (keys_.empty() && mode_.empty())
        finding("the drive of scenario " + base_.name + " was sent no vendor command");
    // For writing seeds by hand: the slots in input order.
    if (std::getenv("SSD_FUZZ_SHOW_SLOTS")) {
        for (std::size_t i = 0; i < keys_.size(); ++i)
            std::fprintf(stderr, "slot %zu: %s code 0x%02X sub %u\n", i,
                         keys_[i].read ? "read" : "control", keys_[i].code, keys_[i].sub);
        std::fprintf(stderr, "slot %zu and on: the drive's records\n", keys_.size());
    }
}

lab::Scenario ReplyLab::shaped(const std::uint8_t* data, std::size_t size, bool& windows) const {
    FuzzInput in(data, size);
    windows = in.ConsumeBool();
    lab::Scenario scenario = base_;
    lab::DriveSpec& drive = target(scenario);
    const auto bytes_of = [&](std::size_t room) {
        return in.ConsumeBytes<std::uint8_t>(
            in.ConsumeIntegralInRange<std::size_t>(0, std::min(room, MAX_PATCH)));
    };
    // A patch over one of the drive's records: within the record, which the lab checks.
    const auto record_patch = [&](std::vector<lab::BytePatch>& patches, std::size_t record) {
        const std::size_t offset = in.ConsumeIntegralInRange<std::size_t>(0, record - 1);
        patches.push_back({offset, bytes_of(record - offset)});
    };
    const std::size_t records = family_ == Family::nvme ? 3 : 2;
    while (in.remaining_bytes() > 0) {
        const std::size_t slot =
            in.ConsumeIntegralInRange<std::size_t>(0, keys_.size() + records - 1);
        if (slot >= keys_.size()) {
            const std::size_t r = slot - keys_.size();
            if (family_ == Family::nvme && r == 0)
                record_patch(drive.identity.patches, NVME_RECORD);
            if (family_ == Family::nvme && r == 1) record_patch(drive.ns.patches, NVME_RECORD);
            if (family_ == Family::nvme && r == 2) record_patch(drive.smart.patches, SMART_LOG);
            if (family_ == Family::sata && r == 0)
                record_patch(drive.ata->identify_patches, ATA_SECTOR);
            if (family_ == Family::sata && r == 1)
                record_patch(drive.ata->smart_patches, ATA_SECTOR);
            continue;
        }
        const VendorKey& key = keys_[slot];
        if (!key.read) {
            // The 48 bits of the LBA registers.
            drive.ata->firmware->returned_lba.push_back(
                {key.code, key.sub, std::nullopt,
                 in.ConsumeIntegral<std::uint64_t>() & 0xFFFF'FFFF'FFFFull});
            continue;
        }
        lab::ReplyPatch patch{key.code,
                              key.sub,
                              std::nullopt,
                              in.ConsumeIntegralInRange<std::size_t>(0, MAX_OFFSET),
                              {}};
        patch.bytes = bytes_of(MAX_PATCH);
        if (family_ == Family::nvme)
            drive.firmware->patches.push_back(std::move(patch));
        else
            drive.ata->firmware->patches.push_back(std::move(patch));
    }
    return scenario;
}

void ReplyLab::run(const std::uint8_t* data, std::size_t size) const {
    bool windows = false;
    lab::Scenario scenario = shaped(data, size, windows);
    std::optional<lab::Lab> lab;
    try {
        lab.emplace(std::move(scenario));
    } catch (const std::invalid_argument&) {
        return;  // a patch that the drive's records cannot hold: the lab refuses the scenario
    }
    lab->set_logging(false);
    read_drive(*lab, windows, mode_);
}

}  // namespace ssd::fuzz
