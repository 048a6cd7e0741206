/*
 * Turns the lab's drives into a versioned JSON state and reads that state back in two passes.
 * state_json and write_state_file record, for each drive, where it sits (its relocated names if it
 * is off the bus), its identity and its firmware family's state. apply_state_names runs on the
 * scenario before the drives are placed and lays the saved device names over the specs.
 * apply_state runs after the drives are built and restores identity and firmware. Both passes go
 * through saved_drives, which checks the version and the scenario name, and checks that each saved
 * id is in the scenario.
 */
#include "lab/lab_state.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>

#include "lab/scenario_json.hpp"

namespace ssd::lab {

namespace {

// Written as "ssdlab_state"; saved_drives rejects any other value.
constexpr int kStateVersion = 1;

// Writes the first `count` entries, clamped to the list's size, as [die, plane, block] triples.
Json blocks_json(const std::vector<BadBlock>& list, std::size_t count) {
    Json a = Json::array();
    for (std::size_t i = 0; i < count && i < list.size(); ++i)
        a.push_back(Json::array({list[i].die, list[i].plane, list[i].block}));
    return a;
}

// Packs each count little-endian into two bytes, then base64: 0x1234 becomes 34 12.
Json pec_json(const std::vector<std::uint16_t>& pec) {
    Bytes b(pec.size() * 2);
    for (std::size_t i = 0; i < pec.size(); ++i) {
        b[2 * i] = static_cast<std::uint8_t>(pec[i]);
        b[2 * i + 1] = static_cast<std::uint8_t>(pec[i] >> 8);
    }
    return to_base64(b);
}

// The inverse of pec_json: bytes 34 12 give 0x1234. An odd byte count cannot be split into counts,
// so it fails.
std::vector<std::uint16_t> read_pec(const JsonIn& v) {
    const Bytes b = v.base64();
    if (b.size() % 2) v.fail("a P/E table of an odd number of bytes");
    std::vector<std::uint16_t> pec(b.size() / 2);
    for (std::size_t i = 0; i < pec.size(); ++i)
        pec[i] = static_cast<std::uint16_t>(b[2 * i] | b[2 * i + 1] << 8);
    return pec;
}

// A burned image is kept by its size, digest and chunks; its bytes are not saved.
Json burns_json(const std::vector<Burn>& burns) {
    Json a = Json::array();
    for (const auto& b : burns) {
        Json chunks = Json::array();
        for (const auto& c : b.chunks)
            chunks.push_back(Json::array({c.lba, c.size, c.last}));
        // "0x" plus 16 hex digits is 18 characters; the 19th byte holds the terminator.
        char digest[19];
        std::snprintf(digest, sizeof digest, "0x%016llx",
                      static_cast<unsigned long long>(b.digest));
        a.push_back({{"sub", b.sub}, {"size", b.size}, {"digest", digest}, {"chunks", chunks}});
    }
    return a;
}

// Limits each value on read: the burn size to kMaxBurn, a chunk's lba to kMaxBurn/512, and a
// chunk's size to 1 MiB (1u << 20). Each chunk must be exactly [lba, size, last].
std::vector<Burn> read_burns(const JsonIn& v) {
    std::vector<Burn> out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const JsonIn x = v.item(i);
        Burn b;
        x.read_uint("sub", b.sub);
        b.size = x.at("size").number(service_record::kMaxBurn);
        b.digest = x.at("digest").number();
        const JsonIn chunks = x.at("chunks");
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            const JsonIn c = chunks.item(k);
            if (c.size() != 3) c.fail("expected [lba, size, last]");
            b.chunks.push_back(BurnChunk{c.item(0).number(service_record::kMaxBurn / 512),
                                         static_cast<std::uint32_t>(c.item(1).number(1u << 20)),
                                         c.item(2).boolean()});
        }
        x.done();
        out.push_back(std::move(b));
    }
    return out;
}

// Writing and reading both go through this one table, so any name written is a name that reads
// back.
const std::pair<FirmwareMode, const char*> kModeNames[] = {
    {FirmwareMode::user, "user"}, {FirmwareMode::virgin, "virgin"},
    {FirmwareMode::boot, "boot"}, {FirmwareMode::loader, "loader"},
    {FirmwareMode::mst, "mst"},   {FirmwareMode::diag, "diag"},
};

// What both families keep.
void put_model_state(const DriveModelState& s, Json& j) {
    j["firmware_version"] = s.firmware_version;
    j["activations"] = s.activations;
    j["factory_bad_blocks"] = blocks_json(s.factory_bad_blocks, s.factory_bad_blocks.size());
    // Marks not flushed to the drive's table do not survive a power cycle.
    j["grown_bad_blocks"] =
        blocks_json(s.grown_bad_blocks, s.grown_bad_blocks.size() - s.unflushed);
    j["pec_base64"] = pec_json(s.pec);
    j["pec_saved"] = s.pec_saved;
    j["deleted_files"] = s.deleted_files;
    j["smart_cleared"] = s.smart_cleared;
    j["formats"] = s.formats;
    // An open burn does not survive the restart.
    j["burns"] = burns_json(s.burns);
    j["reboots"] = s.reboots;
    // The mode name and user_model are written only while a service mode is set, and read back
    // only when the mode is present.
    if (s.service_mode) {
        for (const auto& [mode, name] : kModeNames)
            if (mode == *s.service_mode) j["service_mode"] = name;
        j["user_model"] = s.user_model;
    }
    if (s.burned_version) j["burned_version"] = *s.burned_version;
}

// The inverse of put_model_state. A block list, P/E table, burn list or mode that is absent leaves
// its field as it was.
void read_model_state(const JsonIn& j, DriveModelState& s) {
    j.read("firmware_version", s.firmware_version);
    j.read_uint("activations", s.activations);
    if (auto v = j.get("factory_bad_blocks")) s.factory_bad_blocks = read_bad_block_list(*v);
    if (auto v = j.get("grown_bad_blocks")) s.grown_bad_blocks = read_bad_block_list(*v);
    if (auto v = j.get("pec_base64")) s.pec = read_pec(*v);
    j.read("pec_saved", s.pec_saved);
    // Each entry must fit a byte (at most 0xFF) and is appended to the list already there.
    if (auto v = j.get("deleted_files"))
        for (std::size_t i = 0; i < v->size(); ++i)
            s.deleted_files.push_back(static_cast<std::uint8_t>(v->item(i).number(0xFF)));
    j.read("smart_cleared", s.smart_cleared);
    j.read_uint("formats", s.formats);
    if (auto v = j.get("burns")) s.burns = read_burns(*v);
    j.read_uint("reboots", s.reboots);
    if (auto v = j.get("service_mode")) {
        const std::string name = v->text();
        for (const auto& [mode, text] : kModeNames)
            if (name == text) s.service_mode = mode;
        // A name that matches no entry of kModeNames leaves service_mode empty, which is the
        // failure case.
        if (!s.service_mode) v->fail("not a firmware mode");
        j.read("user_model", s.user_model);
    }
    if (auto v = j.get("burned_version")) s.burned_version = v->text();
}

// An unset optional is written as null; the readers treat null and an absent key alike.
Json firmware_json(const NvmeFirmwareState& s) {
    Json j;
    put_model_state(s, j);
    j["pending"] = s.pending;
    j["pending_version"] = s.pending_version ? Json(*s.pending_version) : Json(nullptr);
    j["device_id"] = s.device_id;
    j["subsystem_device_id"] = s.subsystem_device_id;
    j["ieee_oui"] = to_hex(s.ieee_oui);
    j["wwn"] = to_hex(s.wwn);
    j["nguid"] = to_hex(s.nguid);
    j["tcg_support"] = s.tcg_support;
    j["ieee1667"] = s.ieee1667;
    j["power_level"] = s.power_level;
    j["gpio_status"] = s.gpio_status ? Json(*s.gpio_status) : Json(nullptr);
    j["read_only_mode"] = s.read_only_mode;
    j["customization_deleted"] = s.customization_deleted;
    return j;
}

Json sata_firmware_json(const SataFirmwareState& s) {
    Json j;
    put_model_state(s, j);
    j["speed"] = s.speed ? Json(*s.speed) : Json(nullptr);
    // The MST keeps its last configuration.
    j["mst_config"] = s.mst_configs.empty() ? Json(nullptr) : Json(to_hex(s.mst_configs.back()));
    j["mst_starts"] = s.mst_starts;
    j["mst_clean_ups"] = s.mst_clean_ups;
    j["mst_polls"] = s.mst_polls;
    return j;
}

SataFirmwareState read_sata_firmware_state(const JsonIn& j) {
    SataFirmwareState s;
    read_model_state(j, s);
    // The speed may be at most 0xFFFFFFFFFFFF.
    if (auto v = j.get("speed"); v && !v->is_null()) s.speed = v->number(0xFFFFFFFFFFFFull);
    if (auto v = j.get("mst_config"); v && !v->is_null()) {
        s.mst_configs.push_back(v->hex());
        // An MST configuration that does not read back as 512 bytes is rejected.
        if (s.mst_configs.back().size() != 512) v->fail("an MST_CFG record is 512 bytes");
    }
    j.read_uint("mst_starts", s.mst_starts);
    j.read_uint("mst_clean_ups", s.mst_clean_ups);
    j.read_uint("mst_polls", s.mst_polls);
    j.done();
    return s;
}

NvmeFirmwareState read_firmware_state(const JsonIn& j) {
    NvmeFirmwareState s;
    read_model_state(j, s);
    j.read("pending", s.pending);
    if (auto v = j.get("pending_version"); v && !v->is_null()) s.pending_version = v->text();
    j.read_uint("device_id", s.device_id);
    j.read_uint("subsystem_device_id", s.subsystem_device_id);
    if (auto v = j.get("ieee_oui")) s.ieee_oui = v->hex();
    if (auto v = j.get("wwn")) s.wwn = v->hex();
    if (auto v = j.get("nguid")) s.nguid = v->hex();
    j.read_uint("tcg_support", s.tcg_support);
    j.read("ieee1667", s.ieee1667);
    j.read_uint("power_level", s.power_level);
    if (auto v = j.get("gpio_status"); v && !v->is_null())
        s.gpio_status = static_cast<std::uint32_t>(v->number(0xFFFFFFFF));
    j.read_uint("read_only_mode", s.read_only_mode);
    j.read("customization_deleted", s.customization_deleted);
    j.done();
    return s;
}

// The saved drives by id, checked against the scenario's.
std::map<std::string, JsonIn> saved_drives(const std::vector<std::string>& ids, const Json& state,
                                           const std::string& source,
                                           const std::string& scenario_name) {
    const JsonIn j(state, source);
    if (!j.is_object()) j.fail("a lab state is a JSON object");
    if (j.at("ssdlab_state").number() != kStateVersion) j.fail("a lab state of another version");
    const std::string saved_name = j.at("scenario").text();
    if (!saved_name.empty() && !scenario_name.empty() && saved_name != scenario_name)
        j.fail("saved from scenario \"" + saved_name + "\", not \"" + scenario_name + "\"");
    std::map<std::string, JsonIn> out;
    const JsonIn drives = j.at("drives");
    for (std::size_t i = 0; i < drives.size(); ++i) {
        const JsonIn d = drives.item(i);
        const std::string id = d.at("id").text();
        if (std::find(ids.begin(), ids.end(), id) == ids.end())
            d.fail("drive \"" + id + "\" is not in the scenario");
        out.emplace(id, d);
    }
    j.done();
    return out;
}

// A drive without an id goes by its position, so the third drive with an empty id is "drive2".
std::vector<std::string> ids_of(const std::vector<DriveSpec>& drives) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < drives.size(); ++i)
        ids.push_back(drives[i].id.empty() ? "drive" + std::to_string(i) : drives[i].id);
    return ids;
}

}  // namespace

// Builds the document that apply_state_names and apply_state read back, using the same keys.
Json state_json(const LabCore& core) {
    Json j;
    j["ssdlab_state"] = kStateVersion;
    j["scenario"] = core.scenario.name;
    Json drives = Json::array();
    for (std::size_t i = 0; i < core.drives.size(); ++i) {
        LabDrive& d = *core.drives[i];
        // A drive that is off the bus sits where its relocation puts it when it comes back; a
        // dark one where it was when the power went.
        const Placement p = d.away() ? relocated_placement(core, i) : d.placement();
        Json x;
        x["id"] = d.id();
        x["linux_node"] = p.node;
        // An sg node and a Windows disk are written only when the placement has one (index >= 0).
        if (p.sg_index >= 0) x["linux_sg"] = "/dev/sg" + std::to_string(p.sg_index);
        if (p.disk >= 0) x["windows_disk"] = p.disk;
        // A Cypress bridge goes by its USB device id on Windows.
        if (d.cypress()) x["windows_device_id"] = p.pnp_device_id;
        // NVMe drives also keep their vendor ids. ATA drives keep the three IDENTIFY strings, and
        // any other drive has no identity key.
        if (d.is_nvme()) {
            const auto& id = d.state().identity;
            x["identity"] = {{"serial", id.serial},
                             {"model", id.model},
                             {"product_version", id.firmware_rev},
                             {"vid", id.vid},
                             {"ssvid", id.ssvid}};
        } else if (const AtaDevice* ata = d.ata()) {
            // The IDENTIFY strings of an ATA drive, which its firmware may have changed.
            const auto& id = ata->identity();
            x["identity"] = {
                {"serial", id.serial}, {"model", id.model}, {"product_version", id.firmware_rev}};
        }
        if (auto* f = d.family_firmware()) x["firmware"] = firmware_json(f->state());
        // If a drive has both firmware kinds, the SATA state overwrites the family state, matching
        // apply_state, which tries the SATA firmware first.
        if (auto* f = d.sata_firmware()) x["firmware"] = sata_firmware_json(f->state());
        drives.push_back(std::move(x));
    }
    j["drives"] = std::move(drives);
    return j;
}

void write_state_file(const LabCore& core, const std::filesystem::path& file) {
    // dump(1) writes indented JSON; the text is built in full before any file is touched.
    const std::string text = state_json(core).dump(1) + "\n";
    std::filesystem::path tmp = file;
    tmp += ".tmp";
    {
        // Checking after close catches write errors that show up only when the buffer is flushed.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f) throw std::runtime_error("cannot write lab state file " + tmp.string());
        f << text;
        f.close();
        if (!f) throw std::runtime_error("cannot write lab state file " + tmp.string());
    }
    std::error_code ec;
    // On failure the temporary file is removed where possible and `file` is left as it was.
    std::filesystem::rename(tmp, file, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        throw std::runtime_error("cannot replace lab state file " + file.string());
    }
}

void apply_state_names(Scenario& scenario, const Json& state, const std::string& source) {
    // `saved` is checked against the same ids used for the lookup below, so an unnamed drive
    // matches by position.
    const auto saved = saved_drives(ids_of(scenario.drives), state, source, scenario.name);
    const auto ids = ids_of(scenario.drives);
    for (std::size_t i = 0; i < scenario.drives.size(); ++i) {
        const auto it = saved.find(ids[i]);
        if (it == saved.end()) continue;
        DriveSpec& d = scenario.drives[i];
        // Only the names present in the state replace the spec's.
        it->second.read("linux_node", d.linux_names.node);
        it->second.read("linux_sg", d.linux_names.sg);
        if (auto v = it->second.get("windows_disk"))
            d.windows_names.disk = static_cast<int>(v->number(1000));
        it->second.read("windows_device_id", d.windows_names.pnp_device_id);
    }
}

void apply_state(LabCore& core, const Json& state, const std::string& source) {
    // The ids come from the built drives here, while apply_state_names used the raw specs.
    std::vector<std::string> ids;
    for (const auto& d : core.drives)
        ids.push_back(d->id());
    const auto saved = saved_drives(ids, state, source, core.scenario.name);
    for (auto& d : core.drives) {
        const auto it = saved.find(d->id());
        if (it == saved.end()) continue;
        const JsonIn& x = it->second;
        // These keys were applied by apply_state_names; looking them up here lets this pass
        // account for every key of the entry before done() below.
        x.get("id");
        x.get("linux_node");
        x.get("linux_sg");
        x.get("windows_disk");
        x.get("windows_device_id");
        if (auto v = x.get("identity")) {
            if (d->is_nvme()) {
                auto& id = d->state().identity;
                v->read("serial", id.serial);
                v->read("model", id.model);
                v->read("product_version", id.firmware_rev);
                v->read_uint("vid", id.vid);
                v->read_uint("ssvid", id.ssvid);
            } else if (AtaDevice* ata = d->ata()) {
                auto& id = ata->identity();
                v->read("serial", id.serial);
                v->read("model", id.model);
                v->read("product_version", id.firmware_rev);
            } else {
                v->fail("the drive has no identity to restore");
            }
            v->done();
        }
        // A SATA-family drive restores the SATA state. Any other drive with a firmware entry must
        // run a vendor firmware family.
        if (auto v = x.get("firmware"); v && d->sata_firmware()) {
            SataFamilyFirmware* f = d->sata_firmware();
            try {
                f->restore(read_sata_firmware_state(*v));
            } catch (const std::invalid_argument& e) {
                // A state the firmware refuses is reported as a failure of the firmware entry.
                v->fail(e.what());
            }
        } else if (v) {
            auto* f = d->family_firmware();
            if (!f) v->fail("the drive runs no vendor firmware family in this scenario");
            try {
                f->restore(read_firmware_state(*v));
            } catch (const std::invalid_argument& e) {
                v->fail(e.what());
            }
        }
        x.done();
    }
}

}  // namespace ssd::lab
