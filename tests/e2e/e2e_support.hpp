#pragma once
// Running the built ssdlab and ssdfile programs, each test in a working folder of its own,
// and reading back the reports they write.
#include <filesystem>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "tests/e2e/e2e_drive.hpp"
#include "tests/support/run_program.hpp"

namespace ssd::e2e {

// A fresh temporary working folder, removed with its contents at the end.
class WorkDir {
  public:
    WorkDir();
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // An empty folder in place of this one, under a new name: Windows (Wine too) may hold the
    // folder a program has just run in for a moment after it ends, so a folder removed and made
    // again under the same name can still be pending deletion, and a program started in it fails.
    void renew();

  private:
    std::filesystem::path path_;
};

// ssdlab with the lab's own keys (SSDFIELD_KEYS cleared), run in `dir`, `input` on its
// standard input.
test::ProgramResult ssdlab(const std::vector<std::string>& args, const std::filesystem::path& dir,
                           const std::string& input = "");
// ssdfile with the lab's key file.
test::ProgramResult ssdfile(const std::vector<std::string>& args, const std::filesystem::path& dir);

// Writes the drive's scenario file into `dir`; returns its path.
std::filesystem::path write_scenario(const std::filesystem::path& dir, const Drive& d);

// A way to the drive: the system, the drive's attach, and the device argument naming it.
struct Stack {
    const char* os;
    const char* attach;
    const char* device;
};

// Native NVMe and the ASM236X bridge, on each system.
inline constexpr Stack NVME_STACKS[] = {
    {"linux", "nvme", "/dev/nvme0"},
    {"windows", "nvme", "1"},
    {"linux", "asm236x", "/dev/sdb"},
    {"windows", "asm236x", "1"},
};

// Linux: libata's SAT, a USB-SATA bridge's, and the Cypress bridge over usbfs; Windows: the
// port driver's SAT, a USB-SATA bridge's, the direct ATA pass-through of an IDE disk, and the
// Cypress bridge under its USB driver.
inline constexpr Stack SATA_STACKS[] = {
    {"linux", "sata", "/dev/sdb"},
    {"linux", "usb", "/dev/sdb"},
    {"linux", "cypress", CYPRESS_LINUX_NODE},
    {"windows", "sata", "1"},
    {"windows", "usb", "1"},
    {"windows", "ide", "1"},
    {"windows", "cypress", CYPRESS_WINDOWS_PATH},
};

// "nvme on linux".
std::string describe(const Stack& s);

// An analysis of the drive, in `dir`, on the stack: what the program did and the reports it
// wrote; the document, read back, when there is one report.
struct Analysed {
    test::ProgramResult result;
    std::vector<std::filesystem::path> reports;
    Record document;
};
Analysed analyse(const WorkDir& dir, const Drive& d, const Stack& s);

// Every report under dir/analysis, sorted.
std::vector<std::filesystem::path> reports(const std::filesystem::path& dir);

// A report deciphered with the lab's key, each section's "info" read into what it stands for.
Record read_back(const std::filesystem::path& report);

// Compares two documents entry by entry, showing the differing sections as record texts.
void expect_document(const Record& actual, const Record& expected);

}  // namespace ssd::e2e
