// The programs' version information, read back as Windows shows it in their properties: file
// version 1.0.0.0 and product version 1.0.0, the numbers of the identity record.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/software_info.hpp"
#include "tests/support/run_program.hpp"

namespace ssd {
namespace {

// Copies each byte into a wide character, which keeps ASCII text such as version numbers and file
// names unchanged.
std::wstring wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

std::wstring text_value(const std::vector<char>& block, const wchar_t* name) {
    // Looks in the 040904B0 string table; a value missing there reads back as empty text and fails
    // the comparison below.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), key.c_str(), &value, &length) || length == 0) return {};
    // For a string value, the length VerQueryValueW reports counts the terminating NUL, which is
    // dropped here.
    return std::wstring(static_cast<const wchar_t*>(value), length - 1);
}

TEST(VersionResource, EveryProgramCarriesTheIdentityRecordsVersions) {
    const std::string file_version = SOFTWARE_INFO().at(std::string("file version")).as_text();
    const std::string product_version =
        SOFTWARE_INFO().at(std::string("product version")).as_text();
    for (const char* program : {"ssdfield", "ssdlab", "ssdfile"}) {
        SCOPED_TRACE(program);
        const std::wstring path = wide(test::built_program(program));
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
        ASSERT_GT(size, 0u) << "no version information";
        std::vector<char> block(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        // The root query returns the fixed block; each version there is two DWORDs, MS holding the
        // first two parts and LS the last two, 16 bits each.
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
        ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
        EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);  // 1.0
        EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);  // .0.0
        EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
        EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);

        EXPECT_EQ(text_value(block, L"FileVersion"), wide(file_version));
        EXPECT_EQ(text_value(block, L"ProductVersion"), wide(product_version));
        // The original file name must be the program's name with .exe added, for each of the three
        // programs.
        EXPECT_EQ(text_value(block, L"OriginalFilename"), wide(std::string(program) + ".exe"));
    }
}

}  // namespace
}  // namespace ssd
