// Scenario files, the built-in scenarios and the saved lab state.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "core/lab_firmware_image.hpp"
#include "disk_utils/aes.hpp"
#include "lab/scenario_json.hpp"
#include "tests/lab/lab_fixture.hpp"
#include "tests/lab/vendor_client.hpp"

namespace ssd::lab {
namespace {

// Gives each test its own file path under the test temp directory, deleting any file left there by
// an earlier run. A `Lab` built with a state path loads an existing file as a restart, so without
// the removal a stale state could leak into a "first start".
std::filesystem::path temp_file(const std::string& name) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / "ssdlab-scenario";
    std::filesystem::create_directories(dir);
    std::filesystem::remove(dir / name);
    return dir / name;
}

// Two checks. First, every name in the required list must be among the built-ins; extra built-ins
// are allowed, because only presence is tested. Second, every built-in, listed or not, must load
// with the same two-device layout: a system disk at /dev/sda and Windows disk 0, then the drive
// under test.
TEST(BuiltinScenarios, EachLoadsAndPlacesTheDriveUnderTest) {
    const auto names = builtin_scenario_names();
    for (const char* required : {"nvme",
                                 "asm236x",
                                 "worn",
                                 "old-event-log",
                                 "virgin",
                                 "boot",
                                 "loader",
                                 "diag",
                                 "large",
                                 "asm236x-moves",
                                 "asm236x-reset-fails",
                                 "asm236x-never-returns",
                                 "nvme-refuses-segment",
                                 "sata",
                                 "sata-usb",
                                 "sata-ide",
                                 "sata-worn",
                                 "sata-virgin",
                                 "sata-boot",
                                 "sata-loader",
                                 "sata-diag",
                                 "sata-mst",
                                 "sata-large",
                                 "sata-diag-report",
                                 "sata-moves",
                                 "sata-never-returns",
                                 "sata-refuses-segment",
                                 "cypress",
                                 "cypress-stalls",
                                 "cypress-moves"})
        EXPECT_NE(std::find(names.begin(), names.end(), required), names.end()) << required;
    // Iterates over all built-in names, so a newly added scenario is held to the same layout rules
    // without being added to the required list.
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const Scenario s = load_builtin_scenario(name);
        EXPECT_EQ(s.name, name);
        EXPECT_FALSE(s.description.empty());
        const auto devices = device_names(s);
        // `ASSERT_EQ` returns from the whole test body, not just this iteration, so indexing
        // devices[1] below never runs on a short list.
        ASSERT_EQ(devices.size(), 2u);
        EXPECT_TRUE(devices[0].system_disk);
        EXPECT_EQ(devices[0].linux_node, "/dev/sda");
        EXPECT_EQ(devices[0].windows_disk, 0);
        // Only an `nvme` attach gets the /dev/nvme0 node; every other non-Cypress attach is
        // expected on /dev/sdb.
        const bool native = devices[1].attach == Attach::nvme;
        if (devices[1].attach == Attach::cypress) {
            // A USB device the tool drives itself: its usbfs node and CyUSB interface path.
            EXPECT_EQ(devices[1].linux_node, "/dev/bus/usb/002/002");
            EXPECT_EQ(devices[1].windows_disk, -1);
            EXPECT_EQ(devices[1].windows_name,
                      "\\\\?\\USB#VID_04B4&PID_6830#LABCY0000000002#"
                      "{ae18aa60-7f6a-11d4-97dd-00010229b959}");
        } else {
            EXPECT_EQ(devices[1].linux_node, native ? "/dev/nvme0" : "/dev/sdb");
            EXPECT_EQ(devices[1].windows_disk, 1);
            EXPECT_EQ(devices[1].windows_name, "\\\\.\\PHYSICALDRIVE1");
        }
        // Any name containing "large" (here "large" and "sata-large") is not built into a `Lab` in
        // this loop; those two are built and checked in the tests that follow.
        if (name.find("large") == std::string::npos) {
            Lab lab(s);
            // The drive under test must come up with one of the two firmware families.
            EXPECT_TRUE(lab.drive(1).family_firmware() || lab.drive(1).sata_firmware());
        }
    }
    // An unknown built-in name is reported as a `scenario_error`, not as an empty or default
    // scenario.
    EXPECT_THROW(load_builtin_scenario("no-such"), scenario_error);
}

TEST(BuiltinScenarios, TheLargeDriveHoldsTheBenchmarkTables) {
    // The drive is looked up by its id "drive", and the firmware pointer is dereferenced
    // unchecked, so this scenario must give that drive an NVMe-family firmware.
    Lab lab(load_builtin_scenario("large"));
    NvmeFamilyFirmware& fw = *lab.drive("drive").family_firmware();
    EXPECT_EQ(fw.state().pec.size(), 262144u);
    EXPECT_EQ(fw.state().factory_bad_blocks.size() + fw.state().grown_bad_blocks.size(), 4094u);
    test::VendorClient c(lab);
    // The reads below go through the vendor interface, which is unlocked first; a nonzero return
    // stops the test before any table is read.
    ASSERT_EQ(c.unlock(), 0);
    const auto head = c.read(0x0A, 0, 0, 4096).data;
    ASSERT_EQ(get_le<std::uint32_t>(head, 12), 4095u);
    const auto log = c.read(0x0A, 0, 0, 65536).data;
    // Offset 65520 is 65536 − 16, the final 16 bytes of the 64 KiB read.
    EXPECT_NE(get_le<std::uint32_t>(log, 65520), 0u);  // the last slot is used: a full log
    // 1u << 20 is 1048576, so the first 32-bit value must exceed one mebi.
    EXPECT_GT(get_le<std::uint32_t>(c.read(0x0E, 0, 0, 4096).data, 0), 1u << 20);
    // The total table ends with the pair of zero entries.
    const auto bbt = c.read(0xE0, 0, 0, 65536).data;
    // With 4094 bad blocks in 16-byte entries, index 4093 is the last real entry, at byte 65488.
    // At least one of its 32-bit fields at +4 or +12 must be nonzero.
    EXPECT_NE(
        get_le<std::uint32_t>(bbt, 4093 * 16 + 12) | get_le<std::uint32_t>(bbt, 4093 * 16 + 4), 0u);
    // The entry after the last starts at 4094 × 16 = 65504, and the 64-bit read at 65508 covers
    // two 32-bit fields that must both be zero.
    EXPECT_EQ(get_le<std::uint64_t>(bbt, 4094 * 16 + 4), 0u);
}

TEST(BuiltinScenarios, TheLargeSataDriveHoldsTheBenchmarkTables) {
    Lab lab(load_builtin_scenario("sata-large"));
    // Same benchmark sizes as the NVMe "large" case: 262144 P/E counters and 4094 bad blocks split
    // between factory and grown.
    SataFamilyFirmware& f = *lab.drive("drive").sata_firmware();
    EXPECT_EQ(f.state().pec.size(), 262144u);
    EXPECT_EQ(f.state().factory_bad_blocks.size() + f.state().grown_bad_blocks.size(), 4094u);
    AtaIdentity id;
    bool leave = false;
    SataHost host{id, leave};
    // The key given to the firmware here is the same one used to encrypt the challenge below, so
    // the response written back matches what the firmware expects.
    f.set_key(Secret(Bytes(32, 0)));
    // Straight to the firmware: the drive's own tables, unlocked with a known key.
    Bytes challenge(512);
    // Challenge and response are one 512-byte sector each. `encrypt_blocks` turns the whole
    // challenge into the response, and writing it back must succeed before the table reads are
    // allowed.
    ASSERT_TRUE(f.read(host, {0x2E, 0, 0}, challenge).ok);
    Bytes response(512);
    AES(Bytes(32, 0)).encrypt_blocks(challenge, response);
    ASSERT_TRUE(f.write(host, {0x2F, 0, 3}, response).ok);
    Bytes log(65536);
    ASSERT_TRUE(f.read(host, {0x51, 0, 0}, log).ok);
    // Same checks as the NVMe variant, but on buffers read straight from the firmware without the
    // vendor client.
    EXPECT_EQ(get_le<std::uint32_t>(log, 12), 4095u);
    EXPECT_NE(get_le<std::uint32_t>(log, 65520), 0u);  // the last slot is used: a full log
    Bytes panic(512);
    ASSERT_TRUE(f.read(host, {0x13, 0, 0}, panic).ok);
    EXPECT_GT(get_le<std::uint32_t>(panic, 0), 1u << 20);
}

// Each case pairs a malformed scenario with a fragment of its expected error. The fragment is
// matched as a substring, so several cases check only the start of a longer message, such as
// "expected an". Every message must also begin with the file name passed to the parser.
TEST(ScenarioFiles, ErrorsNameTheFileThePlaceAndTheProblem) {
    struct Case {
        const char* json;
        const char* message;
    };
    // "%s" is a placeholder, not a format string. `with_firmware` swaps the first occurrence for a
    // firmware object, so `with_firmware("{}")` gives `{"drives": [{"attach": "nvme", "firmware":
    // {}}]}`, a valid NVMe drive around the part under test.
    const char* drive = R"({"drives": [{"attach": "nvme", "firmware": %s}]})";
    auto with_firmware = [&](const char* f) {
        std::string s = drive;
        s.replace(s.find("%s"), 2, f);
        return s;
    };
    // Error places follow the JSON path, array indices included, for example
    // drives[0].firmware.bad_blocks.grown[0].
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\"drives\": [", "t.json: not valid JSON"},
        // A number that no type holds is the reader's own exception, not a parse error.
        {R"({"drives": [], "board_serial": 1E999})", "t.json: not valid JSON"},
        {"[]", "t.json: top level: a scenario is a JSON object"},
        {"{}", "t.json: top level: missing \"drives\""},
        {R"({"drives": [{"atach": "nvme"}]})", "drives[0]: unknown key \"atach\""},
        {R"({"drives": [{"attach": "floppy"}]})", "drives[0].attach: expected \"nvme\""},
        {R"({"drives": [{"attach": "sata", "firmware": {}}]})",
         "drives[0]: an NVMe-family firmware needs an \"nvme\" or \"asm236x\" attach (a "
         "SATA-family one goes in \"ata\")"},
        {R"({"drives": [{"identity": {"vid": 70000}}]})",
         "drives[0].identity.vid: expected an unsigned integer up to 65535, got 70000"},
        {R"({"drives": [{"identity": {"vid": "0xZZ"}}]})", "drives[0].identity.vid: expected an"},
        {with_firmware(R"({"configuration": {"config_id": "TOO-LONG-ID"}})"),
         "drives[0].firmware.configuration.config_id: longer than the drive's 8-byte field"},
        {with_firmware(R"({"pec": {"min": 9, "max": 3}})"),
         "drives[0].firmware.pec: \"min\" is above \"max\""},
        {with_firmware(R"({"event_log": {"max_entries": 4, "generate": {"count": 5}}})"),
         "drives[0].firmware.event_log: 5 entries do not fit \"max_entries\" 4"},
        {with_firmware(R"({"internal_smart": {"powerCycles": 1}})"),
         "drives[0].firmware.internal_smart.powerCycles: no such field"},
        {with_firmware(R"({"internal_smart": {"spareBlockRatio": 256}})"),
         "spareBlockRatio: expected an unsigned integer up to 255"},
        {with_firmware(R"({"bad_blocks": {"grown": [[1, 2]]}})"),
         "drives[0].firmware.bad_blocks.grown[0]: expected [die, plane, block]"},
        {with_firmware(R"({"vpd": {"hex": "abc"}})"),
         "drives[0].firmware.vpd.hex: hexadecimal text with an odd number of digits"},
        {with_firmware(R"({"mode": "sleepy"})"), "drives[0].firmware.mode: expected \"user\""},
        {R"({"drives": [{"relocation": {"returns": "sometimes"}}]})",
         "drives[0].relocation.returns: expected \"after_rescans\" or \"never\""},
        {R"({"drives": [{"faults": [{"kind": "nvme_status", "match": {"vendor_sub": 1}}]}]})",
         "drives[0].faults[0].match: \"vendor_sub\" without \"vendor_code\""},
        {R"({"drives": [{"attach": "nvme", "ata": {}}]})",
         "drives[0]: an ATA drive needs a \"sata\", \"ide\", \"usb\", \"scsi\" or \"cypress\" "
         "attach"},
        {R"({"drives": [{"faults": [{"kind": "power_cut", "match": {"nvme_opcode": 17}}]}]})",
         "drives[0].faults[0]: a power_cut or host_dies counts every request and takes no "
         "\"match\""},
        {R"({"drives": [{"faults": [{"kind": "usb_stall"}]}]})",
         "drives[0].faults[0].kind: expected one of \"platform_error\""},
        {R"({"drives": [{"faults": [{"kind": "usb_halt", "match": {"usb_phase": "status"}}]}]})",
         "drives[0].faults[0].match.usb_phase: expected one of \"cbw\", \"data_out\""},
        {R"({"drives": [{"faults": [{"kind": "register_status", "register_status": 256}]}]})",
         "drives[0].faults[0].register_status: expected an unsigned integer up to 255"},
        {R"({"drives": [{"attach": "cypress", "usb": {"uid": 300}}]})",
         "drives[0].usb.uid: expected an unsigned integer up to 255"},
        {R"({"libata_sense": "5.10", "drives": []})", "libata_sense: expected \"6.1\" or \"6.12\""},
        {R"({"drives": [{"attach": "sata", "ata": {"smart_attributes": [{"raw": 1}]}}]})",
         "drives[0].ata.smart_attributes[0]: missing \"id\""},
        {R"({"drives": [{"attach": "sata", "ata": {"firmware": {"mode": "mst", "x": 1}}}]})",
         "drives[0].ata.firmware: unknown key \"x\""},
        {R"({"drives": [{"attach": "sata", "ata": {"firmware": {"mode": "sleepy"}}}]})",
         "drives[0].ata.firmware.mode: expected \"user\", \"virgin\""},
        {R"({"drives": [{"attach": "sata", "ata": {"firmware": {"internal_smart":
            {"currentTemperature": -129}}}}]})",
         "internal_smart.currentTemperature: expected an integer from -128 to 127"},
        {R"({"drives": [{"attach": "sata", "ata": {"firmware": {"internal_smart":
            {"minPec": 65536}}}}]})",
         "internal_smart.minPec: expected an unsigned integer up to 65535"},
        {R"({"drives": [{"attach": "sata", "ata": {"firmware": {"event_log":
            {"entries": [{"cpu_id": 1}]}}}}]})",
         "drives[0].ata.firmware.event_log.entries[0]: unknown key \"cpu_id\""},
        {R"({"drives": [{"attach": "sata", "ata": {"firmware": {"returned_lba":
            [{"code": 20, "value": "0x1000000000000"}]}}}]})",
         "returned_lba[0].value: expected an unsigned integer up to 281474976710655"},
        {R"({"drives": [{"attach": "sata", "ata": {"firmware": {},
            "vendor_table": [{"code": 1}]}}]})",
         "drives[0].ata: a drive with a SATA-family \"firmware\" answers no \"vendor_table\""},
    };
    // `SCOPED_TRACE` attaches the input JSON to any failure. An exception other than
    // `scenario_error` escapes the catch, and gtest reports it as a failure.
    for (const auto& [json, message] : cases) {
        SCOPED_TRACE(json);
        try {
            parse_scenario(json, "t.json");
            // Reaching this line means the parser accepted input that should have been refused.
            ADD_FAILURE() << "no error";
        } catch (const scenario_error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
            // `rfind` with position 0 only matches at the very start, so this requires the message
            // to begin with "t.json: ".
            EXPECT_EQ(std::string(e.what()).rfind("t.json: ", 0), 0u) << e.what();
        }
    }
}

TEST(ScenarioFiles, WhatTheFileSaysReachesTheDrive) {
    const auto path = temp_file("custom.json");
    // The temporary `ofstream` is destroyed at the end of this statement, flushing and closing the
    // file before `load_scenario_file` reads it.
    std::ofstream(path) << R"({
      "description": "one drive",
      "drives": [{
        "id": "d", "attach": "asm236x", "linux": {"node": "/dev/sdd"}, "windows": {"disk": 4},
        "identity": {"serial": "S1", "product_version": "P9"},
        "smart": {"data_units_written": "0x1000000000000002a"},
        "firmware": {"firmware_version": "FWX",
                     "configuration": {"channels": 2, "ces": 4, "blocks": 128},
                     "bad_blocks": {"factory": [[1, 0, 3]], "grown": {"count": 2, "seed": 4}},
                     "event_log": {"format": "old"},
                     "panic": {"sections": []},
                     "refusal_status": {"unlock": "0x4006"},
                     "activation": {"drop_grown_bad_blocks": true, "from": "FWA", "to": "FWM"}},
        "faults": [{"kind": "nvme_status", "match": {"vendor_code": "0xE1"}, "times": 0},
                   {"kind": "power_cut", "after": 7}, {"kind": "host_dies", "after": 9}],
        "relocation": {"rescans": 3, "linux_node": "/dev/sde"}
      }]})";
    const Scenario s = load_scenario_file(path);
    // The scenario name comes from the file name without its extension: custom.json gives
    // "custom".
    EXPECT_EQ(s.name, "custom");
    const DriveSpec& d = s.drives.at(0);
    EXPECT_EQ(d.windows_names.disk, 4);
    // "0x1000000000000002a" does not fit 64 bits; it is 2^64 + 0x2a, so it is kept as an unsigned
    // 128-bit value, 2^64 + 42.
    EXPECT_EQ(d.smart.data_units_written, (static_cast<unsigned __int128>(1) << 64) + 42);
    // With 2 channels × 4 chip enables = 8, the units factor is 1 when the file gives no value for
    // it.
    EXPECT_EQ(d.firmware->geometry.die_number, 8u);  // channels x chip enables x units
    EXPECT_EQ(d.firmware->event_log.signature, kOldEventLogSignature);
    EXPECT_TRUE(d.firmware->panic);
    EXPECT_EQ(d.firmware->unlock_refusal_status, 0x4006);
    // Only the unlock refusal status is set in the file; the locked refusal status keeps its
    // default.
    EXPECT_EQ(d.firmware->locked_refusal_status, 0x4002);
    EXPECT_TRUE(d.firmware->activation_drops_grown_bad_blocks);
    EXPECT_EQ(d.firmware->activation_from, "FWA");
    EXPECT_EQ(d.firmware->activation_to, "FWM");
    ASSERT_EQ(d.faults.size(), 3u);
    // The vendor code lands shifted left by 8 bits, 0xE1 becoming 0xE100, with zero in the low
    // byte when no sub is given.
    EXPECT_EQ(d.faults[0].match.vendor_feature, 0xE100);
    EXPECT_EQ(d.faults[1].kind, FaultKind::power_cut);
    EXPECT_EQ(d.faults[1].after, 7u);
    EXPECT_EQ(d.faults[2].kind, FaultKind::host_dies);
    EXPECT_EQ(d.faults[2].after, 9u);
    // A relocation that gives `rescans` but no `returns` defaults to `after_rescans`.
    EXPECT_EQ(d.relocation.returns, Relocation::Returns::after_rescans);
    EXPECT_EQ(d.relocation.rescans, 3u);

    Lab lab(s);
    // The placement uses the node named in the file, not the /dev/sdb default seen in the
    // built-ins.
    EXPECT_EQ(lab.drive("d").placement().node, "/dev/sdd");
    const auto& st = lab.drive("d").family_firmware()->state();
    // Factory blocks are taken as listed. Grown blocks are generated from `count` and `seed`, so
    // only their number is checked.
    EXPECT_EQ(st.factory_bad_blocks, (std::vector<BadBlock>{{1, 0, 3}}));
    EXPECT_EQ(st.grown_bad_blocks.size(), 2u);
}

TEST(ScenarioFiles, AnAtaDriveAndItsTranslation) {
    const Scenario s = parse_scenario(R"({
      "libata_sense": "6.1",
      "drives": [{
        "id": "d", "attach": "ide",
        "ata": {"serial": "S9", "model": "M9", "firmware_rev": "F9", "erase_time": 12,
                "smart_attributes": [{"id": 9, "raw": 77}],
                "vendor_table": [{"code": "0x28", "sub": 1, "hex": "a5", "returned_lba": 7}]},
        "faults": [{"kind": "ata_status", "match": {"ata_command": "0xFF"}, "ata_status": "0x41"},
                   {"kind": "short_transfer", "short_bytes": 512}]
      }]})",
                                      "t.json");
    // The text "6.1" selects the `libata_6_1` sense variant.
    EXPECT_EQ(s.libata_sense, SatSense::libata_6_1);
    const DriveSpec& d = s.drives.at(0);
    EXPECT_EQ(d.attach, Attach::ide);
    ASSERT_TRUE(d.ata);
    EXPECT_EQ(d.ata->erase_time, 12);
    EXPECT_EQ(d.ata->smart_attributes.at(0).raw, 77u);
    EXPECT_EQ(d.ata->vendor_table.at(0).returned_lba, 7u);
    EXPECT_EQ(d.faults.at(0).match.ata_command, 0xFF);
    EXPECT_EQ(d.faults.at(0).ata_status, 0x41);
    EXPECT_EQ(d.faults.at(1).short_bytes, 512u);

    Lab lab(s);
    LabDrive& drive = lab.drive("d");
    ASSERT_NE(drive.ata(), nullptr);
    // libata's INQUIRY identity and a PIIX port on Linux; an ATA adapter on Windows.
    EXPECT_EQ(drive.spec().scsi.vendor, "ATA");
    EXPECT_EQ(drive.spec().scsi.product, "M9");
    EXPECT_EQ(drive.placement().adapter_bus_type, 3);
    EXPECT_EQ(drive.placement().interface_type, "IDE");
    // Only a lower bound is checked: the drive sits on some port numbered from 1.
    EXPECT_GE(drive.placement().ata_port, 1);
}

TEST(ScenarioFiles, ADriveBehindTheCypressBridgeAndItsUsbFaults) {
    const Scenario s = parse_scenario(R"({
      "drives": [{
        "id": "d", "attach": "cypress", "linux": {"node": "/dev/bus/usb/002/009"},
        "windows": {"model": "Cypress USB Card 2"},
        "usb": {"vendor_id": "0x04b4", "product_id": "0x6831", "serial": "CY9", "uid": 7},
        "faults": [{"kind": "usb_no_answer",
                    "match": {"usb_phase": "data_in", "vendor_code": "0x51"}, "times": 1},
                   {"kind": "csw_status", "match": {"usb_phase": "register_csw"}, "csw_status": 2},
                   {"kind": "register_status", "register_status": "0x80"}],
        "relocation": {"rescans": 3, "linux_node": "/dev/bus/usb/002/010",
                       "windows_device_id": "USB\\VID_04B4&PID_6831\\CY10"}
      }]})",
                                      "t.json");
    const DriveSpec& d = s.drives.at(0);
    EXPECT_EQ(d.attach, Attach::cypress);
    EXPECT_EQ(d.usb.uid, 7);
    EXPECT_EQ(d.faults.at(0).kind, FaultKind::usb_no_answer);
    EXPECT_EQ(d.faults.at(0).match.usb_phase, UsbPhase::data_in);
    // As in the NVMe case, vendor code 0x51 becomes `vendor_feature` 0x5100.
    EXPECT_EQ(d.faults.at(0).match.vendor_feature, 0x5100);
    EXPECT_EQ(d.faults.at(1).match.usb_phase, UsbPhase::register_csw);
    EXPECT_EQ(d.faults.at(1).csw_status, 2);
    EXPECT_EQ(d.faults.at(2).register_status, 0x80);
    EXPECT_EQ(d.relocation.windows_device_id, "USB\\VID_04B4&PID_6831\\CY10");

    Lab lab(s);
    LabDrive& drive = lab.drive("d");
    ASSERT_NE(drive.cypress(), nullptr);
    ASSERT_NE(drive.ata(), nullptr);  // an ATA drive stands behind it even when not described
    EXPECT_EQ(drive.placement().node, "/dev/bus/usb/002/009");
    // The USB address is taken from the last path component of the node: /dev/bus/usb/002/009
    // gives 9.
    EXPECT_EQ(drive.placement().usb_address, 9);
    // A Cypress drive gets no Windows disk number; -1 marks its absence.
    EXPECT_EQ(drive.placement().disk, -1);
    // The PnP id is built from the `usb` block: vendor 0x04b4, product 0x6831 and serial "CY9"
    // give USB\VID_04B4&PID_6831\CY9.
    EXPECT_EQ(drive.placement().pnp_device_id, "USB\\VID_04B4&PID_6831\\CY9");
    EXPECT_EQ(drive.placement().wmi_model, "Cypress USB Card 2");
    EXPECT_EQ(drive.cypress()->ids().product, 0x6831);

    // A Cypress bridge has a usbfs node, no sd or sg node and no disk number.
    for (auto bad :
         {std::function<void(DriveSpec&)>([](DriveSpec& x) { x.linux_names.node = "/dev/sdb"; }),
          std::function<void(DriveSpec&)>(
              [](DriveSpec& x) { x.linux_names.node = "/dev/bus/usb/001/009"; }),
          std::function<void(DriveSpec&)>(
              [](DriveSpec& x) { x.linux_names.node = "/dev/bus/usb/002/200"; }),
          std::function<void(DriveSpec&)>([](DriveSpec& x) { x.linux_names.sg = "/dev/sg3"; }),
          std::function<void(DriveSpec&)>([](DriveSpec& x) { x.windows_names.disk = 3; }),
          std::function<void(DriveSpec&)>([](DriveSpec& x) { x.relocation.windows_disk = 2; })}) {
        // Each mutation is applied alone to a fresh copy of the scenario, and each one on its own
        // must make `Lab` construction throw `std::invalid_argument`.
        Scenario t = s;
        bad(t.drives[0]);
        EXPECT_THROW(Lab{t}, std::invalid_argument);
    }
    // A copy of the same drive under another id reuses the node /dev/bus/usb/002/009, which the
    // lab refuses.
    Scenario two = s;
    two.drives.push_back(s.drives[0]);
    two.drives[1].id = "e";
    EXPECT_THROW(Lab{two}, std::invalid_argument);  // the same address twice
    two.drives[1].linux_names.node.clear();
    two.drives[1].relocation = Relocation{};
    // With the node and the copied relocation cleared, the lab picks an address for the second
    // drive itself, here 3.
    Lab both(two);
    EXPECT_EQ(both.drive("e").placement().usb_address, 3);
    // A relocation of another attach cannot take a device id.
    Scenario sata = load_builtin_scenario("sata-moves");
    sata.drives[1].relocation.windows_device_id = "USB\\VID_1234&PID_5678\\X";
    EXPECT_THROW(Lab{sata}, std::invalid_argument);
}

TEST(ScenarioFiles, RelocationNamesMustBeFreeAndFitTheAttach) {
    Scenario s = load_builtin_scenario("asm236x-moves");
    // /dev/sda belongs to the system disk in every built-in, so a relocation onto it is refused.
    s.drives[1].relocation.linux_node = "/dev/sda";
    EXPECT_THROW(Lab{s}, std::invalid_argument);
    // An NVMe-style node does not fit this drive's attach, so it is refused as well.
    s.drives[1].relocation.linux_node = "/dev/nvme3";
    EXPECT_THROW(Lab{s}, std::invalid_argument);
    s.drives[1].relocation.linux_node = "";
    // The Linux node is cleared first, so this case fails only on Windows disk 0, which is the
    // system disk's.
    s.drives[1].relocation.windows_disk = 0;
    EXPECT_THROW(Lab{s}, std::invalid_argument);
}

// ---- saved state ----

TEST(LabState, ADriveKeepsWhatTheFirmwareChangedAcrossARestart) {
    const auto state = temp_file("state.json");
    const Scenario s = load_builtin_scenario("nvme");
    {
        // `temp_file` removed any old file, so there is no state to load and the drive starts as
        // the scenario describes.
        Lab lab(s, state);  // no file yet: a first start
        test::VendorClient c(lab);
        ASSERT_EQ(c.unlock(), 0);
        Bytes version(4096, 0);
        // The version is exactly 8 characters, space-padded, and is copied into the first 8 bytes
        // of a zeroed 4096-byte buffer.
        std::memcpy(version.data(), "P2.0.0  ", 8);
        ASSERT_EQ(c.write(0x06, 0, 0, version), 0);
        // Both marks pack 2 at bit 16 and the block number in the low bits; the restarted drive
        // shows {2, 0, 9}. The two calls differ only in the bit-40 flag, and only the call that
        // sets it survives the restart.
        ASSERT_EQ(c.control(0x7C, 0, (1ull << 40) | (2ull << 16) | 9), 0);  // flushed
        ASSERT_EQ(c.control(0x7C, 0, (2ull << 16) | 10), 0);                // not flushed
        // The checks after the restart expect power level 4 and one format from these control
        // calls.
        ASSERT_EQ(c.control(0x33, 4, 0), 0);
        ASSERT_EQ(c.control(0x62, 0, 0), 0);
        ASSERT_EQ(c.control(0x04, 1, 0), 0);  // P/E + 1
        // Both grown marks are present in memory before the save; the restart shows which of them
        // were kept.
        EXPECT_EQ(lab.drive("drive").family_firmware()->state().grown_bad_blocks.size(), 2u);
        // The state is written while the lab is still alive; the lab is then destroyed at the end
        // of the block, before the restart.
        lab.save_state(state);
    }
    Lab lab(s, state);
    LabDrive& d = lab.drive("drive");
    const auto& st = d.family_firmware()->state();
    EXPECT_EQ(d.state().identity.firmware_rev, "P2.0.0  ");
    ASSERT_EQ(st.grown_bad_blocks.size(), 1u);  // the unflushed mark is lost
    EXPECT_EQ(st.grown_bad_blocks.back(), (BadBlock{2, 0, 9}));
    EXPECT_EQ(st.power_level, 4);
    EXPECT_EQ(st.formats, 1u);
    // A `Lab` built without a state file serves as the baseline, so the saved P/E counter must be
    // exactly one above a fresh one.
    Lab fresh(s);
    EXPECT_EQ(st.pec[0], fresh.drive("drive").family_firmware()->state().pec[0] + 1);
    // The identify the kernels show carries the written version.
    test::VendorClient after(lab);
    Bytes id(4096);
    // The identify data fetched through the emulated Linux kernel must carry the written version
    // at bytes 64 to 71.
    ASSERT_EQ(test::admin(*lab.linux_kernel(), after.fd(), 0x06, 0, {1, 0, 0, 0, 0, 0}, id), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(id.data()) + 64, 8), "P2.0.0  ");
}

TEST(LabState, ACommittedImageRunsAfterTheRestart) {
    const auto state = temp_file("pending.json");
    const Scenario s = load_builtin_scenario("nvme");
    {
        Lab lab(s, state);
        test::VendorClient c(lab);
        // The download is made with argument 1 and leaves an image pending; saving at this point
        // must not lose it.
        ASSERT_EQ(c.download(lab_image::make("N1FW0300", Bytes(100)), 1), 0);
        EXPECT_TRUE(lab.drive("drive").family_firmware()->state().pending);
        lab.save_state(state);
    }
    Lab lab(s, state);
    const auto& st = lab.drive("drive").family_firmware()->state();
    // After the restart nothing is pending any more, the downloaded version is the running one,
    // and the drive is present.
    EXPECT_FALSE(st.pending);
    EXPECT_EQ(st.firmware_version, "N1FW0300");
    EXPECT_TRUE(lab.drive("drive").present());
}

TEST(LabState, ADriveSavedOffTheBusRestartsWhereItsRelocationPutsIt) {
    const auto state = temp_file("moved.json");
    const Scenario s = load_builtin_scenario("asm236x-moves");
    {
        Lab lab(s, state);
        auto k = lab.linux_kernel();
        // The tunnel download and the following command go through the sg interface of /dev/sdb,
        // after which the drive has left the bus.
        const int fd = k->open("/dev/sdb", O_RDWR);
        test::tunnel_download(*k, fd, lab_image::make("N1FW0301", Bytes(10)));
        test::sg(*k, fd, {0xEA, 0x5A, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SG_DXFER_NONE,
                 {});
        ASSERT_FALSE(lab.drive("drive").present());
        // The state is saved while the drive is absent, and it must remember that the drive moved.
        lab.save_state(state);
    }
    Lab lab(s, state);
    LabDrive& d = lab.drive("drive");
    EXPECT_TRUE(d.present());
    // On restart the drive comes back at its relocation names, /dev/sdc and disk 2, instead of
    // waiting for rescans.
    EXPECT_EQ(d.placement().node, "/dev/sdc");
    EXPECT_EQ(d.placement().disk, 2);
    EXPECT_EQ(d.family_firmware()->state().firmware_version, "N1FW0301");
    auto k = lab.linux_kernel();
    // The old node no longer exists, and the new one opens to a descriptor of at least 3.
    EXPECT_EQ(k->open("/dev/sdb", O_RDWR), -ENOENT);
    EXPECT_GE(k->open("/dev/sdc", O_RDWR), 3);
    // The Windows side agrees with disk 2: \\.\PHYSICALDRIVE2 opens.
    EXPECT_GT(lab.windows_io()->open_device("\\\\.\\PHYSICALDRIVE2"), 0);
}

TEST(LabState, AStateOfAnotherScenarioIsRefused) {
    const auto state = temp_file("other.json");
    // A temporary lab saves its state immediately, with no changes made, recording that the state
    // came from "nvme".
    Lab(load_builtin_scenario("nvme")).save_state(state);
    try {
        // Loading that file under another scenario fails with a message naming both scenarios.
        Lab lab(load_builtin_scenario("asm236x"), state);
        ADD_FAILURE() << "no error";
    } catch (const scenario_error& e) {
        EXPECT_NE(std::string(e.what()).find("saved from scenario \"nvme\", not \"asm236x\""),
                  std::string::npos)
            << e.what();
    }
    // A hand-written state with the right scenario name but a drive id that scenario lacks must
    // also be refused.
    std::ofstream(state) << "{\"ssdlab_state\": 1, \"scenario\": \"nvme\", \"drives\": "
                            "[{\"id\": \"ghost\"}]}";
    EXPECT_THROW(Lab(load_builtin_scenario("nvme"), state), scenario_error);
}

}  // namespace
}  // namespace ssd::lab
