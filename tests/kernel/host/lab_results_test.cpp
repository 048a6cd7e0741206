// The real-kernel check's host side, on result ports captured from real runs of both kernels:
// the captured runs pass, and each kind of fault a broken transport, platform module or command
// set would cause fails with the device, the operation and the field named.
#include "tests/kernel/host/lab_results.hpp"
#include "lab/tree_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ssd::kernel_lab {
namespace {

using json = nlohmann::ordered_json;

// Reads a captured fixture whole from the source tree's tests/kernel/fixtures directory. A file
// that will not open is reported as a test failure, and copying from its unopened stream leaves
// the returned text empty. The run then goes on, and its checks fail instead of the test stopping.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(ssd::tree::source_dir()) + "/tests/kernel/fixtures/" + name);
    EXPECT_TRUE(in) << name;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the whole host side on text: the result port is parsed into sections, markers and guest
// records, then checked against the trace and the default emulated hardware. Each fault below is
// therefore judged exactly as a real run would be.
std::vector<Check> check_text(const std::string& results, const std::string& trace) {
    std::istringstream in(results);
    return check_run(parse_results(in), trace);
}

// Keeps only the checks that did not pass, in the order check_run produced them; an empty result
// means the run passed.
std::vector<Check> failures(const std::vector<Check>& checks) {
    std::vector<Check> out;
    for (const auto& c : checks)
        if (!c.passed) out.push_back(c);
    return out;
}

// Rewrites the guest's result line for (device, op).
std::string edit_guest_line(const std::string& results, const std::string& device,
                            const std::string& op, const std::function<void(json&)>& edit) {
    // Every line is copied back with a newline added, edited or not. The rest of the result port,
    // sections and markers included, reaches the parser as it was, apart from a final newline.
    std::istringstream in(results);
    std::string line, out;
    int edited = 0;
    while (std::getline(in, line)) {
        // Only lines that start with {"device" are guest result records; section output and
        // markers are never parsed as JSON.
        if (line.rfind("{\"device\"", 0) == 0) {
            // ordered_json keeps the record's key order, so dumping it back changes nothing but
            // what the edit touched; the key-order fault depends on that.
            json j = json::parse(line);
            if (j["device"] == device && j["op"] == op) {
                edit(j);
                line = j.dump();
                ++edited;
            }
        }
        out += line + "\n";
    }
    // Exactly one record must match (device, op). An edit that lands nowhere, or on two records,
    // would otherwise test something other than what the fault names.
    EXPECT_EQ(edited, 1) << device << " " << op;
    return out;
}

// Works like edit_guest_line, but on raw text. The pattern must occur exactly once; the second
// search starts one past the first hit, so a fault cannot silently miss or hit a second place.
// With no hit, the text comes back unchanged.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    const auto p = text.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    EXPECT_EQ(text.find(from, p + 1), std::string::npos) << from;
    if (p != std::string::npos) text.replace(p, from.size(), to);
    return text;
}

// Both captured runs must pass every check. The floor of 150 checks guards against a parse that
// finds nothing and so reports no failures by default.
TEST(KernelLabResults, CapturedRunsOfBothKernelsPass) {
    for (const std::string k : {"6.1", "6.12"}) {
        const auto checks = check_text(fixture("linux-" + k + "-results.txt"),
                                       fixture("linux-" + k + "-qemu-trace.log"));
        EXPECT_GT(checks.size(), 150u) << k;
        for (const auto& c : failures(checks))
            ADD_FAILURE() << k << ": " << describe(c);
    }
}

// One fault: a transform of the result port and one of the QEMU trace, applied to the captured
// fixtures, plus the check it must make fail. An empty field matches checks that name no field,
// such as a crashed guest or a tool that printed nothing.
struct Fault {
    const char* what;
    std::function<std::string(const std::string&)> results;
    std::function<std::string(const std::string&)> trace;
    // The failing check every such fault must produce, and a part of its message.
    std::string device, operation, field, message;
    // The captured run the fault is made in.
    std::string kernel = "6.1";
};

// A fault counts as caught only when some failed check matches its device, operation and field
// exactly and that check's described message contains the given text. Any other failures the fault
// also causes are allowed.
TEST(KernelLabResults, EachFaultFailsNamingDeviceAndField) {
    // Identity transform for the side, results or trace, that a fault leaves alone.
    const auto same = [](const std::string& s) { return s; };
    // Builds a result-port transform that rewrites the one guest record for (dev, op). dev, op and
    // edit are captured by copy because the lambda is stored in a Fault and outlives this call.
    const auto guest = [](const std::string& dev, const std::string& op,
                          std::function<void(json&)> edit) {
        return [=](const std::string& r) { return edit_guest_line(r, dev, op, edit); };
    };
    const std::vector<Fault> faults = {
        {"identify of the namespace list instead of the controller",
         guest("/dev/nvme0", "read_identify", [](json& j) { j["value"]["serial number"] = ""; }),
         same, "/dev/nvme0", "read_identify", "serial number",
         "product gave \"\", expected \"LABNVME0001\" (nvme-cli id-ctrl sn, trimmed)"},
        {"capacity in binary gigabytes",
         guest("/dev/nvme1n1", "read_identify", [](json& j) { j["value"]["CAPACITY"] = "2"; }),
         same, "/dev/nvme1n1", "read_identify", "CAPACITY",
         "expected \"3\" (nvme-cli id-ns nsze x 2^lbads / 10^9)"},
        {"identify keys out of order",
         guest("/dev/nvme0", "read_identify",
               [](json& j) {
                   // Erasing the key and adding it back moves it to the end of the ordered object,
                   // so only the key order changes while every value stays as captured.
                   const json sn = j["value"]["serial number"];
                   j["value"].erase("serial number");
                   j["value"]["serial number"] = sn;
               }),
         same, "/dev/nvme0", "read_identify", "keys", "the identify record's keys"},
        {"health warning lost",
         guest("/dev/nvme1", "read_smart", [](json& j) { j["value"]["critical_warning"] = 0; }),
         same, "/dev/nvme1", "read_smart", "critical_warning", "expected 31"},
        {"a counter read from the wrong offset",
         guest("/dev/nvme0n1", "read_smart",
               [](json& j) { j["value"]["host_read_commands"] = "0"; }),
         same, "/dev/nvme0n1", "read_smart", "host_read_commands",
         "nvme-cli smart-log host_read_commands"},
        {"a refused vendor command taken for a platform error",
         guest("/dev/nvme0", "read_vendor",
               [](json& j) {
                   // Turns the record into a driver error with code 22, where the check expects a
                   // device error with code -2.
                   j["outcome"] = "report_driver_error";
                   j["code"] = 22;
               }),
         same, "/dev/nvme0", "read_vendor", "outcome",
         "expected report_device_error code -2, got report_driver_error code 22"},
        {"a refused firmware download taken for success",
         guest("/dev/nvme1n1", "download_microcode",
               [](json& j) {
                   // Replacing the whole record drops its code and value, leaving a bare success
                   // where the check expects a refusal.
                   j = json{{"device", j["device"]}, {"op", j["op"]}, {"outcome", "ok"}};
               }),
         same, "/dev/nvme1n1", "download_microcode", "outcome", "got ok"},
        {"the USB disk taken for a SATA one",
         guest("/dev/sg2", "query_bus_type", [](json& j) { j["value"] = "SATA"; }), same,
         "/dev/sg2", "query_bus_type", "bus type", "expected \"USB\""},
        {"a disk left out of the list",
         guest("", "list_disks",
               [](json& j) {
                   // The list keeps the other names but loses /dev/sdb.
                   j["value"] = json::array({"/dev/nvme0", "/dev/nvme1", "/dev/sda"});
               }),
         same, "(all)", "list_disks", "names", "missing /dev/sdb"},
        {"a system disk named inside the initramfs",
         guest("", "get_disk_drive_number",
               [](json& j) {
                   // Turns the record into a success naming /dev/sda, where the check expects a
                   // tool error.
                   j = json{
                       {"device", ""}, {"op", j["op"]}, {"outcome", "ok"}, {"value", "/dev/sda"}};
               }),
         same, "", "get_disk_drive_number", "outcome", "expected report_tool_error, got ok"},
        {"a wrong port name",
         guest("/dev/nvme0", "get_port_name", [](json& j) { j["value"] = "nvme0"; }), same,
         "/dev/nvme0", "get_port_name", "port", "expected \"0000:00:04.0\""},
        {"the error number of a failed open lost",
         guest("/dev/lab-nodriver", "open", [](json& j) { j["code"] = 1; }), same,
         "/dev/lab-nodriver", "open", "outcome", "expected report_driver_error code 6"},
        {"the guest program crashed",
         [](const std::string& r) {
             // Cutting the port just before nvme1's open record drops that record and everything
             // after it, end markers included, as a crash would; the check then reports that the
             // guest never ended.
             return r.substr(0, r.find("{\"device\":\"/dev/nvme1\",\"op\":\"open\""));
         },
         same, "guest", "guest", "", "never ended"},
        {"a vendor write that never reached the controller", same,
         [](const std::string& t) {
             // Drops every trace line that mentions 0xf1, which takes the refused vendor write's
             // count from 4 to 0.
             std::string out;
             std::istringstream in(t);
             for (std::string l; std::getline(in, l);)
                 if (l.find("0xf1") == std::string::npos) out += l + "\n";
             return out;
         },
         "QEMU", "refused admin opcodes", "write_vendor (opcode 0xF1)", "seen 0 times, expected 4"},
        {"a firmware commit after a refused download", same,
         [](const std::string& t) {
             // Appends one refused firmware commit (opcode 0x10) to the trace, which the check
             // must report as seen once.
             return t + "pci_nvme_err_invalid_admin_opc invalid admin opcode 0x10\n";
         },
         "QEMU", "refused admin opcodes", "firmware commit (opcode 0x10)", "seen 1 times"},
        // The ATA disks: /dev/sda on AHCI, /dev/sdb on PIIX.
        {"the PIIX disk taken for an IDE bus one",
         guest("/dev/sdb", "open", [](json& j) { j["value"]["bus_type"] = "IDE"; }), same,
         "/dev/sdb", "open", "bus_type", "expected \"SATA\""},
        {"an ATA serial number left byte-swapped",
         guest("/dev/sdb", "read_identify",
               [](json& j) { j["value"]["serial number"] = "ALPBTA0A0010"; }),
         same, "/dev/sdb", "read_identify", "serial number",
         "expected \"LABPATA0001\" (smartctl serial_number)"},
        {"an ATA capacity counted in sectors, not bytes",
         guest("/dev/sdb", "read_identify", [](json& j) { j["value"]["CAPACITY"] = "0"; }), same,
         "/dev/sdb", "read_identify", "CAPACITY", "expected \"3\" (hdparm -I LBA48"},
        {"NCQ claimed by a disk without it",
         guest("/dev/sdb", "read_identify", [](json& j) { j["value"]["NCQ"] = "Y"; }), same,
         "/dev/sdb", "read_identify", "NCQ", "expected \"N\" (hdparm -I"},
        {"a SMART raw value read from the wrong bytes",
         guest("/dev/sdb", "read_smart", [](json& j) { j["value"]["attributes"][6]["raw"] = 31; }),
         same, "/dev/sdb", "read_smart", "attribute 190 raw",
         "expected 522125343 (smartctl attribute 190 /raw/value)"},
        {"a SMART attribute entry skipped",
         guest("/dev/sdb", "read_smart",
               [](json& j) { j["value"]["attributes"].erase(j["value"]["attributes"].begin()); }),
         same, "/dev/sdb", "read_smart", "attribute ids", "smartctl attribute table ids"},
        {"a refused ATA vendor command taken for the drive's 0x51 refusal",
         guest("/dev/sdb", "read_vendor", [](json& j) { j["code"] = -2; }), same, "/dev/sdb",
         "read_vendor", "outcome",
         "expected report_device_error code -1, got report_device_error code -2"},
        {"a refused ATA firmware download taken for success",
         guest("/dev/sda", "download_microcode",
               [](json& j) {
                   j = json{{"device", j["device"]}, {"op", j["op"]}, {"outcome", "ok"}};
               }),
         same, "/dev/sda", "download_microcode", "outcome", "got ok"},
        {"the old fixed sense read at the SAT offsets",
         guest("/dev/sda", "raw_vendor_sense",
               [](json& j) {
                   auto& r = j["value"]["reading"];
                   r["layout"] = "fixed_sat";
                   r["registers"]["error"] = 0;
                   r["registers"]["status"] = 0;
               }),
         same, "/dev/sda", "raw_vendor_sense", "status", "expected 65 (DRDY|ERR"},
        {"the LBA of the SAT fixed sense dropped",
         guest("/dev/sdb", "ctrl_vendor_taskfile", [](json& j) { j["value"]["lbal"] = 0xEE; }),
         same, "/dev/sdb", "ctrl_vendor_taskfile", "lbal", "expected 86", "6.12"},
        {"the SAT fixed sense taken for the old one",
         guest("/dev/sda", "raw_vendor_sense",
               [](json& j) { j["value"]["reading"]["layout"] = "fixed_libata_old"; }),
         same, "/dev/sda", "raw_vendor_sense", "layout", "expected \"fixed_sat\"", "6.12"},
        {"libata's refusal of SET FEATURES 03h taken for success",
         guest("/dev/sdb", "set_features",
               [](json& j) {
                   j = json{{"device", j["device"]}, {"op", j["op"]}, {"outcome", "ok"}};
               }),
         same, "/dev/sdb", "set_features", "outcome", "got ok"},
        {"an ATA vendor command that never reached the drive", same,
         [](std::string t) { return t.replace(t.find("cmd 0xff"), 8, "cmd 0x00"); }, "QEMU",
         "IDE commands executed", "vendor command (FFh)", "seen 7 times, expected 8"},
        {"an erase sent after a refused password", same,
         [](const std::string& t) {
             // Adds one SECURITY ERASE UNIT execution on IDE bus 1, against an expected count of
             // 0.
             return t + "ide_exec_cmd IDE exec cmd: bus 0x1; state 0x2; cmd 0xf4\n";
         },
         "QEMU", "IDE commands executed", "SECURITY ERASE UNIT (F4h)", "seen 1 times, expected 0"},
        {"smartctl failed",
         [](const std::string& r) {
             // Dropping model_name's value leaves smartctl's output unparseable as JSON, as it
             // would be if smartctl had failed.
             return replace_once(r, "\"model_name\": \"LAB-PATA-SSD\",", "\"model_name\":");
         },
         same, "/dev/sdb", "smartctl", "", "smartctl gave no JSON for sdb"},
        {"hdparm failed",
         [](const std::string& r) {
             // Cutting the serial line leaves hdparm's output with no identify for the checker to
             // read.
             return replace_once(r, "Serial Number:      LABPATA0001", "Serial");
         },
         same, "/dev/sdb", "hdparm", "", "hdparm -I printed no identify for sdb"},
        {"nvme-cli failed",
         [](const std::string& r) { return replace_once(r, "\"sn\":\"LABNVME0001", "\"sn\":"); },
         same, "/dev/nvme0", "nvme-id-ctrl", "", "nvme-cli gave no JSON for nvme0"},

        // The Cypress bridge on the guest's own USB stack.
        {"a command block byte the bridge must not receive",
         [](const std::string& r) {
             // Inserts a complaint line into the device program's output, as if the bridge had
             // received a wrong command block byte.
             return replace_once(r, "holding back an IN transfer",
                                 "complaint: CBW byte 17 (command block byte 2): expected 0x38, "
                                 "got 0x39\nholding back an IN transfer");
         },
         same, "cypress", "device program", "received",
         "CBW byte 17 (command block byte 2): expected 0x38, got 0x39"},
        {"the bridge put on other endpoint addresses",
         [](const std::string& r) {
             // Moving the bulk IN endpoint from address 86 to 81 removes the endpoint setup line
             // the check looks for.
             return replace_once(r, "ep6in-bulk as 86", "ep6in-bulk as 81");
         },
         same, "cypress", "device program", "endpoints", "never configured"},
        {"no GadgetFS controller",
         [](const std::string& r) {
             // Replaces the controller list line with a mount failure, so dummy_udc is never
             // listed.
             return replace_once(r, "=== BEGIN usb-gadgetfs\ndummy_udc\n",
                                 "=== BEGIN usb-gadgetfs\nmount: mounting gadgetfs failed\n");
         },
         same, "cypress", "gadgetfs", "controllers", "expected dummy_udc"},
        {"the bridge not found by its ids",
         guest("cypress", "enumerate", [](json& j) { j["value"]["bridges"] = json::array(); }),
         same, "cypress", "enumerate", "bridges", "expected one bridge, got []"},
        {"identify strings read without swapping the bytes of each word",
         guest("cypress", "identify", [](json& j) { j["value"]["model"] = "ALBS 1ASAT SSS D1552GB"; }),
         same, "cypress", "identify", "model", "expected \"LAB S1 SATA SSD 512GB\""},
        {"a held-back transfer that outlives the time-out",
         guest("cypress", "stall", [](json& j) { j["value"]["seconds"] = 30.5; }), same, "cypress",
         "stall", "seconds", "took 30.5 s, expected 14.9 to 20.0", "6.12"},
        {"a time-out shorter than the bridge's",
         guest("cypress", "stall", [](json& j) { j["value"]["seconds"] = 5.0; }), same, "cypress",
         "stall", "seconds", "took 5.0 s"},
        {"a held-back transfer ended by a pipe error instead of the time-out",
         guest("cypress", "stall", [](json& j) { j["value"]["code"] = -1; }), same, "cypress",
         "stall", "code", "expected -4"},
        {"a time-out reported as a platform failure",
         guest("cypress", "stall", [](json& j) { j["value"]["kind"] = "driver"; }), same, "cypress",
         "stall", "kind", "expected \"device\""},
        {"the bridge not taken for a Cypress bridge",
         guest("cypress", "listed", [](json& j) { j["value"]["bus"] = "Unknown"; }), same,
         "cypress", "listed", "bus", "expected \"CYPRESS\""},
        {"the bridge still hung after the recovery",
         guest("cypress", "identify_after_stall",
               [](json& j) {
                   // The identify that follows the stall becomes an exception, as if the bridge
                   // were still hung.
                   j = json{{"device", j["device"]},
                            {"op", j["op"]},
                            {"outcome", "exception"},
                            {"message", "IDENTIFY data: LIBUSB_ERROR_TIMEOUT (-7) after 15 s"}};
               }),
         same, "cypress", "identify_after_stall", "outcome", "LIBUSB_ERROR_TIMEOUT"},
        {"an analysis over the bridge that failed",
         guest("cypress", "analysis",
               [](json& j) {
                   // The analysis becomes an exception but keeps its value.
                   j["outcome"] = "exception";
                   j["message"] = "report_device_error -4";
               }),
         same, "cypress", "analysis", "outcome", "exception (report_device_error -4)"},
        {"an analysis this build cannot run",
         guest("cypress", "analysis",
               [](json& j) {
                   // A skipped analysis must fail too; only success passes this check.
                   j = json{{"device", j["device"]},
                            {"op", j["op"]},
                            {"outcome", "skipped"},
                            {"message", "no Cypress transport"}};
               }),
         same, "cypress", "analysis", "outcome", "expected success, got skipped"},
        {"a wear summary of a drive whose erase counts were not read",
         guest("cypress", "analysis",
               [](json& j) {
                   // The first summary line now shows an unknown erase count, which must not match
                   // the expected summary lines.
                   j["value"]["lines"][0] =
                       "P/E Count: unknown" + std::string(20, ' ') + " Grown Bad Block Count: 0";
               }),
         same, "cypress", "analysis", "summary", "P/E Count: unknown"},
        {"a report named after something other than the drive's serial",
         guest("cypress", "analysis",
               [](json& j) { j["value"]["reports"][0]["name"] = "LABCY0000000002.vda"; }),
         same, "cypress", "analysis", "report name", "expected \"S1LAB0000000000001.vda\""},
        {"an analysis that left no report",
         guest("cypress", "analysis", [](json& j) { j["value"]["reports"] = json::array(); }),
         same, "cypress", "analysis", "reports", "expected one report, got []"},
        {"the host program without its shared libraries",
         [](const std::string& r) {
             // Replaces the body of the usb-host section with a loader error and exit status 127,
             // keeping the text around it, so no cypress records are printed at all. A missing
             // section is flagged and the text is returned as it was.
             const std::string begin = "=== BEGIN usb-host\n", end = "=== END usb-host exit=0";
             const auto b = r.find(begin), e = r.find(end);
             if (b == std::string::npos || e == std::string::npos || e < b) {
                 ADD_FAILURE() << "no usb-host section";
                 return r;
             }
             return r.substr(0, b + begin.size()) + "/bin/ssd_kernel_usb_host: not found\n" +
                    "=== END usb-host exit=127" + r.substr(e + end.size());
         },
         same, "cypress", "identify", "", "the guest printed no result for it"},
    };

    // Each fault starts from a fresh copy of its own kernel's fixtures, so faults never stack on
    // each other.
    for (const auto& f : faults) {
        const std::string results = fixture("linux-" + f.kernel + "-results.txt");
        const std::string trace = fixture("linux-" + f.kernel + "-qemu-trace.log");
        const auto failed = failures(check_text(f.results(results), f.trace(trace)));
        bool found = false;
        // found turns true at the first matching failure, and seen lists every failure so that a
        // miss shows what the fault did produce.
        for (const auto& c : failed)
            found =
                found || (c.device == f.device && c.operation == f.operation &&
                          c.field == f.field && describe(c).find(f.message) != std::string::npos);
        std::string seen;
        for (const auto& c : failed)
            seen += "\n  " + describe(c);
        EXPECT_TRUE(found) << f.what << ": no failure for " << f.device << " " << f.operation
                           << " \"" << f.field << "\" with \"" << f.message
                           << "\"; failures:" << seen;
    }
}

// The guest's value for (device, op) in a captured run.
json guest_value(const std::string& results, const std::string& device, const std::string& op) {
    // Returns the value of the first guest record for (device, op). When there is none, the miss
    // is flagged and a null value is returned.
    std::istringstream in(results);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("{\"device\"", 0) == 0) {
            json j = json::parse(line);
            if (j["device"] == device && j["op"] == op) return j["value"];
        }
    ADD_FAILURE() << "no " << device << " " << op;
    return json();
}

// The refused vendor command's fixed sense differs between the kernels (old libata layout on
// 6.1, the SAT layout on 6.12), and the sense reader makes the same registers and result of
// both, on both ATA disks.
TEST(KernelLabResults, BothKernelsFixedSenseReadsAlike) {
    // The 6.1 and 6.12 runs provide the two fixed sense layouts.
    const std::string old_run = fixture("linux-6.1-results.txt");
    const std::string sat_run = fixture("linux-6.12-results.txt");
    for (const std::string dev : {"/dev/sda", "/dev/sdb"}) {
        const json a = guest_value(old_run, dev, "raw_vendor_sense");
        const json b = guest_value(sat_run, dev, "raw_vendor_sense");
        // The first sense byte, as hex text, tells the layouts apart: 70 on 6.1 and f0 on 6.12.
        EXPECT_EQ(a["sense"].get<std::string>().substr(0, 2), "70") << dev;
        EXPECT_EQ(b["sense"].get<std::string>().substr(0, 2), "f0") << dev;
        EXPECT_EQ(a["reading"]["layout"], "fixed_libata_old") << dev;
        EXPECT_EQ(b["reading"]["layout"], "fixed_sat") << dev;
        // The registers decoded from either layout must agree field by field.
        for (const char* reg : {"error", "status", "device", "count"})
            EXPECT_EQ(a["reading"]["registers"][reg], b["reading"]["registers"][reg])
                << dev << " " << reg;
        EXPECT_EQ(a["reading"]["sat_result"], b["reading"]["sat_result"]) << dev;
        // Both readings must also give the same SAT result, -1.
        EXPECT_EQ(a["reading"]["sat_result"], -1) << dev;
    }
}

TEST(KernelLabResults, FixedSenseLayoutByKernelRelease) {
    // Releases on both sides of each boundary, plus an empty string and "linux", neither of which
    // reads as a release, so both get no layout.
    const std::pair<const char*, const char*> cases[] = {
        {"6.1.0-58-amd64", "fixed_libata_old"},
        {"5.10.0-30-amd64", "fixed_libata_old"},
        {"6.5.13", "fixed_libata_old"},
        {"6.6.30", ""},  // the correction reached some 6.6 releases only
        {"6.10.2", ""},
        {"6.11.0", "fixed_sat"},
        {"6.12.95+deb12-amd64", "fixed_sat"},
        {"7.0.1", "fixed_sat"},
        {"", ""},
        {"linux", ""},
    };
    for (const auto& [release, layout] : cases)
        EXPECT_EQ(expected_fixed_sense_layout(release), layout) << release;
}

TEST(KernelLabResults, ReadsSectionsWithCarriageReturnsAndMarkers) {
    // CR before LF must be stripped, a section name may contain a space, the line before the first
    // section is a marker, and section c has no END line, so it stays open.
    std::istringstream in(
        "LAB-READY 1.0 6.1\r\n=== BEGIN a b\r\nx\r\n=== END a b exit=3\r\n=== BEGIN c\r\ny\r\n");
    const LabRun run = parse_results(in);
    // ASSERT ends the test early on a wrong marker list or section count instead of letting the
    // lookups below run.
    ASSERT_EQ(run.markers, std::vector<std::string>{"LAB-READY 1.0 6.1"});
    ASSERT_EQ(run.sections.size(), 2u);
    EXPECT_EQ(run.sections.at("a b").lines, std::vector<std::string>{"x"});
    EXPECT_EQ(run.sections.at("a b").exit_status, 3);
    EXPECT_TRUE(run.sections.at("a b").closed);
    // An unterminated section is still kept, but it is marked as not closed.
    EXPECT_FALSE(run.sections.at("c").closed);
}

}  // namespace
}  // namespace ssd::kernel_lab
