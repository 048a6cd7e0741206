// Kernel32: CreateFileW, CloseHandle, DeviceIoControl and GetLastError.
#include <windows.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <set>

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

// One DeviceIoControl with its own OVERLAPPED record and event. The record must not move
// while the request is in flight, so the object is only ever held by pointer.
class Win32Request : public OverlappedRequest {
  public:
    Win32Request(HANDLE device, std::uint32_t code, CBuf input, Buf output) : device_(device) {
        // Automatic reset, not signalled, no name.
        ov_.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!ov_.hEvent) {
            finish(GetLastError());
            return;
        }
        if (!fits_dword(input.size()) || !fits_dword(output.size())) {
            finish(ERROR_INVALID_PARAMETER);
            return;
        }
        void* in = input.empty() ? nullptr : const_cast<std::uint8_t*>(input.data());
        void* out = output.empty() ? nullptr : output.data();
        DWORD returned = 0;
        if (DeviceIoControl(device, code, in, static_cast<DWORD>(input.size()), out,
                            static_cast<DWORD>(output.size()), &returned, &ov_)) {
            finish(0, returned);
            return;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) finish(error);
    }
    ~Win32Request() override {
        // A request still in flight owns the caller's records until it has let go of them.
        if (!finished_) cancel();
        if (ov_.hEvent) CloseHandle(ov_.hEvent);
    }
    Win32Request(const Win32Request&) = delete;
    Win32Request& operator=(const Win32Request&) = delete;

    bool wait(unsigned timeout_ms) override {
        if (finished_) return true;
        if (WaitForSingleObject(ov_.hEvent, timeout_ms) != WAIT_OBJECT_0) return false;
        collect(FALSE);
        return finished_;
    }
    int result(std::size_t& returned) override {
        returned = returned_;
        return finished_ ? error_ : ERROR_IO_INCOMPLETE;
    }
    void cancel() override {
        if (finished_) return;
        CancelIoEx(device_, &ov_);
        collect(TRUE);
    }

  private:
    void finish(DWORD error, DWORD returned = 0) {
        finished_ = true;
        error_ = static_cast<int>(error);
        returned_ = returned;
    }
    void collect(BOOL wait) {
        DWORD returned = 0;
        if (GetOverlappedResult(device_, &ov_, &returned, wait)) {
            finish(0, returned);
            return;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_IO_INCOMPLETE) finish(error);
    }

    HANDLE device_;
    OVERLAPPED ov_{};
    bool finished_ = false;
    int error_ = 0;
    std::size_t returned_ = 0;
};

class Win32DeviceIo : public DeviceIo {
  public:
    Handle open_device(const std::string& name, bool overlapped) override {
        const Handle h =
            open(name, GENERIC_READ | GENERIC_WRITE, overlapped ? FILE_FLAG_OVERLAPPED : 0);
        if (h >= 0 && overlapped) overlapped_.insert(h);
        return h;
    }

    Handle open_read_only(const std::string& name) override { return open(name, GENERIC_READ, 0); }

    int close_device(Handle handle) override {
        overlapped_.erase(handle);
        return CloseHandle(to_native(handle)) ? 0 : -1;
    }

    int ioctl(Handle handle, std::uint32_t code, CBuf input, std::optional<Buf> output) override {
        if (overlapped_.count(handle)) {
            // A handle opened for overlapped use needs a record on every call; this control
            // waits for its own.
            Win32Request request(to_native(handle), code, input, output.value_or(Buf{}));
            if (!request.wait(INFINITE)) request.cancel();
            std::size_t returned = 0;
            return request.result(returned);
        }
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

    std::unique_ptr<OverlappedRequest> ioctl_overlapped(Handle handle, std::uint32_t code,
                                                        CBuf input, Buf output) override {
        return std::make_unique<Win32Request>(to_native(handle), code, input, output);
    }

  private:
    // The handles opened for overlapped use. One thread uses the module at a time.
    std::set<Handle> overlapped_;
};

}  // namespace

std::shared_ptr<DeviceIo> real_device_io() {
    return std::make_shared<Win32DeviceIo>();
}

}  // namespace ssd::windows
