#pragma once
// The upgrade journal: what an upgrade of one drive has to finish, kept on the host from
// before the first command that changes the drive until the upgrade is verified complete. A
// run that dies with the host, or a drive that loses power half-way, leaves it behind; the
// next `upgrade` of the same drive reads it and goes on from there instead of starting again.
//
// It lives in the folder "upgrade-journal" of the working folder, one file per drive named by
// its serial number, and holds the drive's tables as a report does: it is enciphered with the
// data-file cipher under the bundle key, which every upgrade already has. Each write replaces
// the whole file (a temporary file renamed into place), so a cut while it is written leaves
// the earlier journal or the new one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace ssd {

// One block of a bad-block table: die, plane and block number.
struct BadBlockMark {
    std::uint64_t die = 0, plane = 0, block = 0;
    friend bool operator==(const BadBlockMark&, const BadBlockMark&) = default;
};

// The blocks of a table (die number -> plane number -> list of block numbers) in the order the
// drive gives them; a die, plane or block that is not a non-negative integer is a tool error.
std::vector<BadBlockMark> table_blocks(const Record& table);

// The steps an upgrade records as it completes them, in the order it takes them.
namespace journal_step {
inline constexpr const char* tables = "tables read";
inline constexpr const char* pec_saved = "P/E table saved";
inline constexpr const char* formatted = "low-level format";
inline constexpr const char* version_before = "product version written before the download";
inline constexpr const char* downloaded = "firmware download";
inline constexpr const char* back = "drive back with its new firmware";
inline constexpr const char* restored = "bad block table restored";
inline constexpr const char* version_after = "product version written";
}  // namespace journal_step

struct UpgradeJournal {
    std::string serial;
    std::string bus;        // the bus text of the first session
    bool extended = false;  // the extended path (P/E save, low-level format, restore)
    bool keep_bbt = true;
    std::string original_firmware_version;
    std::string original_product_version;
    // The image being installed.
    std::string bundle;        // the bundle file the record came from
    std::string record;        // its "file name": the board configuration
    std::string image_sha256;  // of the decoded image
    std::string product_version;
    std::string file_version;
    // The drive's tables as read before anything was changed.
    std::vector<BadBlockMark> bad_blocks;  // the total table, in the drive's order
    std::vector<std::uint16_t> pec;
    // The firmware version the drive reported once it came back with the new image, if it did.
    std::string new_firmware_version;
    std::vector<std::string> steps;  // completed, in order

    bool done(std::string_view step) const;
    void complete(std::string_view step);
};

// The journal file of one drive.
class JournalFile {
  public:
    JournalFile(const std::filesystem::path& work_dir, const std::string& serial);

    // "upgrade-journal/<serial>.journal": characters other than letters, digits, '-' and '_'
    // are written as %XX, so no serial can name another folder.
    const std::filesystem::path& path() const { return path_; }
    // The journal, or nullopt when the drive has none. report_tool_error naming the file when
    // one is there but cannot be read (another key, damaged, not a journal of this drive).
    std::optional<UpgradeJournal> read() const;
    // Writes the journal in place of the last one; file_write_error naming the reason (a folder
    // that cannot be created or written, a full disk).
    void write(const UpgradeJournal& journal) const;
    // Removes the file; a failure is report_tool_error (the upgrade is complete, but the next
    // run would resume it).
    void remove() const;

  private:
    std::filesystem::path path_;
    std::string serial_;
};

// The folder of the journals in `work_dir`.
std::filesystem::path journal_folder(const std::filesystem::path& work_dir);

}  // namespace ssd
