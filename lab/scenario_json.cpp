/*
 * Turns scenario JSON text into a Scenario. parse_scenario parses the text, wraps it in a JsonIn
 * and passes each entry of "drives" to read_drive. read_drive hands each sub-object (identity,
 * namespace, SMART, faults, relocation, NVMe or SATA firmware, ATA) to its own small reader in
 * this anonymous namespace. Each reader reads optional keys with get, read or read_uint, reads
 * required keys with at, calls done after its last key and then checks rules that span several
 * fields. read_model_spec reads the keys both firmware families share and leaves done to
 * read_firmware or read_sata_firmware, which add their own keys. The public functions at the end
 * load scenarios from a file or from the built-in directory, and device_names applies drive
 * defaults and placement to report each drive's names.
 */
#include "lab/scenario_json.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/regular_file.hpp"
#include "lab/firmware/nvme_family_records.hpp"
#include "lab/firmware/sata_family_records.hpp"
#include "lab/firmware/service_records.hpp"
#include "lab/lab_core.hpp"
#include "lab/tree_paths.hpp"

namespace ssd::lab {

namespace {

// Each element is an object with a required "offset" of at most 1u << 20 (1048576) and a required
// "hex" byte string; the patches come back in array order.
std::vector<BytePatch> read_byte_patches(const JsonIn& a) {
    std::vector<BytePatch> out;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const JsonIn p = a.item(i);
        BytePatch b;
        b.offset = p.at("offset").number(1u << 20);
        b.bytes = p.at("hex").hex();
        // done is called only after both keys of this element are read.
        p.done();
        out.push_back(std::move(b));
    }
    return out;
}

// A text field that the drive keeps in `width` bytes.
std::string fixed_text(const JsonIn& j, const char* key, std::size_t width, std::string dflt) {
    // When the key is absent, the caller's current value comes back unchanged, so callers pass the
    // field itself as dflt. A text exactly `width` bytes long is accepted, and so is a shorter
    // one.
    if (auto v = j.get(key)) {
        std::string s = v->text();
        if (s.size() > width)
            v->fail("longer than the drive's " + std::to_string(width) + "-byte field");
        return s;
    }
    return dflt;
}

// Fills an NvmeIdentity in place; keys that are absent leave the existing values of id as they
// are.
void read_identity(const JsonIn& j, NvmeIdentity& id) {
    j.read("serial", id.serial);
    j.read("model", id.model);
    // The JSON key "product_version" fills firmware_rev.
    j.read("product_version", id.firmware_rev);
    if (auto v = j.get("pad")) {
        const std::string p = v->text();
        // Checking the size first keeps p[0] in range; an empty string is rejected here as well.
        if (p.size() != 1) v->fail("expected one character");
        id.pad = p[0];
    }
    j.read_uint("vid", id.vid);
    j.read_uint("ssvid", id.ssvid);
    j.read_uint("oacs", id.oacs);
    j.read_uint("frmw", id.frmw);
    j.read_uint("lpa", id.lpa);
    j.read_uint("version", id.version);
    j.read_uint("wctemp", id.wctemp);
    j.read_uint("cctemp", id.cctemp);
    // A present "patches" array replaces id.patches as a whole rather than adding to it.
    if (auto v = j.get("patches")) id.patches = read_byte_patches(*v);
    j.done();
}

void read_namespace(const JsonIn& j, NamespaceSpec& ns) {
    j.read_uint("nsze", ns.nsze);
    j.read_uint("ncap", ns.ncap);
    j.read_uint("nuse", ns.nuse);
    j.read_uint("flbas", ns.flbas);
    // A present "lba_formats" list replaces the existing formats entirely, so an empty array
    // leaves the namespace with no formats.
    if (auto v = j.get("lba_formats")) {
        ns.lba_formats.clear();
        for (std::size_t i = 0; i < v->size(); ++i) {
            const JsonIn f = v->item(i);
            LbaFormat l;
            f.read_uint("metadata_size", l.metadata_size);
            f.read_uint("lbads", l.lbads);
            f.read_uint("relative_performance", l.relative_performance);
            f.done();
            ns.lba_formats.push_back(l);
        }
    }
    if (auto v = j.get("patches")) ns.patches = read_byte_patches(*v);
    j.done();
}

// The ten wide counters are read as 128-bit values through one table of key and field pointer, and
// all other fields go through read_uint.
void read_smart(const JsonIn& j, SmartSpec& s) {
    j.read_uint("critical_warning", s.critical_warning);
    j.read_uint("temperature", s.temperature);
    j.read_uint("available_spare", s.available_spare);
    j.read_uint("spare_threshold", s.spare_threshold);
    j.read_uint("percentage_used", s.percentage_used);
    const std::pair<const char*, unsigned __int128*> counters[] = {
        {"data_units_read", &s.data_units_read},
        {"data_units_written", &s.data_units_written},
        {"host_read_commands", &s.host_read_commands},
        {"host_write_commands", &s.host_write_commands},
        {"controller_busy_time", &s.controller_busy_time},
        {"power_cycles", &s.power_cycles},
        {"power_on_hours", &s.power_on_hours},
        {"unsafe_shutdowns", &s.unsafe_shutdowns},
        {"media_errors", &s.media_errors},
        {"error_log_entries", &s.error_log_entries}};
    // Each counter key is optional; a missing one leaves that counter as it was.
    for (const auto& [key, field] : counters)
        if (auto v = j.get(key)) *field = v->u128();
    j.read_uint("warning_temp_time", s.warning_temp_time);
    j.read_uint("critical_temp_time", s.critical_temp_time);
    if (auto v = j.get("temp_sensors")) {
        // The array may not be longer than the fixed sensor array. Sensors beyond the given
        // entries keep their old values, so [300] sets only the first.
        if (v->size() > s.temp_sensors.size()) v->fail("at most 8 sensors");
        for (std::size_t i = 0; i < v->size(); ++i)
            s.temp_sensors[i] = static_cast<std::uint16_t>(v->item(i).number(0xFFFF));
    }
    if (auto v = j.get("patches")) s.patches = read_byte_patches(*v);
    j.done();
}

// Maps the "kind" text to a FaultKind by a linear scan of the table.
FaultKind fault_kind(const JsonIn& j) {
    static const std::pair<const char*, FaultKind> kinds[] = {
        {"platform_error", FaultKind::platform_error},
        {"nvme_status", FaultKind::nvme_status},
        {"check_condition", FaultKind::check_condition},
        {"hold", FaultKind::hold},
        {"ata_status", FaultKind::ata_status},
        {"short_transfer", FaultKind::short_transfer},
        {"usb_no_answer", FaultKind::usb_no_answer},
        {"usb_halt", FaultKind::usb_halt},
        {"usb_gone", FaultKind::usb_gone},
        {"csw_status", FaultKind::csw_status},
        {"csw_signature", FaultKind::csw_signature},
        {"csw_tag", FaultKind::csw_tag},
        {"register_status", FaultKind::register_status},
        {"power_cut", FaultKind::power_cut},
        {"host_dies", FaultKind::host_dies},
    };
    const std::string k = j.text();
    std::string known;
    for (const auto& [name, kind] : kinds) {
        if (k == name) return kind;
        // The list of accepted names is built up while scanning, so it is complete only when
        // nothing matched, which is the only case that uses it.
        known += std::string(known.empty() ? "" : ", ") + "\"" + name + "\"";
    }
    // There is no return after this call, so the function relies on fail never returning.
    j.fail("expected one of " + known);
}

// Works the same way as fault_kind, but over the USB transfer phases.
UsbPhase usb_phase(const JsonIn& j) {
    static const std::pair<const char*, UsbPhase> phases[] = {
        {"cbw", UsbPhase::cbw},
        {"data_out", UsbPhase::data_out},
        {"data_in", UsbPhase::data_in},
        {"csw", UsbPhase::csw},
        {"register_cbw", UsbPhase::register_cbw},
        {"register_read", UsbPhase::register_read},
        {"register_csw", UsbPhase::register_csw},
    };
    const std::string p = j.text();
    std::string known;
    for (const auto& [name, phase] : phases) {
        if (p == name) return phase;
        known += std::string(known.empty() ? "" : ", ") + "\"" + name + "\"";
    }
    j.fail("expected one of " + known);
}

// "kind" is required; every other key is optional, and rules across keys are checked after they
// are all read.
Fault read_fault(const JsonIn& j) {
    Fault f;
    f.kind = fault_kind(j.at("kind"));
    // The optional "match" object narrows which requests the fault applies to.
    if (auto m = j.get("match")) {
        m->read("open", f.match.open);
        m->read_uint("nvme_opcode", f.match.nvme_opcode);
        m->read_uint("vendor_feature", f.match.vendor_feature);
        // "vendor_code" and "vendor_sub" combine into vendor_feature and override a direct
        // "vendor_feature". For example, code 0x12 with sub 0x34 gives 0x1234, and code 0x12 alone
        // gives 0x1200.
        std::optional<std::uint8_t> code, sub;
        m->read_uint("vendor_code", code);
        m->read_uint("vendor_sub", sub);
        if (code)
            f.match.vendor_feature = static_cast<std::uint16_t>(*code << 8 | sub.value_or(0));
        else if (sub)
            m->fail("\"vendor_sub\" without \"vendor_code\"");
        m->read_uint("cdb_opcode", f.match.cdb_opcode);
        m->read_uint("bridge_step", f.match.bridge_step);
        m->read_uint("ata_command", f.match.ata_command);
        if (auto p = m->get("usb_phase")) f.match.usb_phase = usb_phase(*p);
        m->done();
    }
    j.read_uint("after", f.after);
    j.read_uint("times", f.times);
    // The errno is taken as an unsigned number of at most 4095 and stored as an int.
    if (auto v = j.get("linux_errno")) f.linux_errno = static_cast<int>(v->number(4095));
    j.read_uint("linux_host_status", f.linux_host_status);
    j.read_uint("windows_error", f.windows_error);
    j.read_uint("nvme_status", f.nvme_status);
    j.read_uint("sense_key", f.sense_key);
    j.read_uint("asc", f.asc);
    j.read_uint("ascq", f.ascq);
    j.read("hold_fifo", f.hold_fifo);
    j.read_uint("ata_status", f.ata_status);
    j.read_uint("ata_error", f.ata_error);
    j.read_uint("short_bytes", f.short_bytes);
    j.read_uint("csw_status", f.csw_status);
    j.read_uint("register_status", f.register_status);
    // A hold fault without a FIFO to wait on is rejected.
    if (f.kind == FaultKind::hold && f.hold_fifo.empty()) j.fail("a hold needs \"hold_fifo\"");
    // A cut counts every request the drive takes.
    if ((f.kind == FaultKind::power_cut || f.kind == FaultKind::host_dies) && j.get("match"))
        j.fail("a power_cut or host_dies counts every request and takes no \"match\"");
    // This done comes after the cross-key checks, which call get("match") a second time.
    j.done();
    return f;
}

// Fills the Relocation in place, and the order of the two blocks matters. "returns" is read first,
// so an explicit "never" (at_restart) or "after_rescans" is kept. A "rescans" count switches the
// mode to after_rescans only when it is still by_attach. For example, {"rescans": 3} alone gives
// after_rescans with 3, and {"returns": "never", "rescans": 3} stays at_restart.
void read_relocation(const JsonIn& j, Relocation& r) {
    if (auto v = j.get("returns")) {
        const std::string s = v->text();
        if (s == "after_rescans")
            r.returns = Relocation::Returns::after_rescans;
        else if (s == "never")
            r.returns = Relocation::Returns::at_restart;
        else
            v->fail("expected \"after_rescans\" or \"never\" (until the lab restarts)");
    }
    if (auto v = j.get("rescans")) {
        r.rescans = static_cast<unsigned>(v->number(1000000));
        // A count of zero is rejected. Counts above 1000000 are refused by number.
        if (r.rescans == 0) v->fail("a drive needs at least one rescan to come back");
        if (r.returns == Relocation::Returns::by_attach)
            r.returns = Relocation::Returns::after_rescans;
    }
    j.read("linux_node", r.linux_node);
    // The disk number is limited to 1000 before it is narrowed to int.
    if (auto v = j.get("windows_disk")) r.windows_disk = static_cast<int>(v->number(1000));
    j.read("windows_device_id", r.windows_device_id);
    j.done();
}

// ---- firmware ----

Generated read_generated(const JsonIn& j) {
    // "count" is required and can be up to 0xFFFFFFFF; "seed" is optional.
    Generated g;
    g.count = static_cast<std::uint32_t>(j.at("count").number(0xFFFFFFFF));
    j.read_uint("seed", g.seed);
    j.done();
    return g;
}

// Either a list of [die, plane, block] or {"count": n, "seed": s}.
void read_bad_blocks(const JsonIn& j, std::vector<BadBlock>& list, std::optional<Generated>& gen) {
    // Only one of the two outputs is written, and the other keeps what it held.
    if (j.is_array())
        list = read_bad_block_list(j);
    else
        gen = read_generated(j);
}

// Fills the NVMe device info in place; every key is optional.
void read_device_info(const JsonIn& j, DeviceInfoSpec& d) {
    if (auto v = j.get("mcu_version")) {
        d.mcu_version = v->hex();
        // mcu_version is hex of at most 8 bytes. The size is checked after decoding, so odd-length
        // or non-hex input is left to hex() to reject.
        if (d.mcu_version.size() > 8) v->fail("longer than 8 bytes");
    }
    j.read_uint("support", d.support);
    j.read_uint("link_speed", d.link_speed);
    j.read_uint("link_width", d.link_width);
    j.read_uint("fw_version_type", d.fw_version_type);
    j.read_uint("loader_version_type", d.loader_version_type);
    j.read_uint("pci_device_id", d.pci_device_id);
    j.read_uint("pci_subsystem_device_id", d.pci_subsystem_device_id);
    if (auto v = j.get("bootloader")) {
        // The bootloader version must be exactly three numbers, each at most 0xFFFFFFFF.
        if (v->size() != 3) v->fail("expected [major, minor, build]");
        d.bootloader_major = static_cast<std::uint32_t>(v->item(0).number(0xFFFFFFFF));
        d.bootloader_minor = static_cast<std::uint32_t>(v->item(1).number(0xFFFFFFFF));
        d.bootloader_build = static_cast<std::uint32_t>(v->item(2).number(0xFFFFFFFF));
    }
    d.cfx_reader_mcu_version = fixed_text(j, "cfx_reader_mcu_version", 8, d.cfx_reader_mcu_version);
    j.done();
}

// Reads flash geometry. The JSON key names are short forms of the *_number fields they fill.
void read_geometry(const JsonIn& j, FlashGeometry& g) {
    j.read_uint("channels", g.channel_number);
    j.read_uint("ces", g.ce_number);
    j.read_uint("luns", g.lun_number);
    j.read_uint("blocks", g.block_number);
    j.read_uint("pages", g.page_number);
    j.read_uint("page_size", g.page_size);
    j.read_uint("spare_page_size", g.spare_page_size);
    j.read_uint("bit_per_cell", g.bit_per_cell);
    j.read_uint("total_raw_size", g.total_raw_size);
    if (auto v = j.get("flash_id")) {
        if (v->size() != 5) v->fail("expected 5 words");
        for (std::size_t i = 0; i < 5; ++i)
            g.flash_id[i] = static_cast<std::uint32_t>(v->item(i).number(0xFFFFFFFF));
    }
    j.read_uint("max_pec_count", g.max_pec_count);
    g.config_id = fixed_text(j, "config_id", 8, g.config_id);
    j.read_uint("max_rated_pec", g.max_rated_pec);
    j.read_uint("au_size", g.au_size);
    j.read_uint("raid_config", g.raid_config);
    // One die per channel, chip enable and logical unit unless the scenario says otherwise.
    g.die_number = g.channel_number * g.ce_number * g.lun_number;
    // Because "dies" is read after the product has been stored, an explicit count replaces it. For
    // example, 8 channels, 4 CEs and 2 LUNs give 64 dies unless "dies" says otherwise.
    j.read_uint("dies", g.die_number);
    j.read_uint("planes", g.plane_number);
    j.done();
    // This check runs after done. It limits block_number to 1u << 24, so 16777216 blocks is still
    // accepted.
    if (g.block_number > (1u << 24)) j.fail("more than 16777216 blocks");
}

// PEC values can be an explicit list, a generated range, or both.
void read_pec(const JsonIn& j, PecSpec& p) {
    j.read_uint("address", p.address);
    if (auto v = j.get("values")) {
        // Values are appended to whatever p.values already holds, and each one is at most 0xFFFF.
        for (std::size_t i = 0; i < v->size(); ++i)
            p.values.push_back(static_cast<std::uint16_t>(v->item(i).number(0xFFFF)));
    }
    // A Range is created only when at least one of its three keys is present. Any key that is
    // absent keeps the Range's own default.
    if (j.has("seed") || j.has("min") || j.has("max")) {
        PecSpec::Range r;
        j.read_uint("seed", r.seed);
        j.read_uint("min", r.min);
        j.read_uint("max", r.max);
        if (r.min > r.max) j.fail("\"min\" is above \"max\"");
        p.generated = r;
    }
    j.done();
}

// `sata`: the SATA entry layout, which has no header byte or CPU number.
void read_event_log(const JsonIn& j, EventLogSpec& e, bool sata = false) {
    if (auto v = j.get("format")) {
        const std::string f = v->text();
        if (f == "old") {
            e.signature = kOldEventLogSignature;
            e.version = 1;
        } else if (f != "current") {
            v->fail("expected \"current\" or \"old\"");
        }
    }
    j.read_uint("signature", e.signature);
    j.read_uint("version", e.version);
    j.read_uint("current_notification_index", e.current_notification_index);
    j.read_uint("current_critical_index", e.current_critical_index);
    j.read_uint("current_time_stamp", e.current_time_stamp);
    // max_entries is at most 1u << 20 and is also the bound for the final count check.
    if (auto v = j.get("max_entries"))
        e.max_entries = static_cast<std::uint32_t>(v->number(1u << 20));
    if (auto v = j.get("entries")) {
        for (std::size_t i = 0; i < v->size(); ++i) {
            const JsonIn x = v->item(i);
            EventLogEntry en;
            x.read_uint("time_stamp", en.time_stamp);
            x.read_uint("param1", en.param1);
            x.read_uint("param2", en.param2);
            x.read_uint("event_id", en.event_id);
            // The SATA layout has no header or CPU number, so those keys are not read for it.
            if (!sata) {
                x.read_uint("header", en.header);
                x.read_uint("cpu_id", en.cpu_id);
            }
            x.done();
            e.entries.push_back(en);
        }
    }
    if (auto v = j.get("generate")) e.generated = read_generated(*v);
    j.done();
    // Listed and generated entries together must fit max_entries. The sum is 64-bit, so a large
    // generated count cannot wrap. For example, 10 listed plus 20 generated is 30, which fails
    // against a max_entries of 25.
    const std::uint64_t n = e.entries.size() + (e.generated ? e.generated->count : 0);
    if (n > e.max_entries)
        j.fail(std::to_string(n) + " entries do not fit \"max_entries\" " +
               std::to_string(e.max_entries));
}

// The data of a panic section, a VPD block...: "text", "hex" or a "seed" for random bytes.
Bytes read_content(const JsonIn& j, std::size_t seed_size) {
    // Keys are tried in a fixed order: "text", then "hex", then "seed". When none is present the
    // result is empty. A seed produces seed_size pseudo-random bytes through
    // ov_record::generate_bytes.
    if (auto v = j.get("text")) {
        const std::string t = v->text();
        return Bytes(t.begin(), t.end());
    }
    if (auto v = j.get("hex")) return v->hex();
    if (auto v = j.get("seed")) return ov_record::generate_bytes(seed_size, v->number());
    return {};
}

// Fills the panic record in place; each section is added in array order.
void read_panic(const JsonIn& j, PanicSpec& p) {
    j.read_uint("magic", p.magic);
    j.read_uint("header_version", p.header_version);
    j.read_uint("exception_cpu", p.exception_cpu);
    p.firmware_revision = fixed_text(j, "firmware_revision", 8, p.firmware_revision);
    j.read_uint("data_encoding", p.data_encoding);
    j.read_uint("flags", p.flags);
    if (auto v = j.get("sections")) {
        for (std::size_t i = 0; i < v->size(); ++i) {
            const JsonIn x = v->item(i);
            PanicSection s;
            x.read_uint("type", s.type);
            x.read_uint("flags", s.flags);
            x.read_uint("value", s.value);
            // "generate_text" takes precedence over data content and may be up to 256u << 20
            // (268435456). Otherwise the section's data comes from read_content, where a seed
            // yields 256 bytes.
            if (auto g = x.get("generate_text"))
                s.generated_text = static_cast<std::uint32_t>(g->number(256u << 20));
            else
                s.data = read_content(x, 256);
            x.done();
            p.sections.push_back(std::move(s));
        }
    }
    j.done();
}

// "form" only moves the form to t2; "ordinary" leaves it at its current value.
void read_build_info(const JsonIn& j, BuildInfoSpec& b) {
    if (auto v = j.get("form")) {
        const std::string f = v->text();
        if (f == "t2")
            b.form = BuildInfoSpec::Form::t2;
        else if (f != "ordinary")
            v->fail("expected \"ordinary\" or \"t2\"");
    }
    j.read("text", b.text);
    j.read_uint("magic", b.magic);
    j.read_uint("header_size", b.header_size);
    j.read_uint("header_version", b.header_version);
    j.read_uint("payload_size", b.payload_size);
    j.read_uint("dr_type", b.dr_type);
    j.done();
}

// Reads an array of 32-bit block ids in order.
std::vector<std::uint32_t> read_ids(const JsonIn& a) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < a.size(); ++i)
        out.push_back(static_cast<std::uint32_t>(a.item(i).number(0xFFFFFFFF)));
    return out;
}

void read_ftl(const JsonIn& j, FtlSpec& f) {
    j.read_uint("major", f.major);
    j.read_uint("minor", f.minor);
    j.read_uint("slc_cache", f.slc_cache);
    j.read_uint("total_row_block_count", f.total_row_block_count);
    j.read_uint("good_block_threshold", f.good_block_threshold);
    j.read_uint("extended_good_block_threshold", f.extended_good_block_threshold);
    j.read_uint("extended_row_block_start", f.extended_row_block_start);
    j.read_uint("performance_guarantee", f.performance_guarantee);
    if (auto v = j.get("map_band")) f.map_band = read_ids(*v);
    if (auto v = j.get("cache_band")) f.cache_band = read_ids(*v);
    j.done();
    // The check runs after done and limits the combined size of both pools, not each pool on its
    // own.
    if (f.map_band.size() + f.cache_band.size() > ov_record::kFtlPoolIds)
        j.fail("the two pools hold at most 768 block ids");
}

// Bytes laid over read replies: [{"code", "sub", "lba", "offset", "hex"}].
std::vector<ReplyPatch> read_reply_patches(const JsonIn& v) {
    // In each element "code", "offset" and "hex" are required, while "sub" and "lba" are optional.
    // The offset can be at most 16u << 20 (16777216).
    std::vector<ReplyPatch> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const JsonIn x = v.item(i);
        ReplyPatch p;
        p.code = static_cast<std::uint8_t>(x.at("code").number(0xFF));
        x.read_uint("sub", p.sub);
        x.read_uint("lba", p.lba);
        p.offset = x.at("offset").number(16u << 20);
        p.bytes = x.at("hex").hex();
        x.done();
        out.push_back(std::move(p));
    }
    return out;
}

// [virgin pin, vendor pin].
PinWords read_pins(const JsonIn& j) {
    // The array must have exactly two elements; the first is the virgin pin and the second is the
    // vendor pin.
    if (j.size() != 2) j.fail("expected [virgin pin, vendor pin]");
    return PinWords{static_cast<std::uint32_t>(j.item(0).number(0xFFFFFFFF)),
                    static_cast<std::uint32_t>(j.item(1).number(0xFFFFFFFF))};
}

// DIAG_INFO: the header words, then one object per tested part.
DiagInfoSpec read_diag(const JsonIn& j) {
    DiagInfoSpec d;
    j.read_uint("magic", d.magic);
    j.read_uint("header_size", d.header_size);
    j.read_uint("header_version", d.header_version);
    j.read_uint("payload_size", d.payload_size);
    j.read_uint("progress", d.progress);
    j.read_uint("status", d.status);
    j.read_uint("error", d.error);
    // Each of the three part objects is optional and is closed with its own done before the next
    // one is read.
    if (auto v = j.get("dram")) {
        v->read_uint("status", d.dram_status);
        v->read_uint("error", d.dram_error);
        v->read_uint("time", d.dram_time);
        v->read_uint("capacity", d.dram_capacity);
        v->read_uint("type", d.dram_type);
        v->done();
    }
    if (auto v = j.get("nor")) {
        v->read_uint("status", d.nor_status);
        v->read_uint("error", d.nor_error);
        v->read_uint("time", d.nor_time);
        v->read_uint("id", d.nor_id);
        v->read_uint("capacity", d.nor_capacity);
        v->done();
    }
    if (auto v = j.get("nand")) {
        v->read_uint("status", d.nand_status);
        v->read_uint("error", d.nand_error);
        v->read_uint("time", d.nand_time);
        if (auto x = v->get("id")) {
            d.nand_id = x->hex();
            if (d.nand_id.size() > service_record::kDiagNandIdSize) x->fail("longer than 8 bytes");
        }
        v->read_uint("dies", d.nand_dies);
        v->read_uint("capacity", d.nand_capacity);
        if (auto x = v->get("details")) {
            // The die list length is checked before nand_details is created. When the list is
            // present, even an empty array leaves nand_details engaged.
            if (x->size() > service_record::kDiagNandEntries) x->fail("more than 104 dies");
            d.nand_details.emplace();
            for (std::size_t i = 0; i < x->size(); ++i) {
                const JsonIn e = x->item(i);
                if (e.size() != 4) e.fail("expected [die, chn, dev, err]");
                DiagNandDie die;
                for (std::size_t k = 0; k < 4; ++k) {
                    const auto b = static_cast<std::uint8_t>(e.item(k).number(0xFF));
                    (k == 0 ? die.die : k == 1 ? die.chn : k == 2 ? die.dev : die.err) = b;
                }
                d.nand_details->push_back(die);
            }
        }
        v->done();
    }
    j.done();
    return d;
}

// MST_INFO before a start, while running and when done.
MstSpec read_mst(const JsonIn& j) {
    MstSpec m;
    j.read_uint("magic", m.magic);
    j.read_uint("version", m.version);
    j.read_uint("status", m.status);
    j.read_uint("result", m.result);
    // "running" and "done" are nested objects whose keys map to the prefixed fields of MstSpec.
    if (auto v = j.get("running")) {
        v->read_uint("status", m.running_status);
        v->read_uint("polls", m.running_polls);
        v->done();
    }
    if (auto v = j.get("done")) {
        v->read_uint("status", m.done_status);
        v->read_uint("result", m.done_result);
        v->done();
    }
    j.done();
    return m;
}

// `mst`: the family has a test image.
FirmwareMode read_mode(const JsonIn& j, bool mst) {
    const std::string m = j.text();
    if (m == "user") return FirmwareMode::user;
    if (m == "virgin") return FirmwareMode::virgin;
    if (m == "boot") return FirmwareMode::boot;
    if (m == "loader") return FirmwareMode::loader;
    // "mst" is accepted only when mst is true; otherwise it falls through to the error that leaves
    // "mst" out of the list.
    if (m == "mst" && mst) return FirmwareMode::mst;
    if (m == "diag") return FirmwareMode::diag;
    // Which message is chosen depends on mst, so the list of accepted modes matches what this
    // family allows.
    if (mst) j.fail("expected \"user\", \"virgin\", \"boot\", \"loader\", \"mst\" or \"diag\"");
    j.fail("expected \"user\", \"virgin\", \"boot\", \"loader\" or \"diag\"");
}

// The fields of the family's internal SMART record by name, each checked against its width
// (signed fields as two's complement).
void read_internal_smart(const JsonIn& v, std::map<std::string, std::uint64_t>& out, bool sata) {
    // Every key of the object is looked up by name in the family's field table, so no done is
    // needed. An unknown name is rejected through that key's own JsonIn.
    if (!v.is_object()) v.fail("expected an object of SMART record fields");
    for (const auto& [name, _] : v.raw().items()) {
        const JsonIn x = *v.get(name.c_str());
        std::size_t size = 0;
        bool is_signed = false;
        if (sata) {
            const auto* field = mx_record::find_internal_smart_field(name);
            if (!field) x.fail("no such field of the internal SMART record");
            size = field->size;
            is_signed = field->is_signed;
        } else {
            const auto* field = ov_record::find_internal_smart_field(name);
            if (!field) x.fail("no such field of the internal SMART record");
            size = field->size;
        }
        const unsigned bits = static_cast<unsigned>(8 * size);
        if (is_signed) {
            // A signed field of `bits` bits accepts [-2^(bits-1), 2^(bits-1)-1] and is stored as
            // its two's complement in 64 bits. For example, a 2-byte field accepts -32768..32767,
            // and -1 is stored as all ones.
            const std::int64_t half = std::int64_t{1} << (bits - 1);
            out[name] = static_cast<std::uint64_t>(x.signed_number(-half, half - 1));
        } else {
            // An unsigned field accepts 0..2^bits-1, so a 2-byte field takes up to 65535. An
            // 8-byte field uses the all-ones value directly, because shifting 1 by 64 is
            // undefined.
            out[name] = x.number(bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1);
        }
    }
}

// The keys both families share; `sata` chooses the SATA layouts (event entries, SMART fields)
// and allows the MST image.
void read_model_spec(const JsonIn& j, DriveModelSpec& f, bool sata) {
    // This reader calls no done of its own, because read_firmware and read_sata_firmware read more
    // keys from the same object and then call done.
    if (auto v = j.get("mode")) f.mode = read_mode(*v, sata);
    f.firmware_version = fixed_text(j, "firmware_version", 8, f.firmware_version);
    if (auto v = j.get("configuration")) read_geometry(*v, f.geometry);
    // "bad_blocks" holds an optional "factory" and an optional "grown" entry. Each is either an
    // explicit list or a generator object.
    if (auto v = j.get("bad_blocks")) {
        if (auto x = v->get("factory"))
            read_bad_blocks(*x, f.factory_bad_blocks, f.generated_factory_bad_blocks);
        if (auto x = v->get("grown"))
            read_bad_blocks(*x, f.grown_bad_blocks, f.generated_grown_bad_blocks);
        v->done();
    }
    if (auto v = j.get("pec")) read_pec(*v, f.pec);
    if (auto v = j.get("event_log")) read_event_log(*v, f.event_log, sata);
    if (auto v = j.get("panic")) {
        // "panic": null leaves f.panic unset. Any other value creates the record and fills it.
        if (!v->is_null()) {
            f.panic.emplace();
            read_panic(*v, *f.panic);
        }
    }
    j.read_uint("health", f.health);
    if (auto v = j.get("sid")) {
        f.psid = fixed_text(*v, "psid", 32, f.psid);
        f.msid = fixed_text(*v, "msid", 32, f.msid);
        v->done();
    }
    if (auto v = j.get("internal_smart")) read_internal_smart(*v, f.internal_smart, sata);
    if (auto v = j.get("activation")) {
        v->read("drop_grown_bad_blocks", f.activation_drops_grown_bad_blocks);
        v->read("from", f.activation_from);
        v->read("to", f.activation_to);
        // The seconds pass through an unsigned local so that read_uint reads into an unsigned, and
        // the result is then assigned back to the field.
        unsigned save = static_cast<unsigned>(f.image_save_seconds);
        v->read_uint("image_save_seconds", save);
        f.image_save_seconds = save;
        v->done();
    }
    if (auto v = j.get("patches")) f.patches = read_reply_patches(*v);
    if (auto v = j.get("pins")) f.pins = read_pins(*v);
    if (auto v = j.get("diag")) f.diag = read_diag(*v);
}

NvmeFirmwareSpec read_firmware(const JsonIn& j) {
    NvmeFirmwareSpec f;
    // The shared keys are read first; the NVMe-only keys below are read from the same object.
    read_model_spec(j, f, false);
    if (auto v = j.get("device_info")) read_device_info(*v, f.device_info);
    if (auto v = j.get("build_info")) read_build_info(*v, f.build_info);
    if (auto v = j.get("ftl")) read_ftl(*v, f.ftl);
    if (auto v = j.get("vpd")) {
        f.vpd = read_content(*v, ov_record::kPage);
        v->done();
        // The VPD object gets its own done before its length is checked against one ov_record
        // page.
        if (f.vpd.size() > ov_record::kPage) v->fail("longer than 4096 bytes");
    }
    j.read_uint("power_level", f.power_level);
    if (auto v = j.get("refusal_status")) {
        v->read_uint("unlock", f.unlock_refusal_status);
        v->read_uint("locked", f.locked_refusal_status);
        v->done();
    }
    j.done();
    return f;
}

// ---- SATA-family firmware ----

void read_sata_versions(const JsonIn& j, SataVersionRecords& v) {
    j.read_uint("mcu_major", v.mcu_major);
    j.read_uint("mcu_minor", v.mcu_minor);
    j.read_uint("mcu_fw_type", v.mcu_fw_type);
    if (auto b = j.get("bootloader")) {
        if (b->size() != 3) b->fail("expected [major, minor, build]");
        v.bootloader_major = static_cast<std::uint32_t>(b->item(0).number(0xFFFFFFFF));
        v.bootloader_minor = static_cast<std::uint32_t>(b->item(1).number(0xFFFFFFFF));
        v.bootloader_build = static_cast<std::uint32_t>(b->item(2).number(0xFFFFFFFF));
    }
    j.read_uint("fw_version_type", v.fw_version_type);
    j.read_uint("loader_version_type", v.loader_version_type);
    j.done();
}

std::vector<std::uint64_t> read_counts(const JsonIn& a) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < a.size(); ++i)
        out.push_back(a.item(i).number());
    return out;
}

// Mirrors read_firmware, using the SATA layouts and the SATA-only keys.
SataFirmwareSpec read_sata_firmware(const JsonIn& j) {
    SataFirmwareSpec f;
    read_model_spec(j, f, true);
    if (auto v = j.get("versions")) read_sata_versions(*v, f.versions);
    if (auto v = j.get("build_info")) {
        v->read("text", f.build_text);
        v->read_uint("address", f.build_address);
        v->done();
        // The build text is checked after done and may be at most 0xFFFE (65534) bytes.
        if (f.build_text.size() > 0xFFFE) v->fail("a build text holds at most 65534 bytes");
    }
    if (auto v = j.get("ecc")) f.ecc = read_counts(*v);
    if (auto v = j.get("unecc")) f.unecc = read_counts(*v);
    if (auto v = j.get("diag_report")) f.diag_report = v->text();
    // Each register reply requires "code" and "value", where the value fits in 48 bits
    // (0xFFFFFFFFFFFF). "sub" and "lba" are optional.
    if (auto v = j.get("returned_lba")) {
        for (std::size_t i = 0; i < v->size(); ++i) {
            const JsonIn x = v->item(i);
            RegisterReply r;
            r.code = static_cast<std::uint8_t>(x.at("code").number(0xFF));
            x.read_uint("sub", r.sub);
            x.read_uint("lba", r.lba);
            r.value = x.at("value").number(0xFFFFFFFFFFFFull);
            x.done();
            f.returned_lba.push_back(r);
        }
    }
    if (auto v = j.get("mst")) f.mst = read_mst(*v);
    j.done();
    return f;
}

// Matches the text against attach_name for each of the seven values, so the accepted spellings
// come from that one switch.
Attach read_attach(const JsonIn& j) {
    const std::string a = j.text();
    for (Attach x : {Attach::nvme, Attach::asm236x, Attach::usb, Attach::sata, Attach::scsi,
                     Attach::ide, Attach::cypress})
        if (a == attach_name(x)) return x;
    j.fail(
        "expected \"nvme\", \"asm236x\", \"usb\", \"sata\", \"scsi\", \"ide\" or "
        "\"cypress\"");
}

// The firmware is read before the model fallback so its mode is known. An explicit "model" key
// always wins over the service model that sata_service_model returns for that mode.
AtaSpec read_ata(const JsonIn& j) {
    AtaSpec a;
    j.read("serial", a.serial);
    j.read("model", a.model);
    if (auto v = j.get("firmware")) {
        a.firmware = read_sata_firmware(*v);
        if (!j.has("model"))
            if (const char* m = sata_service_model(a.firmware->mode)) a.model = m;
    }
    j.read("firmware_rev", a.firmware_rev);
    j.read_uint("sectors", a.sectors);
    j.read_uint("sata_capabilities", a.sata_capabilities);
    j.read_uint("sata_current", a.sata_current);
    j.read_uint("ultra_dma", a.ultra_dma);
    j.read_uint("erase_time", a.erase_time);
    j.read("lba48", a.lba48);
    j.read("smart", a.smart);
    j.read("trim", a.trim);
    j.read("tcg", a.tcg);
    j.read("security", a.security);
    j.read("security_frozen", a.security_frozen);
    if (auto v = j.get("smart_attributes")) {
        // A present list replaces the default attributes, and there can be at most 30 of them.
        // Each requires "id", and "raw" may hold up to 2^48-1.
        a.smart_attributes.clear();
        if (v->size() > 30) v->fail("at most 30 attributes");
        for (std::size_t i = 0; i < v->size(); ++i) {
            const JsonIn x = v->item(i);
            SmartAttribute s;
            s.id = static_cast<std::uint8_t>(x.at("id").number(0xFF));
            x.read_uint("flags", s.flags);
            x.read_uint("current", s.current);
            x.read_uint("worst", s.worst);
            if (auto r = x.get("raw")) s.raw = r->number((std::uint64_t{1} << 48) - 1);
            x.done();
            a.smart_attributes.push_back(s);
        }
    }
    if (auto v = j.get("vendor_table")) {
        for (std::size_t i = 0; i < v->size(); ++i) {
            const JsonIn x = v->item(i);
            AtaVendorReply r;
            r.code = static_cast<std::uint8_t>(x.at("code").number(0xFF));
            x.read_uint("sub", r.sub);
            x.read_uint("lba", r.lba);
            if (auto h = x.get("hex")) r.data = h->hex();
            x.read_uint("status", r.status);
            x.read_uint("error", r.error);
            x.read_uint("returned_lba", r.returned_lba);
            x.done();
            a.vendor_table.push_back(std::move(r));
        }
    }
    if (auto v = j.get("identify_patches")) a.identify_patches = read_byte_patches(*v);
    if (auto v = j.get("smart_patches")) a.smart_patches = read_byte_patches(*v);
    j.done();
    // A SATA-family firmware and an explicit "vendor_table" cannot be given together, so such a
    // drive is refused.
    if (a.firmware && !a.vendor_table.empty())
        j.fail("a drive with a SATA-family \"firmware\" answers no \"vendor_table\"");
    return a;
}

// Reads one drive; rules that depend on several sections are checked after done.
DriveSpec read_drive(const JsonIn& j) {
    DriveSpec d;
    j.read("id", d.id);
    if (auto v = j.get("attach")) d.attach = read_attach(*v);
    j.read("system_disk", d.system_disk);
    if (auto v = j.get("linux")) {
        v->read("node", d.linux_names.node);
        v->read("sg", d.linux_names.sg);
        v->read("pci_address", d.linux_names.pci_address);
        v->done();
    }
    if (auto v = j.get("windows")) {
        if (auto x = v->get("disk")) d.windows_names.disk = static_cast<int>(x->number(1000));
        v->read("model", d.windows_names.model);
        v->read("interface_type", d.windows_names.interface_type);
        if (auto x = v->get("adapter_bus_type"))
            d.windows_names.adapter_bus_type = static_cast<int>(x->number(255));
        v->read("pnp_device_id", d.windows_names.pnp_device_id);
        v->done();
    }
    // Whether "model" appeared is recorded before read_identity consumes the identity object. The
    // firmware step below needs it to decide whether the service-mode model may replace
    // identity.model.
    bool model_given = false;
    if (auto v = j.get("identity")) {
        model_given = v->has("model");
        read_identity(*v, d.identity);
    }
    if (auto v = j.get("namespace")) read_namespace(*v, d.ns);
    if (auto v = j.get("smart")) read_smart(*v, d.smart);
    if (auto v = j.get("firmware")) {
        d.firmware = read_firmware(*v);
        if (!model_given)
            if (const char* m = nvme_service_model(d.firmware->mode)) d.identity.model = m;
    }
    if (auto v = j.get("vendor_table")) {
        for (std::size_t i = 0; i < v->size(); ++i) {
            const JsonIn x = v->item(i);
            VendorReply r;
            r.code = static_cast<std::uint8_t>(x.at("code").number(0xFF));
            x.read_uint("sub", r.sub);
            x.read_uint("lba", r.lba);
            if (auto h = x.get("hex")) r.data = h->hex();
            x.read_uint("status", r.status);
            x.done();
            d.vendor_table.push_back(std::move(r));
        }
    }
    j.read_uint("unknown_vendor_read_status", d.unknown_vendor_read_status);
    j.read_uint("max_transfer", d.max_transfer);
    if (auto v = j.get("scsi")) {
        v->read("vendor", d.scsi.vendor);
        v->read("product", d.scsi.product);
        v->read("revision", d.scsi.revision);
        v->read("serial", d.scsi.serial);
        v->done();
    }
    if (auto v = j.get("ata")) d.ata = read_ata(*v);
    if (auto v = j.get("usb")) {
        v->read_uint("vendor_id", d.usb.vendor_id);
        v->read_uint("product_id", d.usb.product_id);
        v->read("manufacturer", d.usb.manufacturer);
        v->read("product", d.usb.product);
        v->read("serial", d.usb.serial);
        v->read_uint("speed", d.usb.speed);
        v->read("driver", d.usb.driver);
        v->read_uint("uid", d.usb.uid);
        v->done();
    }
    // Faults keep their array order, and each one is validated by read_fault.
    if (auto v = j.get("faults"))
        for (std::size_t i = 0; i < v->size(); ++i)
            d.faults.push_back(read_fault(v->item(i)));
    if (auto v = j.get("relocation")) read_relocation(*v, d.relocation);
    j.done();
    // An NVMe-family "firmware" requires the nvme or asm236x attach, and an "ata" section is
    // refused on exactly those two attaches.
    if (d.firmware && d.attach != Attach::nvme && d.attach != Attach::asm236x)
        j.fail(
            "an NVMe-family firmware needs an \"nvme\" or \"asm236x\" attach (a SATA-family "
            "one goes in \"ata\")");
    if (d.ata && (d.attach == Attach::nvme || d.attach == Attach::asm236x))
        j.fail(
            "an ATA drive needs a \"sata\", \"ide\", \"usb\", \"scsi\" or \"cypress\" "
            "attach");
    return d;
}

}  // namespace

// Each element must be a three-number array read as die, plane and block, each up to 0xFFFFFFFF.
std::vector<BadBlock> read_bad_block_list(const JsonIn& list) {
    std::vector<BadBlock> out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const JsonIn e = list.item(i);
        if (e.size() != 3) e.fail("expected [die, plane, block]");
        out.push_back(BadBlock{static_cast<std::uint32_t>(e.item(0).number(0xFFFFFFFF)),
                               static_cast<std::uint32_t>(e.item(1).number(0xFFFFFFFF)),
                               static_cast<std::uint32_t>(e.item(2).number(0xFFFFFFFF))});
    }
    return out;
}

const char* attach_name(Attach a) {
    switch (a) {
        case Attach::nvme:
            return "nvme";
        case Attach::asm236x:
            return "asm236x";
        case Attach::usb:
            return "usb";
        case Attach::sata:
            return "sata";
        case Attach::scsi:
            return "scsi";
        case Attach::ide:
            return "ide";
        case Attach::cypress:
            return "cypress";
    }
    // Reached only for a value outside the seven enumerators.
    return "?";
}

// `source` is passed to the parser and to JsonIn. "drives" is required; every other top-level key
// is optional.
Scenario parse_scenario(const std::string& text, const std::string& source) {
    const Json doc = parse_json(text, source);
    const JsonIn j(doc, source);
    if (!j.is_object()) j.fail("a scenario is a JSON object");
    Scenario s;
    j.read("name", s.name);
    j.read("description", s.description);
    j.read("board_serial", s.board_serial);
    j.read("system_drive", s.system_drive);
    if (auto v = j.get("environment")) {
        if (!v->is_object()) v->fail("expected an object of texts");
        // Each value in "environment" must be text and is stored under its own key.
        for (const auto& [k, _] : v->raw().items())
            s.environment[k] = v->get(k.c_str())->text();
    }
    if (auto v = j.get("extra_usb_devices")) {
        for (std::size_t i = 0; i < v->size(); ++i) {
            const JsonIn x = v->item(i);
            if (!x.is_object()) x.fail("expected an object of texts");
            std::map<std::string, std::string> row;
            for (const auto& [k, _] : x.raw().items())
                row[k] = x.get(k.c_str())->text();
            s.extra_usb_devices.push_back(std::move(row));
        }
    }
    if (auto v = j.get("failing_wmi_classes"))
        for (std::size_t i = 0; i < v->size(); ++i)
            s.failing_wmi_classes.push_back(v->item(i).text());
    if (auto v = j.get("libata_sense")) {
        const std::string k = v->text();
        if (k == "6.1")
            s.libata_sense = SatSense::libata_6_1;
        else if (k == "6.12")
            s.libata_sense = SatSense::libata_6_12;
        else
            v->fail("expected \"6.1\" or \"6.12\"");
    }
    // The accepted range is symmetric, from -0x7FFFFFFF to 0x7FFFFFFF, so the most negative int is
    // not accepted.
    if (auto v = j.get("reenumerate_result"))
        s.reenumerate_result = static_cast<int>(v->signed_number(-0x7FFFFFFF, 0x7FFFFFFF));
    const JsonIn drives = j.at("drives");
    for (std::size_t i = 0; i < drives.size(); ++i)
        s.drives.push_back(read_drive(drives.item(i)));
    j.done();
    return s;
}

// Size limits and read failures from read_regular_file are turned into scenario_error, so callers
// only need to catch one error type.
Scenario load_scenario_file(const std::filesystem::path& path) {
    std::string text;
    try {
        text = read_regular_file(path, MAX_SCENARIO_FILE_BYTES, "scenario file");
    } catch (const file_error& e) {
        throw scenario_error(e.what());
    }
    Scenario s = parse_scenario(text, path.string());
    // A scenario without a "name" takes the file's stem, so scenarios/fast.json becomes "fast".
    if (s.name.empty()) s.name = path.stem().string();
    return s;
}

std::filesystem::path builtin_scenario_dir() {
    return std::filesystem::path(ssd::tree::lab_dir()) / "scenarios";
}

std::vector<std::string> builtin_scenario_names() {
    std::vector<std::string> names;
    // Because the error_code form is used, a directory that cannot be opened yields an empty list
    // instead of throwing.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(builtin_scenario_dir(), ec))
        if (e.path().extension() == ".json") names.push_back(e.path().stem().string());
    // Names are sorted so the list order does not depend on directory iteration order.
    std::sort(names.begin(), names.end());
    return names;
}

Scenario load_builtin_scenario(const std::string& name) {
    const auto names = builtin_scenario_names();
    // Only the stem of a .json file found in the built-in directory is loaded. Otherwise the error
    // lists every known name.
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        std::string known;
        for (const auto& n : names)
            known += (known.empty() ? "" : ", ") + n;
        throw scenario_error("no built-in scenario \"" + name + "\" (there are: " + known + ")");
    }
    Scenario s = load_scenario_file(builtin_scenario_dir() / (name + ".json"));
    // The requested name replaces any "name" given in the file.
    s.name = name;
    return s;
}

std::vector<DeviceNames> device_names(const Scenario& scenario) {
    // The drives are copied so that with_defaults, given each drive's index, can fill them in
    // without changing the scenario.
    std::vector<DriveSpec> drives = scenario.drives;
    for (std::size_t i = 0; i < drives.size(); ++i)
        drives[i] = with_defaults(std::move(drives[i]), i);
    // placements[i] is read for each drive index, so place_drives' result is used as one entry per
    // drive in the same order.
    const auto placements = place_drives(drives);
    std::vector<DeviceNames> out;
    for (std::size_t i = 0; i < drives.size(); ++i)
        out.push_back(DeviceNames{drives[i].id, drives[i].attach, drives[i].system_disk,
                                  placements[i].node, placements[i].disk,
                                  windows_device_name(drives[i], placements[i])});
    return out;
}

}  // namespace ssd::lab
