#pragma once
// UTF-8 (the tool's texts) to and from UTF-16 (the Win32 wide-character calls).
#include <string>

namespace ssd::windows {

std::wstring widen(const std::string& utf8);
std::string narrow(const wchar_t* utf16, std::size_t length);
inline std::string narrow(const std::wstring& utf16) {
    return narrow(utf16.data(), utf16.size());
}

}  // namespace ssd::windows
