#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

class KeySearchOrder : public ::testing::Test {
  protected:
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ssd-keys-" + std::to_string(::getpid()));
    std::filesystem::path old_cwd = std::filesystem::current_path();
    void SetUp() override {
        std::filesystem::create_directories(dir / "cfg" / "ssdfield");
        std::filesystem::current_path(dir);
        unsetenv("SSDFIELD_KEYS");
        setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
    }
    void TearDown() override {
        std::filesystem::current_path(old_cwd);
        std::filesystem::remove_all(dir);
        unsetenv("SSDFIELD_KEYS");
        unsetenv("XDG_CONFIG_HOME");
    }
    static void write(const std::filesystem::path& p) { std::ofstream(p) << "fwb_key = " << k32; }
};

TEST_F(KeySearchOrder, EnvironmentThenWorkingDirectoryThenUserFolder) {
    write(dir / "cfg" / "ssdfield" / "keys");
    EXPECT_EQ(KeySettings::locate(), dir / "cfg" / "ssdfield" / "keys");
    write(dir / "ssdfield.keys");
    EXPECT_EQ(KeySettings::locate(), std::filesystem::absolute(dir / "ssdfield.keys"));
    setenv("SSDFIELD_KEYS", (dir / "elsewhere.keys").c_str(), 1);
    EXPECT_EQ(KeySettings::locate(), dir / "elsewhere.keys");
}

TEST(KeySettings, LabKeysFileHasEverySettingWithItsLength) {
    const auto s = KeySettings::load_file(std::string(SSD_SOURCE_DIR) + "/lab/lab.keys");
    for (const char* name :
         {KeySettings::fwb_key, KeySettings::vda_key, KeySettings::nvme_xts_key,
          KeySettings::nvme_xts_tweak, KeySettings::sata_key, KeySettings::erase_password})
        EXPECT_NO_THROW(s.get(name)) << name;
}

}  // namespace
}  // namespace ssd
