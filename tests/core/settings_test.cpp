#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "lab/tree_paths.hpp"
#include "tests/support/process.hpp"

namespace ssd {
namespace {

const std::string k32 = std::string(64, 'a');

TEST(KeySettings, ParsesNamesValuesAndComments) {
    const auto s = KeySettings::parse(
        "# lab keys\n"
        "fwb_key = " +
            k32 +
            "  # trailing comment\n"
            "\n"
            "  nvme_xts_tweak=00112233445566778899AABBCCDDEEFF\r\n",
        "test.keys");
    EXPECT_EQ(s.get("fwb_key").size(), 32u);
    EXPECT_EQ(s.get("fwb_key").bytes()[0], 0xAA);
    const Secret tweak = s.get("nvme_xts_tweak");
    EXPECT_EQ(tweak.bytes()[15], 0xFF);
}

TEST(KeySettings, ErrorsNameSettingAndFileButNeverTheValue) {
    const std::string secret_hex = "0123456789abcdef0123456789abcdef";  // 16 bytes: too short
    struct Case {
        std::string text;
        std::string setting;
        std::string must_contain;
    };
    const Case cases[] = {
        {"vda_key = " + secret_hex + "\n", "vda_key", "must be 32 bytes"},
        {"fwb_key = " + k32 + "\n", "vda_key", "missing"},
        {"vda_key = " + secret_hex + "zz\n", "vda_key", "hexadecimal"},
        {"vda_key " + secret_hex + "\n", "vda_key", "line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            KeySettings::parse(c.text, "/etc/ssdfield/keys").get(c.setting);
            FAIL() << "accepted";
        } catch (const settings_error& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find("/etc/ssdfield/keys"), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.must_contain), std::string::npos) << msg;
            EXPECT_EQ(msg.find(secret_hex.substr(0, 8)), std::string::npos) << msg;
        }
    }
}

// Whatever a line holds, an error names the line and the problem, never what the line holds:
// not the key, nor any part of it, in any letter case.
TEST(KeySettings, NoParserErrorQuotesTheKeyFile) {
    const std::string key = "5f3a9c0e7b21d4486e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f";
    const std::string lines[] = {
        key + " = fwb_key",         // name and value swapped
        key + " = " + key,          // a value where the name belongs
        key,                        // a value alone
        "fwb_key " + key,           // no '='
        "= " + key,                 // no name
        "fwb_key = " + key + "zz",  // not hexadecimal
        "fwb_key = " + key + "0",   // an odd number of digits
        "fwb_kye = " + key,         // a misspelt name
        "\x1b[2J" + key + " = vda_key",
    };
    for (const std::string& bad : lines) {
        SCOPED_TRACE(bad.substr(0, 12));
        const std::string text = "# keys\nvda_key = " + key + "\n" + bad + "\n";
        try {
            KeySettings::parse(text, "swapped.keys");
            FAIL() << "accepted";
        } catch (const settings_error& e) {
            std::string msg = e.what();
            EXPECT_NE(msg.find("swapped.keys line 3"), std::string::npos) << msg;
            for (char& c : msg)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (std::size_t i = 0; i + 6 <= key.size(); ++i)
                ASSERT_EQ(msg.find(key.substr(i, 6)), std::string::npos) << msg;
            EXPECT_EQ(msg.find('\x1b'), std::string::npos);
        }
    }
}

// The file is read only when it is a regular file of at most 1 MiB: a FIFO, a device or a
// folder in its place gives an error at once instead of a hang or an exhausted memory.
TEST(KeySettings, OnlyABoundedRegularFileIsRead) {
    namespace fs = std::filesystem;
    const fs::path dir = test::make_temp_dir("ssd-keyfile");
    std::ofstream(dir / "large") << std::string((1 << 20) + 1, '#');
    struct Case {
        fs::path path;
        const char* problem;
    };
    std::vector<Case> cases = {
        {test::endless_device(), "is not a regular file"},
        {dir, "is not a regular file"},
        {dir / "large", "larger than the 1 MiB"},
        {dir / "absent", "No such file"},
    };
    if (test::make_fifo(dir / "fifo")) cases.push_back({dir / "fifo", "is not a regular file"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            KeySettings::load_file(c.path);
            ADD_FAILURE() << "read";
        } catch (const settings_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.path.string()), std::string::npos) << e.what();
        }
    }
    fs::remove_all(dir);
}

// The user's folder is $XDG_CONFIG_HOME on Linux and %APPDATA% on Windows: both point at the
// test's folder, and each system reads its own.
class KeySearchOrder : public ::testing::Test {
  protected:
    std::filesystem::path dir = test::make_temp_dir("ssd-keys");
    std::filesystem::path old_cwd = std::filesystem::current_path();
    std::optional<std::string> old_appdata;
    void SetUp() override {
        if (const char* a = std::getenv("APPDATA")) old_appdata = a;
        std::filesystem::create_directories(dir / "cfg" / "ssdfield");
        std::filesystem::current_path(dir);
        test::unset_env("SSDFIELD_KEYS");
        test::set_env("XDG_CONFIG_HOME", (dir / "cfg").string());
        test::set_env("APPDATA", (dir / "cfg").string());
    }
    void TearDown() override {
        std::filesystem::current_path(old_cwd);
        std::filesystem::remove_all(dir);
        test::unset_env("SSDFIELD_KEYS");
        test::unset_env("XDG_CONFIG_HOME");
        if (old_appdata)
            test::set_env("APPDATA", *old_appdata);
        else
            test::unset_env("APPDATA");
    }
    static void write(const std::filesystem::path& p) { std::ofstream(p) << "fwb_key = " << k32; }
};

TEST_F(KeySearchOrder, EnvironmentThenWorkingDirectoryThenUserFolder) {
    write(dir / "cfg" / "ssdfield" / "keys");
    EXPECT_EQ(KeySettings::locate(), dir / "cfg" / "ssdfield" / "keys");
    write(dir / "ssdfield.keys");
    EXPECT_EQ(KeySettings::locate(), std::filesystem::absolute(dir / "ssdfield.keys"));
    test::set_env("SSDFIELD_KEYS", (dir / "elsewhere.keys").string());
    EXPECT_EQ(KeySettings::locate(), dir / "elsewhere.keys");
}

// A user folder named in letters beyond ASCII (and beyond Windows' ANSI code page) is found
// whole.
TEST_F(KeySearchOrder, AUserFolderBeyondAsciiIsFound) {
    const std::u8string name = u8"настройки-é";
    const std::filesystem::path cfg = dir / std::filesystem::path(name);
    std::filesystem::create_directories(cfg / "ssdfield");
    write(cfg / "ssdfield" / "keys");
    const std::u8string utf8 = cfg.u8string();
    const std::string value(utf8.begin(), utf8.end());
    test::set_env("XDG_CONFIG_HOME", value);
    test::set_env("APPDATA", value);
    EXPECT_EQ(KeySettings::locate(), cfg / "ssdfield" / "keys");
}

TEST(KeySettings, LabKeysFileHasEverySettingWithItsLength) {
    const auto s = KeySettings::load_file(std::string(ssd::tree::source_dir()) + "/lab/lab.keys");
    for (const char* name :
         {KeySettings::fwb_key, KeySettings::vda_key, KeySettings::nvme_xts_key,
          KeySettings::nvme_xts_tweak, KeySettings::sata_key, KeySettings::erase_password})
        EXPECT_NO_THROW(s.get(name)) << name;
}

}  // namespace
}  // namespace ssd
