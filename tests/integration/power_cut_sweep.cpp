#include "tests/integration/power_cut_sweep.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "cli/bundles/base64.hpp"
#include "cli/bundles/gather.hpp"
#include "cli/service/service.hpp"
#include "cli/upgrade/upgrade.hpp"
#include "core/lab_firmware_image.hpp"
#include "disk/projects/disk_user.hpp"
#include "lab/firmware/nvme_family_firmware.hpp"
#include "lab/lab.hpp"
#include "lab/scenario_json.hpp"
#include "tests/cli/bundles/bundle_fixture.hpp"
#include "tests/disk/projects/vendor_responder.hpp"
#include "tests/integration/lab_stack.hpp"

namespace ssd::test {

namespace {

namespace fs = std::filesystem;

const char* bus_name(SweepBus b) {
    switch (b) {
        case SweepBus::nvme:
            return "NVMe";
        case SweepBus::asm236x:
            return "ASM236X";
        case SweepBus::sata:
            return "SATA";
        case SweepBus::cypress:
            return "Cypress";
    }
    return "?";
}

const char* path_name(SweepPath p) {
    switch (p) {
        case SweepPath::plain:
            return "plain";
        case SweepPath::extended_keep:
            return "extended-keep";
        case SweepPath::extended_clear:
            return "extended-clear";
    }
    return "?";
}

bool nvme_family(SweepBus b) {
    return b == SweepBus::nvme || b == SweepBus::asm236x;
}

// The drive as each configuration starts it: three grown bad blocks, a thousand blocks of P/E
// counts, and a new firmware that starts from the factory table when the transition from the
// running firmware is incompatible, as the bundle's rules say (the plain path's bundle
// declares the transition compatible: that firmware keeps the table).
lab::Scenario sweep_scenario(SweepBus bus, SweepPath path) {
    const char* names[] = {"nvme", "asm236x-moves", "sata-moves", "cypress-moves"};
    lab::Scenario s = lab::load_builtin_scenario(names[static_cast<int>(bus)]);
    for (lab::DriveSpec& d : s.drives) {
        if (d.id != "drive") continue;
        lab::DriveModelSpec& m =
            nvme_family(bus) ? static_cast<lab::DriveModelSpec&>(*d.firmware) : *d.ata->firmware;
        m.geometry.block_number = 1000;
        m.grown_bad_blocks = {{0, 1, 17}, {3, 0, 41}, {5, 1, 60}};
        m.generated_grown_bad_blocks.reset();
        m.activation_drops_grown_bad_blocks = path != SweepPath::plain;
        m.activation_from = nvme_family(bus) ? "N1FW0000" : "S1FW0000";
        m.activation_to = nvme_family(bus) ? "N1FW0199" : "S1FW0199";
    }
    return s;
}

std::string target_version(SweepBus bus) {
    return nvme_family(bus) ? "N1FW0200" : "S1FW0200";
}

nlohmann::ordered_json rules_of(SweepConfig c) {
    const std::string low = nvme_family(c.bus) ? "N1FW0000" : "S1FW0000";
    const std::string high = nvme_family(c.bus) ? "N1FW0199" : "S1FW0199";
    switch (c.path) {
        case SweepPath::plain:
            return nullptr;
        case SweepPath::extended_keep:
            return nlohmann::ordered_json::array({{{"from", low}, {"to", high}}});
        case SweepPath::extended_clear:
            return nlohmann::ordered_json::array(
                {{{"from", low}, {"to", high}}, {{"from", "00000000"}, {"to", "FFFFFFFF"}}});
    }
    return nullptr;
}

const lab::DriveModelState& model_state(lab::LabDrive& d) {
    if (d.family_firmware()) return d.family_firmware()->state();
    return d.sata_firmware()->state();
}

// The lab and the host over it; a power cycle or a host restart replaces parts of it.
struct Bench {
    SweepConfig config;
    lab::Scenario scenario;  // without the cut
    TempFolder folder;
    fs::path work;
    std::unique_ptr<lab::Lab> lab;
    std::unique_ptr<LabPlatform> platform;

    lab::LabDrive& drive() { return lab->drive("drive"); }

    void start(const lab::Scenario& s) {
        platform.reset();
        lab = std::make_unique<lab::Lab>(s);
        platform = std::make_unique<LabPlatform>(*lab, config.windows);
    }
    // The drives as they survive power loss, the host started afresh.
    void power_cycle(const fs::path& state) {
        platform.reset();
        lab = std::make_unique<lab::Lab>(scenario, state);
        platform = std::make_unique<LabPlatform>(*lab, config.windows);
    }
    void power_cycle() {
        const fs::path state = folder / "cycle.json";
        lab->save_state(state);
        power_cycle(state);
    }

    // One `upgrade` as the entry runs it, answering yes; what it printed.
    std::string upgrade(const std::function<void(const std::string&)>& on_step = {}) {
        const GatherResult gathered = gather_firmware_records(work / "fwb", lab_fwb_key());
        if (gathered.failure) throw std::runtime_error(*gathered.failure);
        const std::string name = device_name(drive(), config.windows);
        std::unique_ptr<UserSession> session = DiskUser(name);
        std::istringstream in("yes\n");
        std::ostringstream out, err;
        Console console(in, out, err, false);
        Upgrade run(*session, gathered.records, name, console, UpgradeOptions{work, on_step});
        return out.str() + err.str();
    }
};

void write_file(const fs::path& file, CBuf bytes) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \r\n");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \r\n") - b + 1);
}

bool claims_success(const std::string& out) {
    return out.find("Upgrade succeeded!") != std::string::npos;
}

// A success that stands on its own: not one that asks for a rerun after the restart.
bool claims_complete(const std::string& out) {
    return claims_success(out) && out.find(UPGRADE_RUN_AGAIN) == std::string::npos;
}

}  // namespace

std::string SweepConfig::name() const {
    return std::string(bus_name(bus)) + "/" + path_name(path) + "/" +
           (windows ? "Windows" : "Linux") + "/" +
           (cut == lab::FaultKind::power_cut ? "power-cut" : "host-dies");
}

std::vector<SweepConfig> sweep_configs() {
    std::vector<SweepConfig> out;
    for (const bool windows : {false, true})
        for (const SweepBus bus :
             {SweepBus::nvme, SweepBus::asm236x, SweepBus::sata, SweepBus::cypress})
            for (const SweepPath path :
                 {SweepPath::plain, SweepPath::extended_keep, SweepPath::extended_clear})
                for (const lab::FaultKind cut :
                     {lab::FaultKind::power_cut, lab::FaultKind::host_dies})
                    out.push_back({bus, path, windows, cut});
    return out;
}

namespace {

struct Sweeper {
    SweepConfig config;
    lab::Scenario scenario = sweep_scenario(config.bus, config.path);
    Bytes image;
    nlohmann::ordered_json record;
    std::vector<lab::BadBlock> grown_before;
    std::vector<std::uint16_t> pec_before;

    explicit Sweeper(SweepConfig c) : config(c) {
        lab::Lab probe(scenario);
        lab::LabDrive& d = probe.drive("drive");
        const std::string board = nvme_family(config.bus)
                                      ? d.family_firmware()->spec().geometry.config_id
                                      : d.sata_firmware()->spec().geometry.config_id;
        image = lab_image::make(target_version(config.bus), Bytes(3 * 65536 + 100, 0x5A));
        record = fw_record(board, "P2.0.0", "F2", base64_encode(image));
        if (const auto rules = rules_of(config); !rules.is_null())
            record["incompatilble files"] = rules;
        grown_before = model_state(d).grown_bad_blocks;
        pec_before = model_state(d).pec;
    }

    void prepare(Bench& b) {
        b.config = config;
        b.scenario = scenario;
        b.work = b.folder.path() / "work";
        fs::create_directories(b.work / "fwb");
        write_enciphered(b.work / "fwb/one.fwb",
                         bundle_json("0.0.1", nlohmann::ordered_json::array({record})).dump(),
                         lab_fwb_key());
    }

    // What does not hold on the drive as it is now; empty when the upgrade is complete.
    std::string problems(Bench& b, const std::string& product_version) {
        lab::LabDrive& d = b.drive();
        const lab::DriveModelState& s = model_state(d);
        std::string p;
        if (s.firmware_version != target_version(config.bus))
            p += "runs " + s.firmware_version + "; ";
        if (product_version != "P2.0.0") p += "product version " + product_version + "; ";
        if (config.path != SweepPath::extended_clear)
            for (const lab::BadBlock& g : grown_before)
                if (std::find(s.grown_bad_blocks.begin(), s.grown_bad_blocks.end(), g) ==
                    s.grown_bad_blocks.end()) {
                    p += "grown block lost; ";
                    break;
                }
        for (std::size_t i = 0; i < pec_before.size() && i < s.pec.size(); ++i)
            if (s.pec[i] < pec_before[i]) {
                p += "P/E counts reset; ";
                break;
            }
        const unsigned formats_allowed = config.path == SweepPath::plain ? 0 : 2;
        if (s.formats > formats_allowed) p += std::to_string(s.formats) + " formats; ";
        return p;
    }

    // The product version through a session of the tool, as the field engineer would read it.
    std::string product_version(Bench& b) {
        try {
            return DiskUser(device_name(b.drive(), config.windows))->product_version;
        } catch (const std::exception& e) {
            return std::string("(no session: ") + e.what() + ")";
        }
    }

    // A drive that lost power while it saved the new image starts in a service image: the
    // engineer asks `ssdservice` its mode, burns the firmware back and reboots it, as
    // `ssdservice <device> mode`, `burn firmware FILE --yes` and `reboot` do. False when the
    // drive runs its user firmware.
    bool service_route(Bench& b) {
        // As the user names it: on Windows a disk by its number, a bridge by its path.
        const std::string name = config.windows && config.bus != SweepBus::cypress
                                     ? std::to_string(b.drive().placement().disk)
                                     : device_name(b.drive(), config.windows);
        const fs::path file = b.folder / "firmware.bin";
        write_file(file, image);
        const std::string mode = trim(ssdservice(b, {name, "mode"}));
        if (mode != "loader" && mode != "boot") return false;
        ssdservice(b, {name, "burn", "firmware", file.string(), "--yes"});
        ssdservice(b, {name, "reboot"});
        return true;
    }

    // One run of ssdservice's entry in process: what it printed on standard output.
    std::string ssdservice(Bench&, std::vector<std::string> args) {
        args.insert(args.begin(), "ssdservice");
        std::vector<const char*> argv;
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        std::istringstream in;
        std::ostringstream out, err;
        Console console(in, out, err, false);
        run_service(static_cast<int>(argv.size()), argv.data(),
                    config.windows ? "Windows" : "Linux", console);
        return out.str();
    }

    CutOutcome cut_at(std::uint64_t k) {
        Bench b;
        prepare(b);
        CutOutcome o;
        o.k = k;
        lab::Scenario cut = scenario;
        lab::Fault f;
        f.kind = config.cut;
        f.after = static_cast<unsigned>(k);
        for (lab::DriveSpec& d : cut.drives)
            if (d.id == "drive") d.faults.push_back(f);
        b.start(cut);
        const fs::path cut_state = b.folder / "cut.json";
        b.lab->set_cut_state_file(cut_state);
        bool cut_happened = false;
        const fs::path snapshot = b.folder / "snapshot";
        b.lab->on_cut([&](const lab::LabDrive&, lab::FaultKind) {
            cut_happened = true;
            if (config.cut == lab::FaultKind::host_dies)
                fs::copy(b.work, snapshot, fs::copy_options::recursive);
        });
        std::string out;
        try {
            out = b.upgrade();
        } catch (const std::exception& e) {
            out = std::string("(ended: ") + e.what() + ")";
        }
        if (!cut_happened) {
            o.problem = "the cut never came";
            return o;
        }
        // What the cut run claimed must hold once the drive is powered again.
        if (config.cut == lab::FaultKind::power_cut) {
            b.power_cycle(cut_state);
            if (claims_complete(out)) {
                if (const std::string p = problems(b, product_version(b)); !p.empty()) {
                    o.problem = "the cut run printed success, but: " + p;
                    return o;
                }
            }
        } else {
            // The host died: what it did afterwards never happened; it boots again.
            fs::remove_all(b.work);
            fs::rename(snapshot, b.work);
            b.platform.reset();
            b.lab->host_restart();
            b.platform = std::make_unique<LabPlatform>(*b.lab, config.windows);
        }

        // The recovery route a field engineer follows: while a run has not said it succeeded,
        // do what it asks (restart the computer, connect the drive again: a power cycle here)
        // and run upgrade again. A power cut loses the cut run's own claim unless the drive
        // shows it; a dead host printed nothing.
        std::string last = config.cut == lab::FaultKind::power_cut ? out : std::string();
        for (int round = 0; round < 4; ++round) {
            const bool journal =
                fs::exists(b.work / "upgrade-journal") && !fs::is_empty(b.work / "upgrade-journal");
            const bool restart = last.find("restart") != std::string::npos ||
                                 last.find("connect") != std::string::npos;
            if (claims_success(last)) {
                if (!journal) {
                    if (restart) b.power_cycle();
                    break;
                }
                if (last.find("restart your computer") == std::string::npos) {
                    o.problem = "success printed with the journal left";
                    return o;
                }
            }
            if (round > 0 && restart) b.power_cycle();
            if (service_route(b)) {
                o.through_service = true;
                b.power_cycle();
            }
            try {
                last = b.upgrade();
            } catch (const std::exception& e) {
                last = std::string("(ended: ") + e.what() + ")";
            }
            ++o.reruns;
        }
        // One more power-on: what only sat in the drive's memory is gone now.
        b.power_cycle();
        o.problem = problems(b, product_version(b));
        o.recovered = o.problem.empty();
        return o;
    }
};

}  // namespace

SweepResult run_sweep(const SweepConfig& config, bool every_k) {
    LabKeys keys;
    Sweeper sweeper(config);
    SweepResult result;
    {
        Bench b;
        sweeper.prepare(b);
        b.start(sweeper.scenario);
        const std::string out =
            b.upgrade([&](const std::string&) { result.boundaries.insert(b.drive().requests()); });
        result.requests = b.drive().requests();
        if (!claims_success(out))
            throw std::runtime_error(config.name() + ": the uncut upgrade did not succeed:\n" +
                                     out);
    }
    if (every_k) {
        for (std::uint64_t k = 1; k <= result.requests; ++k)
            result.cuts.push_back(sweeper.cut_at(k));
    } else {
        for (const std::uint64_t k : result.boundaries)
            if (k >= 1 && k <= result.requests) result.cuts.push_back(sweeper.cut_at(k));
    }
    return result;
}

}  // namespace ssd::test
