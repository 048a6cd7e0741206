/*
 * Runs one service action on one drive from the command line. run_service parses options and words
 * into a Request, matches the words against the ACTIONS table and checks the arguments, all before
 * any device is touched; usage errors end with SERVICE_USAGE. Service then classifies the drive,
 * or takes --mode, opens the matching personality and refuses an action it does not offer. burn,
 * delete, format and write-identify ask through confirmed before sending anything. Output is plain
 * text or, with --json, one JSON line.
 */
#include "cli/service/service.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/ssdfile/readable_value.hpp"
#include "cli/ssdfile/value_json.hpp"
#include "core/os/interrupt_guard.hpp"
#include "core/regular_file.hpp"
#include "disk/disk_driver.hpp"
#include "disk/platform/system_conventions.hpp"
#include "disk/projects/disk_user.hpp"
#include "disk/projects/mx_msic.hpp"

namespace ssd {

namespace {

// Thrown for command-line mistakes; run_service turns it into SERVICE_USAGE both during parsing
// and when it comes from inside Service.
class usage_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The request as the command line gave it.
struct Request {
    bool help = false;
    bool yes = false;
    bool json = false;
    bool keep_bad_blocks = false;
    // The parts chosen for diag run; when none is set, all three run.
    bool dram = false, nor = false, nand = false;
    // Empty unless --mode was given, and then always one of MODES, as parse checks.
    std::optional<std::string> mode;
    std::vector<std::string> words;  // <device> <action> [arguments]
};

// The values --mode accepts; open_personality has a branch for each.
const char* const MODES[] = {"boot", "loader", "diag", "mst"};

// Options may stand anywhere among the words. After "--" every argument is a word, so a device
// name starting with '-' can be given. A lone "-" and an empty argument are words too, and a null
// argv entry is read as an empty word.
Request parse(int argc, const char* const* argv) {
    Request r;
    bool only_words = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i] ? argv[i] : "";
        if (only_words || a.empty() || a[0] != '-' || a == "-") {
            r.words.push_back(a);
            continue;
        }
        if (a == "--") {
            only_words = true;
        } else if (a == "-h" || a == "--help") {
            r.help = true;
        } else if (a == "--yes" || a == "-y") {
            r.yes = true;
        } else if (a == "--json") {
            r.json = true;
        } else if (a == "--keep-bad-blocks") {
            r.keep_bad_blocks = true;
        } else if (a == "--dram") {
            r.dram = true;
        } else if (a == "--nor") {
            r.nor = true;
        } else if (a == "--nand") {
            r.nand = true;
        } else if (a == "--mode") {
            // The next argument is taken whatever it looks like, so "--mode --yes" fails the MODES
            // check instead of setting --yes.
            if (i + 1 >= argc || !argv[i + 1]) throw usage_error("--mode needs a mode");
            r.mode = argv[++i];
            if (std::find(std::begin(MODES), std::end(MODES), *r.mode) == std::end(MODES))
                throw usage_error("--mode takes boot, loader, diag or mst, not \"" + *r.mode +
                                  "\"");
        } else {
            throw usage_error("unknown option " + a);
        }
    }
    return r;
}

// One action of the command line: its words, the personality operation it needs, whether it
// changes the drive.
struct Action {
    const char* words;      // "burn", "diag run"
    const char* operation;  // the personality's operation
    std::size_t arguments;  // after the words
    // Printed after "usage: <device> " when the argument count does not match.
    const char* usage;
    // Set for burn, delete, format and write-identify, the actions whose handlers ask for
    // confirmation.
    bool destructive;
};

// An empty operation marks an action that needs no single personality operation: mode only
// classifies, and pins chooses between two pin checks itself. Entries are tried in this order.
const Action ACTIONS[] = {
    {"mode", "", 0, "mode", false},
    {"identify", "read_identify", 0, "identify", false},
    {"pins", "", 0, "pins", false},
    {"diag run", "run_diag", 0, "diag run [--dram] [--nor] [--nand]", false},
    {"diag check", "check_diag", 0, "diag check", false},
    {"mst set", "set_mst", 1, "mst set FILE.json", false},
    {"mst check", "check_mst", 0, "mst check", false},
    {"panic-log", "read_panic_log", 0, "panic-log", false},
    {"burn", "burn_firmware", 2, "burn firmware|opal|loader|userb FILE", true},
    {"delete", "delete_file", 1, "delete firmwares|all", true},
    {"format", "low_level_format", 0, "format [--keep-bad-blocks]", true},
    {"reboot", "reboot", 0, "reboot", false},
    {"write-identify", "write_identify", 2, "write-identify serial|model|version TEXT", true},
};

// The action named by the words after the device, and its arguments.
std::pair<const Action*, std::vector<std::string>> find_action(
    const std::vector<std::string>& words) {
    // words[0] is the device and words[1] the first action word.
    if (words.size() < 2) throw usage_error("give a device and an action");
    for (const Action& a : ACTIONS) {
        const std::string w = a.words;
        const auto space = w.find(' ');
        // used counts the action's words, so its arguments start at index 1 + used: "dev burn
        // firmware f.bin" gives used 1 and args {"firmware", "f.bin"}.
        std::size_t used = 1;
        if (space == std::string::npos) {
            if (words[1] != w) continue;
        } else {
            if (words[1] != w.substr(0, space)) continue;
            if (words.size() < 3 || words[2] != w.substr(space + 1)) continue;
            used = 2;
        }
        std::vector<std::string> args(words.begin() + 1 + used, words.end());
        // The count must match exactly: "dev format extra" is a usage error, not an ignored word.
        if (args.size() != a.arguments)
            throw usage_error(std::string("usage: <device> ") + a.usage);
        return {&a, args};
    }
    // Reached for "diag" or "mst" without a known second word, e.g. "dev diag" or "dev mst stop",
    // which get the list of sub-actions instead of "unknown action".
    if (words[1] == "diag" || words[1] == "mst")
        throw usage_error("usage: <device> " + words[1] +
                          (words[1] == "diag" ? " run|check" : " set FILE.json|check"));
    throw usage_error("unknown action \"" + words[1] + "\"");
}

// The actions that a personality's operations allow, for the message of an action it lacks.
std::string offered_actions(const Personality& p) {
    // mode and identify are always listed. The loop skips the entries with an empty operation and
    // read_identify so that nothing appears twice, and pins is added when either pin check is
    // offered.
    std::vector<std::string> out{"mode", "identify"};
    for (const Action& a : ACTIONS)
        if (*a.operation && std::string(a.operation) != "read_identify" && p.offers(a.operation))
            out.push_back(a.words);
    if (p.offers("check_virgin_pin") || p.offers("check_vendor_pin")) out.push_back("pins");
    std::string text;
    for (const std::string& s : out)
        text += (text.empty() ? "" : ", ") + s;
    return text;
}

// Uses the same rules as offered_actions, so an action runs exactly when it would be listed.
bool action_offered(const Action& a, const Personality& p) {
    const std::string words = a.words;
    if (words == "mode" || words == "identify") return true;
    if (words == "pins") return p.offers("check_virgin_pin") || p.offers("check_vendor_pin");
    return p.offers(a.operation);
}

// Any other mode text, such as a classification that names none of the four service modes, opens
// DiskVirgin.
std::unique_ptr<Personality> open_personality(const std::string& mode, const std::string& name) {
    if (mode == "boot") return DiskBoot(name);
    if (mode == "loader") return DiskLoader(name);
    if (mode == "diag") return DiskDiag(name);
    if (mode == "mst") return DiskTest(name);
    return DiskVirgin(name);
}

// The mode by the classification; a SATA drive whose virgin probe the host keeps to itself
// is classified without it, and with `tell` the error stream says so.
std::string classify(const std::string& name, Console& console, bool tell) {
    auto virgin = DiskVirgin(name);
    try {
        return virgin->disk_type();
    } catch (const virgin_probe_unreachable&) {
        // Only an MxVirgin can classify without the probe; with any other personality the
        // exception goes on to the caller.
        auto* mx = dynamic_cast<MxVirgin*>(virgin.get());
        if (!mx) throw;
        if (tell)
            console.error_line(
                "Whether the drive is virgin cannot be told on this host (its ATA translation "
                "keeps SET FEATURES 03h to itself); the mode comes from the drive's identity.");
        return mx->classify_by_identity();
    }
}

std::string hex32(std::uint32_t v) {
    // Eight upper-case hex digits after "0x": 255 gives "0x000000FF".
    return fmt::format("0x{:08X}", v);
}

std::string identify_text(const Record& id) {
    std::string out;
    append_readable(out, id, 0);
    // One trailing newline is dropped so the printed text does not end with an empty line.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string json_of(const Record& r) {
    std::string out;
    append_value_json(out, Value(r));
    return out;
}

// Each 32-bit word is stored as an Integer under the field's name exactly as the structure spells
// it.
Record diag_record(const DIAG_INFO& d) {
    Record r;
    const std::pair<const char*, std::uint32_t> words[] = {{"magicNumber", d.magicNumber},
                                                           {"headerSize", d.headerSize},
                                                           {"headerVersion", d.headerVersion},
                                                           {"playloadSize", d.playloadSize},
                                                           {"progress", d.progress},
                                                           {"status", d.status},
                                                           {"error", d.error},
                                                           {"dramStatus", d.dramStatus},
                                                           {"dramError", d.dramError},
                                                           {"dramTime", d.dramTime},
                                                           {"dramCapacity", d.dramCapacity},
                                                           {"dramType", d.dramType},
                                                           {"norStatus", d.norStatus},
                                                           {"norError", d.norError},
                                                           {"norTime", d.norTime},
                                                           {"norID", d.norID},
                                                           {"norCapacity", d.norCapacity},
                                                           {"nandStatus", d.nandStatus},
                                                           {"nandError", d.nandError},
                                                           {"nandTime", d.nandTime}};
    for (const auto& [k, v] : words)
        r.set(std::string(k), Integer(std::uint64_t{v}));
    List id;
    for (const std::uint8_t b : d.nandID)
        id.emplace_back(unsigned{b});
    r.set(std::string("nandID"), std::move(id));
    r.set(std::string("nandDies"), Integer(std::uint64_t{d.nandDies}));
    r.set(std::string("nandCapacity"), Integer(std::uint64_t{d.nandCapacity}));
    List dies;
    // A die count past the record's table is the drive's error; the counts above still show.
    const std::size_t n =
        std::min<std::size_t>(d.nandDies, sizeof d.nandDetails / sizeof d.nandDetails[0]);
    // nandDies is stored as the drive gave it above, so a reader can compare it with the number of
    // dies actually listed here.
    for (std::size_t i = 0; i < n; ++i) {
        const DIAG_NAND_INFO& e = d.nandDetails[i];
        // emplace_back returns the new element, so the die record is filled in place inside the
        // list.
        Record& die = dies.emplace_back(Record()).as_record();
        die.set(std::string("die"), unsigned{e.die});
        die.set(std::string("chn"), unsigned{e.chn});
        die.set(std::string("dev"), unsigned{e.dev});
        die.set(std::string("err"), unsigned{e.err});
    }
    r.set(std::string("nandDetails"), std::move(dies));
    return r;
}

Record mst_record(const MST_INFO& m) {
    Record r;
    r.set(std::string("magicNum"), Integer(std::uint64_t{m.magicNum}));
    r.set(std::string("version"), Integer(std::uint64_t{m.version}));
    r.set(std::string("status"), Integer(std::uint64_t{m.status}));
    r.set(std::string("result"), Integer(std::uint64_t{m.result}));
    return r;
}

// The MST settings file: a JSON object of the settings' keys, booleans as true or false.
Record mst_settings(const std::string& path) {
    const std::string text =
        read_regular_file(path, SERVICE_MAX_SETTINGS_BYTES, "MST settings file");
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw report_tool_error("the MST settings file " + path + " is no JSON: " + e.what());
    }
    if (!j.is_object())
        throw report_tool_error("the MST settings file " + path + " must hold one JSON object");
    static const std::map<std::string, char> KINDS = {
        {"nand bist", 'b'},   {"nand cycles", 'n'}, {"slc number", 's'}, {"dram bist", 'b'},
        {"dram cycles", 'n'}, {"copy task", 'b'},   {"run", 'b'}};
    Record r;
    // nlohmann::json keeps object keys sorted, so keys are checked, and set in the record, in
    // sorted order rather than the file's order.
    for (const auto& [key, value] : j.items()) {
        const auto kind = KINDS.find(key);
        if (kind == KINDS.end())
            throw report_tool_error("the MST settings file " + path + " has an unknown key \"" +
                                    key + "\"");
        // Named again: clang 14 cannot capture a structured binding.
        const std::string& setting = key;
        // fail always throws, so a call to it ends the handling of the current key.
        const auto fail = [&](const char* what) {
            throw report_tool_error("the MST setting \"" + setting + "\" must be " + what);
        };
        switch (kind->second) {
            case 'b':
                if (!value.is_boolean()) fail("true or false");
                r.set(key, Integer(value.get<bool>() ? 1 : 0));
                break;
            case 's':
                if (value.is_string()) {
                    r.set(key, value.get<std::string>());
                    break;
                }
                // A "slc number" that is not a text goes on to the whole-number check.
                [[fallthrough]];
            default:
                if (!value.is_number_integer()) fail("a whole number");
                // Unsigned and signed values are read apart so numbers above INT64_MAX keep their
                // value: 18446744073709551615 stays unsigned.
                if (value.is_number_unsigned())
                    r.set(key, Integer(value.get<std::uint64_t>()));
                else
                    r.set(key, Integer(value.get<std::int64_t>()));
        }
    }
    return r;
}

const char* const BURN_TYPES[] = {"firmware", "opal", "loader", "userb"};

// The words of an action that name what it works on, checked before the drive is touched.
void check_arguments(const Action& a, const std::vector<std::string>& args) {
    const std::string words = a.words;
    // args[0] exists here because find_action already checked the count: burn and write-identify
    // take two arguments, delete one.
    if (words == "burn" &&
        std::find(std::begin(BURN_TYPES), std::end(BURN_TYPES), args[0]) == std::end(BURN_TYPES))
        throw usage_error("burn takes firmware, opal, loader or userb, not \"" + args[0] + "\"");
    if (words == "delete" && args[0] != "firmwares" && args[0] != "all")
        throw usage_error("delete takes firmwares or all, not \"" + args[0] + "\"");
    if (words == "write-identify" && args[0] != "serial" && args[0] != "model" &&
        args[0] != "version")
        throw usage_error("write-identify takes serial, model or version, not \"" + args[0] + "\"");
}

// Maps the command word to the identity field's name, which write_identify sends and the question
// shows; the throw repeats check_arguments' rule.
const char* identity_target_of(const std::string& word) {
    if (word == "serial") return "serial number";
    if (word == "model") return "model name";
    if (word == "version") return "product version";
    throw usage_error("write-identify takes serial, model or version, not \"" + word + "\"");
}

// The progress bar of a burn, by bytes sent.
class BurnBar {
  public:
    explicit BurnBar(Console& console) : console_(console) {}
    // The destructor ends an open line too, so the cursor is not left after the bar once the burn
    // returns.
    ~BurnBar() { close(); }
    // filled = sent * 40 / total: 3000 of 12000 bytes gives 10 '#' and 30 '-'. A total of 0 draws
    // a full bar.
    void draw(std::size_t sent, std::size_t total) {
        constexpr std::size_t width = 40;
        const std::size_t filled = total ? sent * width / total : width;
        // Holds the console's mutex while drawing, as close does, so other writers taking that
        // mutex cannot print into the open line.
        std::lock_guard lock(console_.mutex());
        console_.draw_open_line(fmt::format("Burning: [{}{}] {}/{} bytes", std::string(filled, '#'),
                                            std::string(width - filled, '-'), sent, total));
        // Records that a line was left open, so close only ends a line that was actually drawn.
        open_ = true;
    }
    void close() {
        if (!open_) return;
        std::lock_guard lock(console_.mutex());
        console_.end_open_line();
        open_ = false;
    }

  private:
    Console& console_;
    bool open_ = false;
};

// One run of one action. run must be called once: it sets p_ and mode_ before any handler except
// mode runs, and mode uses neither of them.
class Service {
  public:
    Service(const Request& r, const Action& a, std::vector<std::string> args,
            const std::string& name, const std::string& device, Console& console)
        : r_(r), a_(a), args_(std::move(args)), name_(name), device_(device), console_(console) {}

    int run() {
        const std::string words = a_.words;
        // mode is answered before any personality is opened, since it only classifies the drive.
        if (words == "mode") return mode();
        std::string mode;
        try {
            // Without --mode the drive is classified quietly; only the mode action reports the
            // fallback to the identity.
            mode = r_.mode ? *r_.mode : classify(name_, console_, false);
            p_ = open_personality(mode, name_);
        } catch (const report_driver_error& e) {
            throw report_tool_error(opening_failed(e));
        }
        // An action the mode lacks, such as burn on a drive in diag mode, ends with SERVICE_FAILED
        // and the list of what the mode offers.
        if (!action_offered(a_, *p_)) {
            console_.error_line(
                fmt::format("The drive's {} mode ({}) does not offer \"{}\"; it offers: {}.", mode,
                            p_->name(), words, offered_actions(*p_)));
            return SERVICE_FAILED;
        }
        // mode_ is set only for an offered action; confirmed reads it for the question.
        mode_ = mode;
        if (words == "identify") return identify();
        if (words == "pins") return pins();
        if (words == "diag run") return diag_run();
        if (words == "diag check") return show(diag_record(p_->check_diag()));
        if (words == "mst set") return mst_set();
        if (words == "mst check") return show(mst_record(p_->check_mst()));
        if (words == "panic-log") return panic_log();
        if (words == "burn") return burn();
        if (words == "delete") return remove();
        if (words == "format") return format();
        if (words == "reboot") {
            p_->reboot();
            console_.line("The drive was told to reboot.");
            return SERVICE_DONE;
        }
        // After the checks above, write-identify is the only action of the table left.
        return write_identify();
    }

  private:
    std::string opening_failed(const report_driver_error& e) const {
        return std::string(e.what()) + ": the device " + device_ +
               " cannot be opened, or is no drive this tool reaches";
    }

    int mode() {
        std::string m;
        try {
            m = classify(name_, console_, true);
        } catch (const report_driver_error& e) {
            throw report_tool_error(opening_failed(e));
        }
        if (r_.json) {
            Record r;
            r.set(std::string("device"), device_);
            r.set(std::string("mode"), m);
            console_.line(json_of(r));
        } else
            console_.line(m);
        return SERVICE_DONE;
    }

    int identify() {
        const Record id = p_->read_identify();
        if (r_.json) {
            Record r;
            r.set(std::string("mode"), mode_);
            r.set(std::string("identify"), id);
            console_.line(json_of(r));
        } else {
            console_.lines(identify_text(id));
        }
        return SERVICE_DONE;
    }

    int pins() {
        // When both checks are offered, only the virgin pin is read; action_offered has already
        // ensured that at least one exists.
        const bool virgin = p_->offers("check_virgin_pin");
        const std::uint32_t w = virgin ? p_->check_virgin_pin() : p_->check_vendor_pin();
        const char* key = virgin ? "virgin pin" : "vendor pin";
        if (r_.json) {
            Record r;
            r.set(std::string(key), Integer(std::uint64_t{w}));
            console_.line(json_of(r));
        } else
            console_.line(fmt::format("{}: {}", key, hex32(w)));
        return SERVICE_DONE;
    }

    int show(const Record& r) {
        if (r_.json)
            console_.line(json_of(r));
        else
            console_.lines(identify_text(r));
        return SERVICE_DONE;
    }

    int diag_run() {
        // No part named means all three: "diag run --nor" runs NOR only, and "diag run" runs DRAM,
        // NOR and NAND.
        const bool all = !r_.dram && !r_.nor && !r_.nand;
        Record s;
        s.set(std::string("dram bist"), Integer(all || r_.dram ? 1 : 0));
        s.set(std::string("nor bist"), Integer(all || r_.nor ? 1 : 0));
        s.set(std::string("nand bist"), Integer(all || r_.nand ? 1 : 0));
        p_->run_diag(s);
        console_.line(
            fmt::format("The self test was started (DRAM {}, NOR {}, NAND {}); "
                        "\"diag check\" shows its progress.",
                        all || r_.dram ? "on" : "off", all || r_.nor ? "on" : "off",
                        all || r_.nand ? "on" : "off"));
        return SERVICE_DONE;
    }

    int mst_set() {
        const Record s = mst_settings(args_[0]);
        p_->set_mst(s);
        const Value* run = s.find(std::string("run"));
        // The test counts as started when "run" is a nonzero integer; mst_settings stores it as 1
        // or 0, and a missing "run" means only the settings were written.
        const bool started = run && run->is_int() && run->as_int().to_i64().value_or(0) != 0;
        console_.line(started ? "The MST configuration was written and the test started."
                              : "The MST configuration was written.");
        return SERVICE_DONE;
    }

    int panic_log() {
        const auto log = p_->read_panic_log();
        // An empty result is reported as no panic; otherwise the log's lines are printed as they
        // came.
        if (!log) {
            console_.line("The drive holds no panic.");
            return SERVICE_DONE;
        }
        console_.lines(*log);
        return SERVICE_DONE;
    }

    // "what will happen", then the question; true when the answer is yes.
    bool confirmed(const std::string& what) {
        // The drive's model and serial are added to the question when identify works; any
        // exception there, including a missing field, leaves them out.
        std::string who;
        try {
            const Record id = p_->read_identify();
            who = fmt::format(" ({}, serial {})", id.at(std::string("model name")).as_text(),
                              id.at(std::string("serial number")).as_text());
        } catch (const std::exception&) {
            // the drive's name is for the reader; the question stands without it
        }
        console_.line(
            fmt::format("{} on {}{}, {} mode ({}).", what, device_, who, mode_, p_->name()));
        // --yes skips the prompt, but the line naming the action and the drive is still printed
        // above.
        if (r_.yes) return true;
        const auto answer = console_.prompt("Type \"yes\" to go on: ");
        if (answer && *answer == "yes") return true;
        // An empty answer means standard input is closed, and the prompt's line is still
        // unfinished.
        if (!answer) console_.line("");  // the question's line is still open
        console_.line(answer ? "Not confirmed: nothing was sent to the drive."
                             : "No answer (standard input is closed): nothing was sent to the "
                               "drive. Give --yes to run without the question.");
        return false;
    }

    int burn() {
        const std::string& type = args_[0];
        // The image is read and checked before the question, so a missing, oversized or empty file
        // fails without asking.
        const std::string image = read_regular_file(args_[1], SERVICE_MAX_IMAGE_BYTES, "image");
        if (image.empty()) throw report_tool_error("the image " + args_[1] + " is empty");
        if (!confirmed(
                fmt::format("Burn the {} image {} ({} bytes)", type, args_[1], image.size())))
            return SERVICE_FAILED;
        const CBuf bytes(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
        {
            // While the guard is in scope, an interrupt prints this warning and the burn carries
            // on.
            InterruptGuard guard([this] {
                console_.warn("A burn is under way: it cannot be interrupted and goes on.");
            });
            // Declared after the guard, so it is destroyed first and ends its line before the
            // guard goes.
            BurnBar bar(console_);
            try {
                p_->burn_firmware(bytes, type, [&](std::size_t sent, std::size_t total) {
                    bar.draw(sent, total);
                });
            } catch (...) {
                // The bar's line is ended before the exception leaves, so the error message does
                // not land on the bar.
                bar.close();
                throw;
            }
        }
        console_.line("The " + type + " image was burned.");
        return SERVICE_DONE;
    }

    int remove() {
        const std::string& what = args_[0];
        if (!confirmed(what == "all" ? "Delete every file of the drive's image"
                                     : "Delete the drive's firmware files"))
            return SERVICE_FAILED;
        // "all" is sent as "*", and "firmwares" is passed through as it is.
        p_->delete_file(what == "all" ? "*" : "firmwares");
        console_.line("The files were deleted.");
        return SERVICE_DONE;
    }

    int format() {
        if (!confirmed(r_.keep_bad_blocks
                           ? "Low-level format the drive, keeping its grown bad-block table"
                           : "Low-level format the drive, erasing all its data and its grown "
                             "bad-block table"))
            return SERVICE_FAILED;
        // keep_bad_blocks is passed as given: false also erases the grown bad-block table, as the
        // question said.
        p_->low_level_format(r_.keep_bad_blocks);
        console_.line("The drive was formatted.");
        return SERVICE_DONE;
    }

    int write_identify() {
        const char* target = identity_target_of(args_[0]);
        if (!confirmed(fmt::format("Write the {} \"{}\"", target, args_[1]))) return SERVICE_FAILED;
        p_->write_identify(target, args_[1]);
        console_.line(fmt::format("The {} was written.", target));
        return SERVICE_DONE;
    }

    // References: the Request and the ACTIONS entry outlive the Service, which run_service builds
    // as a temporary for a single run.
    const Request& r_;
    const Action& a_;
    std::vector<std::string> args_;
    std::string name_, device_, mode_;
    Console& console_;
    // Null until run opens it; every handler except mode dereferences it.
    std::unique_ptr<Personality> p_;
};

}  // namespace

// {0} is the program name, used twice, and {1} the platform's device help.
std::string service_help(const std::string& system, const std::string& program) {
    const SystemConventions& c = system_conventions(system);
    std::string text = fmt::format(
        "{0}: the service images of one drive (boot image, loader, diagnostic and media "
        "self-test images)\n"
        "Usage: {0} [options] <device> <action> [arguments]\n"
        "\n"
        "<device>: {1}\n"
        "\n"
        "Actions (the drive's mode decides which it offers):\n"
        "  mode                                  print the drive's mode: user, virgin, boot, "
        "loader, diag, mst or Unknown\n"
        "  identify                              the drive's identity\n"
        "  pins                                  the boot image's virgin pin word or the "
        "loader's vendor pin word\n"
        "  diag run [--dram] [--nor] [--nand]    start the diagnostic self test (all three "
        "when none is named)\n"
        "  diag check                            the self test's report\n"
        "  mst set FILE.json                     write the media self-test settings (keys "
        "\"nand bist\", \"nand cycles\",\n"
        "                                        \"slc number\", \"dram bist\", \"dram "
        "cycles\", \"copy task\", \"run\")\n"
        "  mst check                             the media self test's status\n"
        "  panic-log                             the loader's panic log\n"
        "  burn firmware|opal|loader|userb FILE  burn an image (asks first)\n"
        "  delete firmwares|all                  delete the firmware files or every file "
        "(asks first)\n"
        "  format [--keep-bad-blocks]            low-level format (asks first)\n"
        "  reboot                                restart the drive\n"
        "  write-identify serial|model|version TEXT\n"
        "                                        write an identity field (asks first)\n"
        "\n"
        "Options:\n"
        "  --mode boot|loader|diag|mst  open that mode's personality instead of classifying "
        "the drive\n"
        "  --yes, -y                    answer the question of a burn, delete, format or "
        "identity write with yes\n"
        "  --json                       machine-readable output of mode, identify, pins, "
        "diag check and mst check\n"
        "  -h, --help                   this text\n"
        "\n"
        "Exit status: 0 done; 1 the drive or the tool failed, or the question was not answered "
        "yes; 2 usage.",
        program, c.device_help);
    return text;
}

int run_service(int argc, const char* const* argv, const std::string& system, Console& console) {
    // "ssdservice" is the name used in messages when argv[0] is missing.
    const std::string program = argc > 0 && argv[0] ? argv[0] : "ssdservice";
    Request r;
    const Action* action = nullptr;
    std::vector<std::string> args;
    try {
        // Everything up to check_arguments works on the command line only, so usage errors are
        // reported before any device scan.
        r = parse(argc, argv);
        if (r.help) {
            console.lines(service_help(system, program));
            return SERVICE_DONE;
        }
        std::tie(action, args) = find_action(r.words);
        check_arguments(*action, args);
    } catch (const usage_error& e) {
        console.error_line(program + ": " + e.what());
        console.error_line("Run " + program + " -h for the actions and options.");
        return SERVICE_USAGE;
    }
    const SystemConventions& c = system_conventions(system);
    // find_action has ensured at least two words, so words[0] is the device.
    const std::string& device = r.words[0];
    // name is what personalities are opened with; device keeps the text as given for the messages.
    const std::string name = c.device_name(device);
    try {
        // The scan runs only once the command line has been accepted.
        scan_device();
        return Service(r, *action, args, name, device, console).run();
    } catch (const usage_error& e) {
        console.error_line(program + ": " + e.what());
        return SERVICE_USAGE;
    } catch (const std::exception& e) {
        console.error_line(e.what());
        return SERVICE_FAILED;
    }
}

}  // namespace ssd
