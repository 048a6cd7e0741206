// The upgrade journal on the disk: what a rerun reads back, how a journal that cannot be used is
// refused, and that no serial number names a file outside the journal folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cli/upgrade/journal.hpp"
#include "core/settings.hpp"
#include "disk/calls/errors.hpp"
#include "tests/cli/bundles/bundle_fixture.hpp"
#include "tests/disk/projects/vendor_responder.hpp"

namespace ssd::test {
namespace {

// Builds a journal whose bad blocks are not grouped by die or plane and whose PEC list holds
// 0xFFFF, so the read-back shows both kept exactly as written.
UpgradeJournal sample() {
    UpgradeJournal j;
    j.serial = "N1LAB0000000000001";
    j.bus = "ASM236X";
    j.extended = true;
    j.keep_bbt = false;
    j.original_firmware_version = "N1FW0100";
    j.original_product_version = "P1.0.2";
    j.bundle = "fwb/one.fwb";
    j.record = "N1C1T001";
    j.image_sha256 = std::string(64, 'a');
    j.product_version = "P2.0.0";
    j.file_version = "F1";
    j.bad_blocks = {{5, 1, 60}, {0, 1, 17}, {0, 0, 9}, {0, 1, 3}};
    j.pec = {0, 1, 0xFFFF, 300};
    j.new_firmware_version = "N1FW0200";
    j.complete(journal_step::pec_saved);
    j.complete(journal_step::formatted);
    // Completing formatted a second time adds no step: the steps read back are pec_saved then
    // formatted, once each.
    j.complete(journal_step::formatted);
    return j;
}

// Reads the file in binary mode so the enciphered bytes are compared unchanged.
std::string file_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(UpgradeJournal, ReadsBackWhatWasWrittenEnciphered) {
    LabKeys keys;
    TempFolder folder;
    const JournalFile file(folder.path(), "N1LAB0000000000001");
    // Before any write there is no file, and read gives an empty result rather than an error.
    EXPECT_FALSE(file.read());
    const UpgradeJournal j = sample();
    file.write(j);
    // Neither the serial nor a table is readable in the file.
    const std::string raw = file_text(file.path());
    // The file is whole 16-byte blocks, and neither the serial nor the word steps appears in it as
    // plain text.
    EXPECT_EQ(raw.size() % 16, 0u);
    EXPECT_EQ(raw.find("N1LAB"), std::string::npos);
    EXPECT_EQ(raw.find("steps"), std::string::npos);

    const auto back = file.read();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->serial, j.serial);
    EXPECT_EQ(back->bus, j.bus);
    EXPECT_TRUE(back->extended);
    EXPECT_FALSE(back->keep_bbt);
    EXPECT_EQ(back->original_product_version, "P1.0.2");
    EXPECT_EQ(back->image_sha256, j.image_sha256);
    EXPECT_EQ(back->bad_blocks, j.bad_blocks);
    EXPECT_EQ(back->pec, j.pec);
    EXPECT_EQ(back->new_firmware_version, "N1FW0200");
    EXPECT_EQ(back->steps,
              (std::vector<std::string>{journal_step::pec_saved, journal_step::formatted}));
    EXPECT_TRUE(back->done(journal_step::formatted));
    EXPECT_FALSE(back->done(journal_step::downloaded));

    // After remove, read returns to the empty result of a drive with no journal.
    file.remove();
    EXPECT_FALSE(std::filesystem::exists(file.path()));
    EXPECT_FALSE(file.read());
}

TEST(UpgradeJournal, AJournalThatCannotBeUsedIsRefusedByName) {
    LabKeys keys;
    TempFolder folder;
    const JournalFile file(folder.path(), "N1LAB0000000000001");
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // Three ways a file can exist yet be unusable: a length that is not whole 16-byte blocks, a
    // journal recording another serial, and a folder at the file's path.
    const Case cases[] = {
        {"not a multiple of 16 bytes",
         [&] {
             std::filesystem::create_directories(file.path().parent_path());
             std::ofstream(file.path(), std::ios::binary) << "short";
         }},
        {"another drive's journal",
         [&] {
             UpgradeJournal j = sample();
             j.serial = "OTHER";
             // Written under this drive's name, as a copied file would be.
             file.write(j);
         }},
        {"a folder in its place",
         [&] { std::filesystem::create_directories(file.path() / "inside"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case leaves a file or folder behind, so the path is cleared before the next case
        // builds its own.
        std::filesystem::remove_all(file.path());
        c.make();
        try {
            file.read();
            ADD_FAILURE() << "read";
        } catch (const report_tool_error& e) {
            const std::string m = e.what();
            EXPECT_NE(m.find(file.path().string() + " cannot be read ("), std::string::npos) << m;
            EXPECT_NE(m.find("remove it and run upgrade again"), std::string::npos) << m;
        }
    }
}

// No LabKeys here: only paths are computed, and no journal is read or written.
TEST(UpgradeJournal, EverySerialNamesAFileInTheJournalFolder) {
    TempFolder folder;
    const std::pair<const char*, const char*> cases[] = {
        {"N1LAB-0001_x", "N1LAB-0001_x.journal"},
        {"../../etc/passwd", "%2E%2E%2F%2E%2E%2Fetc%2Fpasswd.journal"},
        {"A B\\C:\x01", "A%20B%5CC%3A%01.journal"},
        {"", "%.journal"},
    };
    // Letters, digits, hyphen and underscore stay; dots, slashes, spaces, backslash, colon and
    // control bytes become percent-escaped hex, so "../../etc/passwd" stays one name directly
    // inside the journal folder.
    for (const auto& [serial, name] : cases) {
        const JournalFile file(folder.path(), serial);
        EXPECT_EQ(file.path(), journal_folder(folder.path()) / name) << serial;
    }
}

TEST(UpgradeJournal, TablesKeepTheDrivesOrder) {
    // Die 5 first, then die 0 with plane 1 before plane 0, plane 1 holding 17 then 3.
    const Record table{{Integer(5), Record{{Integer(1), List{60}}}},
                       {Integer(0), Record{{Integer(1), List{17, 3}}, {Integer(0), List{9}}}}};
    // table_blocks flattens in the table's own order, not sorted: die 5 before die 0, and block 17
    // before 3.
    EXPECT_EQ(table_blocks(table),
              (std::vector<BadBlockMark>{{5, 1, 60}, {0, 1, 17}, {0, 1, 3}, {0, 0, 9}}));
    Record bad;
    // A negative die number is refused rather than turned into a mark.
    bad.set(Integer(-1), Record{});
    EXPECT_THROW(table_blocks(bad), report_tool_error);
}

}  // namespace
}  // namespace ssd::test
