/*
 * Keeps an encrypted JSON file for each drive that records a firmware upgrade's facts and which of
 * its steps are done. to_json and from_json map an UpgradeJournal to and from a fixed layout
 * tagged with a mark and a format number. JournalFile::write pads the text, encrypts it with
 * fwb_key and replaces the file whole. read reverses this and checks that the journal belongs to
 * the serial it was made for, and remove deletes the file. table_blocks flattens a die/plane/block
 * record into the journal's bad-block marks.
 */
#include "cli/upgrade/journal.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/bundles/base64.hpp"
#include "cli/report/replace_file.hpp"
#include "core/regular_file.hpp"
#include "core/settings.hpp"
#include "disk/calls/errors.hpp"
#include "disk_utils/data_cipher.hpp"

namespace ssd {

namespace {

// from_json rejects a document whose "journal" text is not this mark or whose "format" is not this
// number.
constexpr const char* JOURNAL_MARK = "ssdfield upgrade journal";
constexpr int JOURNAL_FORMAT = 1;
// A journal holds a P/E table of at most a few hundred thousand counts and at most a few
// thousand bad blocks: far below this.
constexpr std::uint64_t JOURNAL_MAX_BYTES = 64ull << 20;

// The message names the part and the problem: bad_table("die", "is not a table") gives "bad block
// table: a die is not a table".
[[noreturn]] void bad_table(const char* what, const char* problem) {
    throw report_tool_error(std::string("bad block table: a ") + what + " " + problem);
}

// Accepts 0 to UINT64_MAX; a negative or larger integer throws instead of being truncated.
std::uint64_t table_number(const Integer& i, const char* what) {
    if (i.negative() || i.magnitude() > UINT64_MAX) bad_table(what, "is out of range");
    return static_cast<std::uint64_t>(i.magnitude());
}

// Die and plane keys must be integers, and a text key throws.
std::uint64_t key_number(const Key& key, const char* what) {
    const Integer* i = std::get_if<Integer>(&key);
    if (!i) bad_table(what, "is not a number");
    return table_number(*i, what);
}

// Keeps ASCII letters, digits, '-' and '_', and writes every other byte as %XX in upper-case hex,
// so "AB/1" becomes "AB%2F1.journal". An empty serial gives "%.journal"; no other serial can
// produce that, because each escaped byte adds two digits after '%'.
std::string file_name_of(const std::string& serial) {
    std::string name;
    for (const char c : serial) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
            c == '-' || c == '_')
            name += c;
        else
            name += fmt::format("%{:02X}", u);
    }
    if (name.empty()) name = "%";
    return name + ".journal";
}

// Each count becomes two bytes, low byte first, so 0x1234 becomes 34 12. from_json rebuilds the
// counts in the same order.
Bytes pec_bytes(const std::vector<std::uint16_t>& pec) {
    Bytes b(pec.size() * 2);
    for (std::size_t i = 0; i < pec.size(); ++i) {
        b[2 * i] = static_cast<std::uint8_t>(pec[i]);
        b[2 * i + 1] = static_cast<std::uint8_t>(pec[i] >> 8);
    }
    return b;
}

// Bad blocks become [die, plane, block] triples, and the P/E table becomes Base64 of its
// little-endian bytes. The two flags are written as words, not booleans.
nlohmann::json to_json(const UpgradeJournal& j) {
    nlohmann::json blocks = nlohmann::json::array();
    for (const BadBlockMark& b : j.bad_blocks)
        blocks.push_back({b.die, b.plane, b.block});
    return {
        {"journal", JOURNAL_MARK},
        {"format", JOURNAL_FORMAT},
        {"serial", j.serial},
        {"bus", j.bus},
        {"path", j.extended ? "extended" : "plain"},
        {"bad block table", j.keep_bbt ? "keep" : "clear"},
        {"original firmware version", j.original_firmware_version},
        {"original product version", j.original_product_version},
        {"target",
         {{"bundle", j.bundle},
          {"record", j.record},
          {"image sha256", j.image_sha256},
          {"product version", j.product_version},
          {"file version", j.file_version}}},
        {"bad blocks", std::move(blocks)},
        {"pec", base64_encode(pec_bytes(j.pec))},
        {"new firmware version", j.new_firmware_version},
        {"steps", j.steps},
    };
}

UpgradeJournal from_json(const nlohmann::json& in) {
    UpgradeJournal j;
    // A missing or different mark, or another format number, is rejected before any field is read.
    // Every other field must be present with its type, because at() and get() throw otherwise.
    if (in.value("journal", "") != JOURNAL_MARK) throw std::runtime_error("not an upgrade journal");
    if (in.at("format").get<int>() != JOURNAL_FORMAT)
        throw std::runtime_error("a journal of another format");
    j.serial = in.at("serial").get<std::string>();
    j.bus = in.at("bus").get<std::string>();
    const std::string path = in.at("path").get<std::string>();
    if (path != "plain" && path != "extended") throw std::runtime_error("unknown path " + path);
    j.extended = path == "extended";
    const std::string table = in.at("bad block table").get<std::string>();
    if (table != "keep" && table != "clear") throw std::runtime_error("unknown table " + table);
    j.keep_bbt = table == "keep";
    j.original_firmware_version = in.at("original firmware version").get<std::string>();
    j.original_product_version = in.at("original product version").get<std::string>();
    const nlohmann::json& t = in.at("target");
    j.bundle = t.at("bundle").get<std::string>();
    j.record = t.at("record").get<std::string>();
    j.image_sha256 = t.at("image sha256").get<std::string>();
    j.product_version = t.at("product version").get<std::string>();
    j.file_version = t.at("file version").get<std::string>();
    // Each bad block must be an array of exactly three unsigned integers.
    for (const nlohmann::json& b : in.at("bad blocks")) {
        if (!b.is_array() || b.size() != 3) throw std::runtime_error("a bad block is no triple");
        j.bad_blocks.push_back(
            {b[0].get<std::uint64_t>(), b[1].get<std::uint64_t>(), b[2].get<std::uint64_t>()});
    }
    const Bytes pec = base64_decode(in.at("pec").get<std::string>());
    // Counts are two bytes each, so an odd length cannot be split.
    if (pec.size() % 2) throw std::runtime_error("a P/E table of an odd byte count");
    for (std::size_t i = 0; i < pec.size(); i += 2)
        j.pec.push_back(static_cast<std::uint16_t>(pec[i] | (pec[i + 1] << 8)));
    j.new_firmware_version = in.at("new firmware version").get<std::string>();
    j.steps = in.at("steps").get<std::vector<std::string>>();
    return j;
}

}  // namespace

// Expects die key → record of plane key → list of block numbers, and gives one mark per block in
// iteration order: {0: {1: [5, 9]}} gives (0,1,5) and (0,1,9). Any other key type, shape or
// out-of-range number throws through bad_table.
std::vector<BadBlockMark> table_blocks(const Record& table) {
    std::vector<BadBlockMark> out;
    for (const auto& [dkey, dvalue] : table) {
        const std::uint64_t die = key_number(dkey, "die");
        if (!dvalue.is_record()) bad_table("die", "is not a table");
        for (const auto& [pkey, pvalue] : dvalue.as_record()) {
            const std::uint64_t plane = key_number(pkey, "plane");
            if (!pvalue.is_list()) bad_table("plane", "holds no block list");
            for (const Value& b : pvalue.as_list()) {
                if (!b.is_int()) bad_table("block", "is not a number");
                out.push_back({die, plane, table_number(b.as_int(), "block")});
            }
        }
    }
    return out;
}

bool UpgradeJournal::done(std::string_view step) const {
    return std::find(steps.begin(), steps.end(), step) != steps.end();
}

// Completing a step that is already listed does nothing, so each name appears once, in the order
// it was first completed.
void UpgradeJournal::complete(std::string_view step) {
    if (!done(step)) steps.emplace_back(step);
}

std::filesystem::path journal_folder(const std::filesystem::path& work_dir) {
    return work_dir / "upgrade-journal";
}

// The file's path depends only on the work folder and the serial, so every run for the same drive
// finds the same journal.
JournalFile::JournalFile(const std::filesystem::path& work_dir, const std::string& serial)
    : path_(journal_folder(work_dir) / file_name_of(serial)), serial_(serial) {}

std::optional<UpgradeJournal> JournalFile::read() const {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as present. Only a
    // path with nothing at it means that there is no journal.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) return std::nullopt;
    const std::string where = "the upgrade journal " + path_.string();
    try {
        // The size is bounded by JOURNAL_MAX_BYTES before anything is deciphered.
        std::string text = read_regular_file(path_, JOURNAL_MAX_BYTES, "upgrade journal");
        const Bytes clear =
            decrypt_data(CBuf(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                         key_settings().get(KeySettings::fwb_key));
        const std::string json(clear.begin(), clear.end());
        UpgradeJournal j = from_json(nlohmann::json::parse(json));
        // A journal found under this name but made for another serial is refused like a damaged
        // one.
        if (j.serial != serial_) throw std::runtime_error("it is the journal of another drive");
        return j;
    } catch (const std::exception& e) {
        // Every failure, the serial check included, leaves as one report_tool_error that names the
        // file and says how to recover.
        throw report_tool_error(where + " cannot be read (" + e.what() +
                                "); if no upgrade of this drive is unfinished, remove it and "
                                "run upgrade again");
    }
}

// Creates the journal folder if it is missing, then writes the whole journal anew each time rather
// than appending.
void JournalFile::write(const UpgradeJournal& journal) const {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec)
        throw file_write_error("cannot create the folder " + path_.parent_path().string() + ": " +
                               ec.message());
    // ASCII only, so the padded text enciphers whole.
    std::string text = to_json(journal).dump(-1, ' ', true);
    pad_in_place(text);
    // This is the same key that read() deciphers with; replace_file then swaps the new contents in
    // for any earlier file.
    const Bytes sealed = encrypt_data(text, key_settings().get(KeySettings::fwb_key));
    replace_file(path_, sealed);
}

void JournalFile::remove() const {
    std::error_code ec;
    // std::filesystem::remove reports no error for a path that does not exist, so removing a
    // journal that is already gone succeeds.
    std::filesystem::remove(path_, ec);
    if (ec)
        throw report_tool_error("the upgrade is complete, but its journal " + path_.string() +
                                " cannot be removed (" + ec.message() +
                                "): remove it before the next upgrade of this drive");
}

}  // namespace ssd
