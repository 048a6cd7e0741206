// The key settings file: lines of `name = hexadecimal value`, comments, blanks, any bytes.
// Promises: a failure is settings_error; a setting that reads back has its stated length; no
// message ever holds a value, checked as any run of eight or more hexadecimal digits of the
// file (no setting name or message word is one).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "fuzz/support/fuzz_support.hpp"

namespace {

using namespace ssd;

std::vector<std::string> hex_runs(const std::string& text) {
    std::vector<std::string> runs;
    std::string run;
    for (char c : text + ' ') {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            run.push_back(c);
            continue;
        }
        if (run.size() >= 8) runs.push_back(run);
        run.clear();
    }
    return runs;
}

void expect_no_value(const std::string& text, const std::string& message) {
    for (const std::string& run : hex_runs(text))
        if (message.find(run) != std::string::npos)
            fuzz::finding("a settings message quotes the file: " + message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto file = fuzz::scratch_file("keys");
    fuzz::write_file(file, CBuf(data, size));
    std::optional<KeySettings> settings;
    const bool read = fuzz::fails_only_with<settings_error>("load_file", [&] {
        try {
            settings = KeySettings::load_file(file);
        } catch (const settings_error& e) {
            expect_no_value(text, e.what());
            throw;
        }
    });
    if (!read) return 0;
    const std::pair<const char*, std::size_t> names[] = {
        {KeySettings::fwb_key, 32},      {KeySettings::vda_key, 32},
        {KeySettings::nvme_xts_key, 64}, {KeySettings::nvme_xts_tweak, 16},
        {KeySettings::sata_key, 32},     {KeySettings::erase_password, 32},
    };
    for (const auto& [name, length] : names) {
        try {
            const Secret s = settings->get(name);
            if (s.size() != length) fuzz::finding(std::string(name) + " has the wrong length");
        } catch (const settings_error& e) {
            expect_no_value(text, e.what());
        }
    }
    return 0;
}
