/*
 * Converts text between UTF-8 and UTF-16 with the Win32 code-page calls, each in two passes: a
 * size query with no output buffer, then a fill into a string of exactly that length. Because the
 * input length is passed explicitly, no terminator is counted and the result has no trailing NUL.
 * Empty input gives empty output, and a length above int, which is the calls' count type, throws
 * length_error.
 */
#include "disk/platform/windows/win32/wide_text.hpp"

#include <windows.h>

#include <limits>
#include <stdexcept>

namespace ssd::windows {

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("text too long for the platform");
    const int in = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
    if (n <= 0) throw std::runtime_error("text is not valid UTF-8");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data(), n);
    return out;
}

std::string narrow(const wchar_t* utf16, std::size_t length) {
    if (!utf16 || length == 0) return {};
    if (length > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw std::length_error("text too long for the platform");
    const int in = static_cast<int>(length);
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16, in, nullptr, 0, nullptr, nullptr);
    // A failed size query yields an empty string here, whereas widen throws in the same case.
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16, in, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace ssd::windows
