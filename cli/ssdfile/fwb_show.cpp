// ssdfile fwb show FILE.fwb [--json]
//
// Lists what a bundle holds: its format version and, per record, the board configuration,
// the versions, the compatibility rules and the image's size and SHA-256. Never the image
// itself: a bundle's images are what its cipher protects.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>

#include "cli/bundles/bundle_file.hpp"
#include "cli/ssdfile/sha256.hpp"
#include "cli/ssdfile/ssdfile.hpp"
#include "core/lab_firmware_image.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace ssd {

namespace {

using json = nlohmann::ordered_json;

struct ShowOptions {
    std::string file;
    bool json = false;
};

// The version a lab drive takes from the image, when the image is a lab image.
std::optional<std::string> lab_version(CBuf image) {
    const lab_image::Parsed parsed = lab_image::parse(image);
    if (parsed.kind != lab_image::Kind::valid) return std::nullopt;
    const auto* text = reinterpret_cast<const std::uint8_t*>(parsed.version.data());
    return utf8_lossy(CBuf(text, parsed.version.size()));
}

// A text from the file, quoted and with control characters escaped, so that nothing in a
// bundle can drive the terminal.
std::string quoted(const std::string& text) {
    return json(text).dump();
}

int fwb_show(const ShowOptions& o, std::ostream& out) {
    const Secret key = key_settings().get(KeySettings::fwb_key);
    const BundleFile bundle = BundleFile::read(o.file, key);
    const std::string version = bundle.version();
    const std::size_t n = bundle.record_count();

    // Everything is worked out before anything is printed: a bad record gives the error alone.
    json records = json::array();
    for (std::size_t i = 0; i < n; ++i) {
        const FirmwareRecord r = bundle.record(i);
        if (const char* missing = r.missing_field())
            throw bundle_error(r.where() + " has no text \"" + missing + "\"");
        json entry = json::object();
        entry["file name"] = r.file_name();
        entry["product version"] = r.product_version();
        entry["file version"] = r.file_version();
        if (!r.incompatible_files_json().is_null())
            entry["incompatilble files"] = r.incompatible_files_json();
        Bytes image;
        try {
            image = r.decode_image();
        } catch (const base64_error& e) {
            throw bundle_error(o.file + ": record " + std::to_string(i + 1) + ": " + e.what());
        }
        entry["image size"] = image.size();
        entry["image sha256"] = sha256_hex(image);
        if (const auto lab = lab_version(image)) entry["lab firmware version"] = *lab;
        records.push_back(std::move(entry));
    }

    std::ostringstream text;
    if (o.json) {
        json doc = json::object();
        doc["bundle"] = o.file;
        doc["version"] = version;
        doc["files"] = std::move(records);
        text << doc.dump(2) << '\n';
    } else {
        text << "bundle " << quoted(o.file) << '\n';
        text << "format version " << quoted(version) << '\n';
        text << n << " record" << (n == 1 ? "" : "s") << '\n';
        for (std::size_t i = 0; i < records.size(); ++i) {
            const json& e = records[i];
            text << "record " << (i + 1) << '\n';
            text << "  board configuration (file name)  " << e["file name"].dump() << '\n';
            text << "  product version                  " << e["product version"].dump() << '\n';
            text << "  file version                     " << e["file version"].dump() << '\n';
            text << "  incompatilble files              "
                 << (e.contains("incompatilble files") ? e["incompatilble files"].dump()
                                                       : std::string("(none)"))
                 << '\n';
            text << "  image size                       " << e["image size"].dump() << " bytes\n";
            text << "  image SHA-256                    " << e["image sha256"].get<std::string>()
                 << '\n';
            if (e.contains("lab firmware version"))
                text << "  lab firmware version             " << e["lab firmware version"].dump()
                     << '\n';
        }
    }
    out << text.str();
    return 0;
}

}  // namespace

void add_fwb_show(CLI::App& fwb, SsdfileAction& chosen) {
    auto o = std::make_shared<ShowOptions>();
    CLI::App* cmd = fwb.add_subcommand(
        "show", "list what a bundle file holds (deciphered under the fwb_key setting)");
    cmd->add_option("FILE", o->file, "the bundle file (.fwb)")->required();
    cmd->add_flag("--json", o->json, "print as JSON");
    cmd->callback([o, &chosen] {
        chosen = [o](std::ostream& out, std::ostream&) { return fwb_show(*o, out); };
    });
}

}  // namespace ssd
