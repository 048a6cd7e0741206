// ssdfile fwb pack MANIFEST -o FILE.fwb [--lab-image]
//
// The manifest is a plain JSON bundle whose records name an image file under "image" instead
// of carrying "file binary":
//   {"version": "0.0.1",
//    "files": [{"file name": "BOARD-A", "product version": "1.2", "file version": "1.2.0",
//               "incompatilble files": [{"from": "", "to": ""}], "image": "a.bin"}]}
// Relative image paths are taken from the manifest's folder. Other keys are carried over as
// they stand. With --lab-image each image is wrapped in the lab firmware header, whose version
// is the record's "lab firmware version" (a manifest-only key) or else its "file version".
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "cli/bundles/base64.hpp"
#include "cli/bundles/bundle_file.hpp"
#include "cli/ssdfile/ssdfile.hpp"
#include "core/lab_firmware_image.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "disk_utils/data_cipher.hpp"

namespace ssd {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Filled in by the CLI11 bindings in add_fwb_pack and read by fwb_pack once the action runs.
struct PackOptions {
    std::string manifest;
    std::string output;
    bool lab_image = false;
};

// Failures found while packing are thrown as this type, each message naming the file or record at
// fault.
class pack_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads a whole file into memory; a size equal to the limit is accepted, and an empty file gives
// empty bytes.
Bytes read_file(const fs::path& path, std::uint64_t limit) {
    std::error_code ec;
    // The error_code form does not throw, so a missing path, a folder or a failed status check all
    // give this one message.
    if (!fs::is_regular_file(path, ec)) throw pack_error(path.string() + ": no such file");
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) throw pack_error(path.string() + ": cannot read its size");
    if (size > limit)
        throw pack_error(path.string() + ": " + std::to_string(size) + " bytes, more than " +
                         std::to_string(limit));
    Bytes bytes(static_cast<std::size_t>(size));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // gcount catches a file that shrank between the size query and the read.
    if (!in || static_cast<std::uintmax_t>(in.gcount()) != size)
        throw pack_error(path.string() + ": cannot be read");
    return bytes;
}

// The JSON parser's message quotes the token it stopped at, however long: only an excerpt of
// it is kept.
std::string parser_message(const std::string& what) {
    static constexpr std::string_view marker = "; last read: '";
    const std::size_t at = what.find(marker);
    // Without the marker, the whole message is cut down to 300 characters instead.
    if (at == std::string::npos) return excerpt(what, 300);
    std::string token = what.substr(at + marker.size());
    // The closing quote is dropped before excerpting so a cut cannot lose it, then written back
    // after the excerpt.
    if (!token.empty() && token.back() == '\'') token.pop_back();
    return what.substr(0, at) + std::string(marker) + excerpt(token) + "'";
}

Bytes lab_image(const Bytes& payload, const std::string& version) {
    // A version exactly LAB_FIRMWARE_VERSION_SIZE bytes long is accepted; only longer ones are
    // refused.
    if (version.size() > lab::LAB_FIRMWARE_VERSION_SIZE)
        throw pack_error("lab firmware version \"" + excerpt(version) + "\" is longer than " +
                         std::to_string(lab::LAB_FIRMWARE_VERSION_SIZE) + " bytes");
    return lab_image::make(version, payload);
}

// A key that is present but not a string, such as a number, is refused with the same message as a
// missing key; the returned reference points into record.
const std::string& text_of(const json& record, const char* key, const std::string& where) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string())
        throw pack_error(where + " needs a text \"" + key + "\"");
    return it->get_ref<const std::string&>();
}

void check_rules(const json& rules, const std::string& where) {
    // An empty list passes; each entry must be an object with string "from" and "to", and the rule
    // numbers in messages start at 1.
    if (!rules.is_array()) throw pack_error(where + ": \"incompatilble files\" is not a list");
    for (std::size_t i = 0; i < rules.size(); ++i)
        for (const char* key : {"from", "to"})
            if (!rules[i].is_object() || !rules[i].contains(key) || !rules[i][key].is_string())
                throw pack_error(where + ": rule " + std::to_string(i + 1) + " needs a text \"" +
                                 key + "\"");
}

// The bundle record for one manifest record: its keys in order, the image keys replaced by
// "file binary" at the end.
json pack_record(const json& m, const fs::path& base, bool lab, const std::string& where) {
    if (!m.is_object()) throw pack_error(where + " is not a record");
    // Called only for its check; the returned texts are not needed here.
    for (const char* key : {"file name", "product version", "file version"})
        text_of(m, key, where);
    if (m.contains("file binary"))
        throw pack_error(where + " carries \"file binary\"; name its image file under \"image\"");
    if (const auto it = m.find("incompatilble files"); it != m.end()) check_rules(*it, where);

    fs::path image_path = fs::path(text_of(m, "image", where));
    // Absolute paths are used as given; relative ones are joined to the manifest's folder.
    if (image_path.is_relative()) image_path = base / image_path;
    const std::uint64_t limit = BundleLimits{}.max_image_size;
    Bytes image = read_file(image_path, limit);
    if (lab) {
        const auto v = m.find("lab firmware version");
        // A "lab firmware version" that is not a string is ignored, and "file version" is used
        // instead.
        const std::string version = v != m.end() && v->is_string()
                                        ? v->get<std::string>()
                                        : text_of(m, "file version", where);
        image = lab_image(image, version);
        // Checked again after wrapping because the header adds bytes: an image exactly at the
        // limit passes read_file but fails here.
        if (image.size() > limit) throw pack_error(image_path.string() + ": image too large");
    }

    json out = json::object();
    // ordered_json keeps the manifest's key order; "image" and "lab firmware version" only steer
    // packing and are left out of the bundle.
    for (const auto& [key, value] : m.items())
        if (key != "image" && key != "lab firmware version") out[key] = value;
    out["file binary"] = base64_encode(image);
    return out;
}

int fwb_pack(const PackOptions& o, std::ostream& out, std::ostream& err) {
    const fs::path manifest_path(o.manifest);
    // The manifest itself may be up to 64 MiB (67108864 bytes).
    const Bytes manifest_bytes = read_file(manifest_path, 64 * 1024 * 1024);
    json manifest;
    try {
        manifest = json::parse(manifest_bytes.begin(), manifest_bytes.end());
    } catch (const json::exception& e) {
        throw pack_error(o.manifest + ": not valid JSON: " + parser_message(e.what()));
    }
    if (!manifest.is_object()) throw pack_error(o.manifest + ": not a keyed record");
    const std::string version = text_of(manifest, "version", o.manifest);
    const auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_array())
        throw pack_error(o.manifest + " needs a list \"files\"");

    // The key is read before any image file is opened.
    const Secret key = key_settings().get(KeySettings::fwb_key);
    // For a bare name such as "m.json" the parent is empty, so an image "a.bin" is looked up in
    // the current folder.
    const fs::path base = manifest_path.parent_path();
    json bundle = json::object();
    // Top-level keys are copied in order; only "files" is rebuilt, one packed record per entry.
    for (const auto& [k, value] : manifest.items()) {
        if (k != "files") {
            bundle[k] = value;
            continue;
        }
        json list = json::array();
        // Any bad record throws before anything is written, so a failed pack leaves no output
        // file.
        for (std::size_t i = 0; i < files->size(); ++i)
            list.push_back(pack_record((*files)[i], base, o.lab_image,
                                       o.manifest + " record " + std::to_string(i + 1)));
        bundle[k] = std::move(list);
    }

    // ASCII only (other characters escaped), so that the padding counted in characters makes
    // the byte length a multiple of 16.
    std::string text = bundle.dump(-1, ' ', true);
    // Dropping the tree frees its copy of every base64 image before the padded text and the cipher
    // are made, lowering peak memory.
    bundle = nullptr;
    text = pad(text);
    const Bytes cipher = encrypt_data(text, key);
    // The plaintext buffer is released before the file is written.
    text.clear();
    text.shrink_to_fit();
    if (cipher.size() > BundleLimits{}.max_file_size)
        throw pack_error("the bundle would be larger than a bundle file may be");

    const fs::path output(o.output);
    std::error_code ec;
    // An empty parent means the current folder; the error_code form of is_directory returns false
    // instead of throwing.
    if (const fs::path folder = output.parent_path();
        !folder.empty() && !fs::is_directory(folder, ec))
        throw pack_error(o.output + ": the folder " + folder.string() + " does not exist");
    // Writing goes to "<output>.partial" and is renamed afterwards, so the final name only
    // receives a fully written file.
    fs::path partial = output;
    partial += ".partial";
    {
        std::ofstream f(partial, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(cipher.data()),
                static_cast<std::streamsize>(cipher.size()));
        // Closing before the check makes errors from the final flush show in the stream state.
        f.close();
        if (!f) {
            std::error_code ec;
            fs::remove(partial, ec);
            throw pack_error(o.output + ": cannot be written");
        }
    }
    fs::rename(partial, output, ec);
    if (ec) {
        // The remove reuses ec and its result is ignored; the message reports the failed write.
        fs::remove(partial, ec);
        throw pack_error(o.output + ": cannot be written");
    }

    // This is a character-by-character string comparison: "0.0.1" is less, but "0.10.0" is not,
    // because '0' sorts after '.'.
    if (!(version < "0.1.0"))
        err << "ssdfile: note: format version \"" << version
            << "\" is not less than \"0.1.0\"; ssdfield ignores this bundle\n";
    // The count comes from the manifest's list, so one record prints "1 record" and three print "3
    // records".
    out << "wrote " << o.output << ": " << files->size() << " record"
        << (files->size() == 1 ? "" : "s") << ", " << cipher.size() << " bytes\n";
    return 0;
}

}  // namespace

void add_fwb_pack(CLI::App& fwb, SsdfileAction& chosen) {
    // The options sit in a shared_ptr so that both the CLI11 bindings and the stored action can
    // reach them after this function returns.
    auto o = std::make_shared<PackOptions>();
    CLI::App* cmd = fwb.add_subcommand(
        "pack",
        "make a bundle file from a JSON manifest and image files, enciphered under "
        "the fwb_key setting");
    cmd->add_option("MANIFEST", o->manifest,
                    "JSON manifest: \"version\" and \"files\", each record naming its image "
                    "file under \"image\"")
        ->required();
    cmd->add_option("-o,--output", o->output, "the bundle file to write (FILE.fwb)")->required();
    cmd->add_flag("--lab-image", o->lab_image,
                  "wrap each image in the lab firmware header (for the virtual drive lab)");
    // The callback runs only when "pack" is parsed; it just records the action in chosen, and
    // fwb_pack runs later with the caller's streams.
    cmd->callback([o, &chosen] {
        chosen = [o](std::ostream& out, std::ostream& err) { return fwb_pack(*o, out, err); };
    });
}

}  // namespace ssd
