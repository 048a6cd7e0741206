#pragma once
// Vendor commands to a lab drive, built by hand as NVMe admin commands and sent through the
// lab's Linux kernel: what a drive-side test needs without the tool's session.
#include <fcntl.h>

#include <array>
#include <cstdint>
#include <string>

#include "core/bytes.hpp"
#include "lab/lab.hpp"

namespace ssd::lab::test {

struct Reply {
    int status = 0;  // the ioctl's result: 0, the NVMe status field, or -errno
    Bytes data;
};

class VendorClient {
  public:
    VendorClient(Lab& lab, const std::string& node = "/dev/nvme0");
    int fd() const { return fd_; }

    Reply read(std::uint8_t code, std::uint8_t sub, std::uint64_t lba, std::size_t length);
    int write(std::uint8_t code, std::uint8_t sub, std::uint64_t lba, CBuf data);
    int control(std::uint8_t code, std::uint8_t sub, std::uint64_t lba);

    // The handshake as the tool does it, with the tool's own XTS under the lab keys.
    int unlock();
    int lock();

    // Firmware Image Download of `image` in 4096-byte pages, then Firmware Commit with
    // commit action `action`; the first failing status.
    int download(CBuf image, unsigned action = 1);

  private:
    std::shared_ptr<linux_kernel::Kernel> k_;
    int fd_ = -1;
};

// One admin command through the ASM236X bridge's three-step tunnel over SG_IO (direction 0
// none, 1 from the drive, 2 to the drive); the completion's status field, or -1 when a step
// fails.
int tunnel(linux_kernel::Kernel& k, int fd, std::uint8_t opcode, std::array<std::uint32_t, 6> cdw,
           Buf data, std::uint8_t dir);
// Downloads `image` through the tunnel and commits it for activation at the next reset.
void tunnel_download(linux_kernel::Kernel& k, int fd, CBuf image);

}  // namespace ssd::lab::test
