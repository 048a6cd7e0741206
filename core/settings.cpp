/*
 * Parses, loads and serves the key settings. load_file reads a bounded regular file and hands its
 * text to parse, which turns each `name = hex` line into a Secret in a map keyed by name. get
 * later checks each value's length. key_settings finds and loads the file once under a mutex and
 * keeps it in a process-wide slot that set_key_settings can replace. The line, digit, value and
 * file buffers that held key text are wiped before they are dropped or an error is thrown.
 */
#include "core/settings.hpp"

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "core/os.hpp"
#include "core/regular_file.hpp"
#include "core/secure_wipe.hpp"
#include "core/text.hpp"

namespace ssd {

namespace {

// Gives the expected byte length of each setting. A result of 0 marks a name that is not a
// setting: parse rejects such a name, and get skips the length check for it.
std::size_t expected_length(const std::string& name) {
    if (name == KeySettings::nvme_xts_key) return 64;
    if (name == KeySettings::nvme_xts_tweak) return 16;
    if (name == KeySettings::fwb_key || name == KeySettings::vda_key ||
        name == KeySettings::sata_key || name == KeySettings::erase_password)
        return 32;
    return 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Guards `installed`, the process-wide settings that key_settings fills on first use and
// set_key_settings replaces.
std::mutex settings_mutex;
std::optional<KeySettings> installed;

}  // namespace

// A copy made through the defaulted copy operations holds its own vector, and each copy wipes its
// own vector when destroyed.
Secret::~Secret() {
    if (!bytes_.empty()) secure_wipe(bytes_.data(), bytes_.size());
}

KeySettings KeySettings::parse(const std::string& text, const std::string& source) {
    KeySettings s;
    s.source_ = source;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // A line of the file is never quoted in a message: a line with its name and value swapped
    // would show the key. Only a name that is one of the settings is named.
    const auto fail = [&](const std::string& problem) {
        // Wipes the current line before throwing, so the message carries only the file and line
        // number.
        secure_wipe(line.data(), line.size());
        throw settings_error("key settings file " + source + " line " + std::to_string(number) +
                             ": " + problem);
    };
    while (std::getline(in, line)) {
        ++number;
        // Text after '#' is cut before stripping, so `fwb_key = 00 # note` leaves `fwb_key = 00`.
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        const std::string stripped = strip_chars(line, " \t\r\n");
        secure_wipe(line.data(), line.size());
        line = stripped;
        if (line.empty()) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) fail("expected `name = hexadecimal value`, found no '='");
        const std::string name = strip_chars(line.substr(0, eq), " \t");
        if (name.empty()) fail("the setting has no name before '='");
        if (expected_length(name) == 0)
            fail(
                "the name before '=' is not a setting (the settings are fwb_key, vda_key, "
                "nvme_xts_key, nvme_xts_tweak, sata_key and erase_password)");
        std::string hex = strip_chars(line.substr(eq + 1), " \t");
        std::string digits;
        for (char c : hex)
            if (c != ' ' && c != '\t' && c != ':') digits.push_back(c);
        if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
            digits.erase(0, 2);
        Bytes value;
        // An odd digit count fails at once. An empty value passes here as zero bytes and is
        // refused only later by get's length check.
        bool ok = digits.size() % 2 == 0;
        for (std::size_t i = 0; ok && i < digits.size(); i += 2) {
            const int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
            if (hi < 0 || lo < 0)
                ok = false;
            else
                value.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        }
        const bool odd = digits.size() % 2 != 0;
        secure_wipe(digits.data(), digits.size());
        secure_wipe(hex.data(), hex.size());
        if (!ok) {
            secure_wipe(value.data(), value.size());
            fail("the value of setting '" + name + "' is not a hexadecimal byte string" +
                 (odd ? " (an odd number of digits)" : " (a character that is not a digit)"));
        }
        secure_wipe(line.data(), line.size());
        // A name seen twice keeps the later value. Lengths are not checked here, so a value of the
        // wrong length loads and is refused only when get is called.
        s.values_[name] = Secret(std::move(value));
    }
    return s;
}

KeySettings KeySettings::load_file(const std::filesystem::path& path) {
    std::string text;
    try {
        // A file_error from the read is rethrown as a settings_error with the same message, so
        // callers handle one error type.
        text = read_regular_file(path, MAX_FILE_BYTES, "key settings file");
    } catch (const file_error& e) {
        throw settings_error(e.what());
    }
    // The raw file text is wiped whether parse returns or throws.
    try {
        auto s = parse(text, path.string());
        secure_wipe(text.data(), text.size());
        return s;
    } catch (...) {
        secure_wipe(text.data(), text.size());
        throw;
    }
}

std::optional<std::filesystem::path> KeySettings::locate() {
    namespace fs = std::filesystem;
    if (auto env = os::environment_path("SSDFIELD_KEYS")) return env;
    std::error_code ec;
    // A working-folder file is made absolute, so source() and the messages show a full path. Only
    // this candidate and the user and system candidates are checked for existence here.
    if (fs::exists("ssdfield.keys", ec)) return fs::absolute("ssdfield.keys", ec);
    for (const auto& candidate : {os::user_settings_file(), os::system_settings_file()})
        if (candidate && fs::exists(*candidate, ec)) return candidate;
    return std::nullopt;
}

Secret KeySettings::get(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end())
        throw settings_error("key setting '" + name + "' is missing from " + source_);
    // For example, a 31-byte fwb_key throws "must be 32 bytes, not 31".
    const std::size_t want = expected_length(name);
    if (want != 0 && it->second.size() != want)
        throw settings_error("key setting '" + name + "' in " + source_ + " must be " +
                             std::to_string(want) + " bytes, not " +
                             std::to_string(it->second.size()));
    return it->second;
}

const KeySettings& key_settings() {
    std::lock_guard lock(settings_mutex);
    // Loads only once. A failed locate or load throws and leaves `installed` empty, so the next
    // call searches again.
    if (!installed) {
        auto path = KeySettings::locate();
        if (!path)
            throw settings_error(
                "no key settings file: set SSDFIELD_KEYS, or place ssdfield.keys in the working "
                "directory, ~/.config/ssdfield/keys or /etc/ssdfield/keys");
        installed = KeySettings::load_file(*path);
    }
    // The reference points at the installed object. A later set_key_settings replaces that object,
    // so callers must not keep the reference across that call.
    return *installed;
}

void set_key_settings(std::optional<KeySettings> s) {
    std::lock_guard lock(settings_mutex);
    // Passing nullopt empties the slot, so the next key_settings call searches for and loads the
    // file again.
    installed = std::move(s);
}

}  // namespace ssd
