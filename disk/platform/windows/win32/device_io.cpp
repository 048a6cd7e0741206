// Kernel32: CreateFileW, CloseHandle, DeviceIoControl and GetLastError.
#include <windows.h>

#include <cstdint>
#include <limits>

#include "disk/platform/windows/win32/wide_text.hpp"
#include "disk/platform/windows/win32/win32_platform.hpp"

namespace ssd::windows {

namespace {

HANDLE to_native(Handle h) {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(h));
}

Handle open(const std::string& name, DWORD access, DWORD flags) {
    std::wstring wide;
    try {
        wide = widen(name);
    } catch (const std::exception&) {
        return -static_cast<Handle>(ERROR_INVALID_NAME);
    }
    HANDLE h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -static_cast<Handle>(GetLastError());
    return static_cast<Handle>(reinterpret_cast<std::intptr_t>(h));
}

bool fits_dword(std::size_t n) {
    return n <= std::numeric_limits<DWORD>::max();
}

class Win32DeviceIo : public DeviceIo {
  public:
    Handle open_device(const std::string& name, bool overlapped) override {
        return open(name, GENERIC_READ | GENERIC_WRITE, overlapped ? FILE_FLAG_OVERLAPPED : 0);
    }

    Handle open_read_only(const std::string& name) override { return open(name, GENERIC_READ, 0); }

    int close_device(Handle handle) override { return CloseHandle(to_native(handle)) ? 0 : -1; }

    int ioctl(Handle handle, std::uint32_t code, CBuf input, std::optional<Buf> output) override {
        if (!fits_dword(input.size()) || (output && !fits_dword(output->size())))
            return ERROR_INVALID_PARAMETER;
        // The returned byte count is not used: every record carries its own lengths.
        DWORD returned = 0;
        void* in = input.empty() ? nullptr : const_cast<std::uint8_t*>(input.data());
        void* out = output && !output->empty() ? output->data() : nullptr;
        const DWORD out_size = output ? static_cast<DWORD>(output->size()) : 0;
        if (DeviceIoControl(to_native(handle), code, in, static_cast<DWORD>(input.size()), out,
                            out_size, &returned, nullptr))
            return 0;
        return static_cast<int>(GetLastError());
    }
};

}  // namespace

std::shared_ptr<DeviceIo> real_device_io() {
    return std::make_shared<Win32DeviceIo>();
}

}  // namespace ssd::windows
