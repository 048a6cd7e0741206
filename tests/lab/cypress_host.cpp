/*
 * Builds the raw bytes a host sends to the USB-to-ATA bridge and drives them through two host back
 * ends, one over the Linux kernel's usbfs device and one over the Windows device controls. `cbw`
 * wraps a 16-byte command block made by `atacb28`, `atacb48` or `register_read` in a 31-byte
 * command wrapper. `run_ata` sends that wrapper, moves the data and reads the status wrapper, then
 * sends a second wrapper to read back the ATA registers. `identify`, `unlock` and `download` are
 * built on `run_ata`. `recover` clears both pipes' halts and then soft-resets the bridge; the
 * bridge needs that order before it takes commands again after a halt or a stall.
 */
#include "tests/lab/cypress_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/settings.hpp"
#include "disk_utils/aes.hpp"
#include "lab/firmware/handshake.hpp"

namespace ssd::lab::test {

// Layout: signature at 0, tag at 4, data length at 8, flags at 12 (0x80 when data comes to the
// host), LUN 0 at 13, block length 16 at 14, and the block itself at 15 through 30.
Bytes cbw(std::uint32_t tag, std::uint32_t length, bool data_in, const Block& block) {
    Bytes w(31, 0);
    put_le<std::uint32_t>(w, 0, 0x43425355);
    put_le<std::uint32_t>(w, 4, tag);
    put_le<std::uint32_t>(w, 8, length);
    w[12] = data_in ? 0x80 : 0;
    w[13] = 0;
    w[14] = 16;
    std::copy(block.begin(), block.end(), w.begin() + 15);
    return w;
}

// 28-bit form: bytes 0 and 1 are 0x24 0x24, byte 2 is 0x38 (PIO) or 0x78 (DMA), byte 3 is the 0xFE
// register select, and feature, count, a 24-bit LBA, device and command follow in bytes 6 to 12;
// LBA bits above 23 are dropped.
Block atacb28(std::uint8_t command, std::uint8_t feature, std::uint8_t count, std::uint32_t lba,
              std::uint8_t device, bool dma) {
    Block b{};
    b[0] = 0x24;
    b[1] = 0x24;
    b[2] = dma ? 0x78 : 0x38;
    b[3] = 0xFE;
    b[6] = feature;
    b[7] = count;
    b[8] = static_cast<std::uint8_t>(lba);
    b[9] = static_cast<std::uint8_t>(lba >> 8);
    b[10] = static_cast<std::uint8_t>(lba >> 16);
    b[11] = device;
    b[12] = command;
    return b;
}

// 48-bit form: byte 2 is 0x80, plus 1 for data to the drive, plus 2 for DMA, so a DMA read is 0x82
// and a DMA control with no data is 0x83; each register's high byte comes just before its low
// byte, for example LBA 0x123456789ABC puts 0x56 in byte 6 and 0xBC in byte 7.
Block atacb48(std::uint8_t command, std::uint16_t feature, std::uint16_t count, std::uint64_t lba,
              std::uint8_t device, bool data_in, bool dma) {
    Block b{};
    b[0] = 0x24;
    b[1] = 0x28;
    b[2] = static_cast<std::uint8_t>(0x80 | (data_in ? 0 : 1) | (dma ? 2 : 0));
    b[3] = static_cast<std::uint8_t>(feature >> 8);
    b[4] = static_cast<std::uint8_t>(count >> 8);
    b[5] = static_cast<std::uint8_t>(count);
    b[6] = static_cast<std::uint8_t>(lba >> 24);
    b[7] = static_cast<std::uint8_t>(lba);
    b[8] = static_cast<std::uint8_t>(lba >> 32);
    b[9] = static_cast<std::uint8_t>(lba >> 8);
    b[10] = static_cast<std::uint8_t>(lba >> 40);
    b[11] = static_cast<std::uint8_t>(lba >> 16);
    b[12] = command;
    b[13] = static_cast<std::uint8_t>(feature);
    b[14] = device;
    return b;
}

// Asks the bridge for the 12 register bytes; byte 4 set to 1 also asks for the upper 48-bit LBA
// bytes.
Block register_read(bool ext) {
    Block b{};
    b[0] = 0x24;
    b[1] = 0x25;
    b[2] = 0xFF;
    b[3] = 0x39;
    b[4] = ext ? 1 : 0;
    return b;
}

Xfer CypressHost::soft_reset() {
    return control(0xC0, 0xAA, 1, {});
}

// Halts are cleared before the soft reset: after a malformed wrapper, clearing the halts alone
// still leaves the bridge refusing, and the reset then brings it back.
void CypressHost::recover() {
    abort(kOut);
    abort(kIn);
    soft_reset();
}

namespace {

class LinuxHost : public CypressHost {
  public:
    // Takes interface 0 from the kernel driver so the bulk pipes can be used; a failure here is
    // only a non-fatal test expectation, and the host is still built.
    explicit LinuxHost(std::unique_ptr<linux_kernel::UsbDevice> dev) : dev_(std::move(dev)) {
        EXPECT_EQ(dev_->detach_kernel_driver(0), 0);
        EXPECT_EQ(dev_->claim_interface(0), 0);
    }
    Xfer bulk(std::uint8_t endpoint, Buf data, unsigned timeout_ms) override {
        return outcome(dev_->bulk_transfer(endpoint, data, timeout_ms));
    }
    Xfer control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                 Buf data) override {
        return outcome(dev_->control_transfer(request_type, request, value, 0, data, 1000));
    }
    void abort(std::uint8_t endpoint) override { dev_->clear_halt(endpoint); }

  private:
    // A non-negative return is the byte count; -7, -9 and -4 map to timeout, halted and gone, and
    // any other negative code maps to refused.
    static Xfer outcome(int r) {
        Xfer x;
        x.code = r;
        if (r >= 0) {
            x.moved = static_cast<std::size_t>(r);
            return x;
        }
        x.kind = r == -7   ? Xfer::timeout
                 : r == -9 ? Xfer::halted
                 : r == -4 ? Xfer::gone
                           : Xfer::refused;
        return x;
    }
    std::unique_ptr<linux_kernel::UsbDevice> dev_;
};

class WindowsHost : public CypressHost {
  public:
    WindowsHost(std::shared_ptr<windows::DeviceIo> io, Handle h) : io_(std::move(io)), h_(h) {}
    ~WindowsHost() override { io_->close_device(h_); }

    // The transfer is started as an overlapped request so a wait longer than timeout_ms can cancel
    // it; a cancelled wait reports timeout with code 995 and moves nothing.
    Xfer bulk(std::uint8_t endpoint, Buf data, unsigned timeout_ms) override {
        raise_transfer_size(endpoint, data.size());
        Bytes header(38, 0);
        header[13] = endpoint;
        auto request = io_->ioctl_overlapped(h_, 0x22004B, header, data);
        Xfer x;
        if (!request->wait(timeout_ms)) {
            request->cancel();
            x.kind = Xfer::timeout;
            x.code = 995;
            return x;
        }
        std::size_t returned = 0;
        x.code = request->result(returned);
        x.moved = returned;
        x.kind = kind(x.code);
        return x;
    }

    Xfer control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                 Buf data) override {
        // A 38-byte header followed by the data: request type, request, value at 2, length at 6, a
        // 1000 ms timeout at 8, the data's offset (38) at 30 and its length at 34.
        Bytes r(38 + data.size(), 0);
        r[0] = request_type;
        r[1] = request;
        put_le<std::uint16_t>(r, 2, value);
        put_le<std::uint16_t>(r, 6, static_cast<std::uint16_t>(data.size()));
        put_le<std::uint32_t>(r, 8, 1000);
        put_le<std::uint32_t>(r, 30, 38);
        put_le<std::uint32_t>(r, 34, static_cast<std::uint32_t>(data.size()));
        const bool to_host = request_type & 0x80;
        if (!to_host) std::copy(data.begin(), data.end(), r.begin() + 38);
        Xfer x;
        // The same buffer goes in and out, so data read by the device lands after the header and
        // is copied back into `data` only when the control is done; moved is then the full
        // requested size.
        x.code = io_->ioctl(h_, 0x220020, r, Buf(r));
        x.kind = kind(x.code);
        if (x.done()) {
            x.moved = data.size();
            if (to_host) std::copy(r.begin() + 38, r.end(), data.begin());
        }
        return x;
    }

    void abort(std::uint8_t endpoint) override {
        Bytes b{endpoint};
        io_->ioctl(h_, 0x220044, b, Buf(b));
    }

  private:
    static Xfer::Kind kind(int error) {
        switch (error) {
            case 0:
                return Xfer::ok;
            case 31:
                return Xfer::halted;
            case 1167:
                return Xfer::gone;
            default:
                return Xfer::refused;
        }
    }
    // Reads the endpoint's transfer-size limit (endpoint byte, then a 4-byte little-endian size)
    // and raises it only if it is below this transfer's size; if the query fails, the limit is
    // left as it is.
    void raise_transfer_size(std::uint8_t endpoint, std::size_t size) {
        Bytes info(5, 0);
        info[0] = endpoint;
        if (io_->ioctl(h_, 0x220034, info, Buf(info)) != 0) return;
        if (get_le<std::uint32_t>(info, 1) >= size) return;
        put_le<std::uint32_t>(info, 1, static_cast<std::uint32_t>(size));
        io_->ioctl(h_, 0x220038, info, Buf(info));
    }
    std::shared_ptr<windows::DeviceIo> io_;
    Handle h_;
};

}  // namespace

// Returns null when no device answers at that address, which the tests use to show that a bridge
// is gone.
std::unique_ptr<CypressHost> linux_host(Lab& lab, int address) {
    auto dev = lab.linux_kernel()->usb_open(2, address);
    if (!dev) return nullptr;
    return std::make_unique<LinuxHost>(std::move(dev));
}

std::unique_ptr<CypressHost> windows_host(Lab& lab, const std::string& path) {
    auto io = lab.windows_io();
    const Handle h = io->open_device(path, true);
    if (h < 0) return nullptr;
    return std::make_unique<WindowsHost>(io, h);
}

// Phases run in order and stop at the first one that is not done; every later phase keeps the
// `not_sent` value of refused, which the stall test checks phase by phase. The register-read
// wrapper announces no data, yet 12 register bytes and a second status wrapper follow it on the in
// pipe.
AtaExchange run_ata(CypressHost& host, const Block& block, bool data_in, Buf data, bool ext,
                    std::uint32_t tag) {
    AtaExchange x;
    const Xfer not_sent{Xfer::refused, 0, -1};
    x.cbw = x.data = x.csw = x.register_cbw = x.registers = x.register_csw = not_sent;
    Bytes w = cbw(tag, static_cast<std::uint32_t>(data.size()), data_in, block);
    if (!(x.cbw = host.bulk(kOut, w)).done()) return x;
    // With no data to move, a default Xfer stands for the data phase and no bulk transfer is made.
    if (data.empty())
        x.data = Xfer{};
    else if (!(x.data = host.bulk(data_in ? kIn : kOut, data)).done())
        return x;
    if (!(x.csw = host.bulk(kIn, x.csw_bytes)).done()) return x;
    Bytes r = cbw(tag, 0, false, register_read(ext));
    if (!(x.register_cbw = host.bulk(kOut, r)).done()) return x;
    if (!(x.registers = host.bulk(kIn, x.register_bytes)).done()) return x;
    x.register_csw = host.bulk(kIn, x.register_csw_bytes);
    return x;
}

// An empty result stands for any failure: an incomplete exchange, a failed status wrapper or a
// register status other than 0x50.
Bytes identify(CypressHost& host) {
    Bytes data(512, 0);
    const AtaExchange x = run_ata(host, atacb28(0xEC, 0, 1, 0, 0), true, data, false);
    if (!x.complete() || x.csw_status() != 0 || x.status() != 0x50) return {};
    return data;
}

// Reads a 512-byte challenge with vendor feature 0x2E00 and encrypts it with the lab's key. It
// then writes the result back with feature 0x2F00, LBA 3. Success needs the write's register
// status to be 0x50.
bool unlock(CypressHost& host) {
    Bytes challenge(512, 0);
    const AtaExchange c =
        run_ata(host, atacb48(0xFF, 0x2E00, 1, 0, 0xE0, true), true, challenge, true);
    if (!c.complete() || c.status() != 0x50) return false;
    const KeySettings keys = KeySettings::load_file(lab_keys_path());
    const AES aes(keys.get(KeySettings::sata_key).bytes());
    Bytes response(512);
    aes.encrypt_blocks(challenge, response);
    const AtaExchange w =
        run_ata(host, atacb48(0xFF, 0x2F00, 1, 3, 0xE0, false), false, response, true);
    return w.complete() && w.status() == 0x50;
}

// Pads the image to whole 512-byte blocks and sends it in segments of `segment` bytes (best kept a
// multiple of 512). Example: 1,500 bytes with a 1,024-byte segment pad to 1,536; the first chunk
// is 2 blocks at offset 0, and the second is 1 block at offset 2. Its LBA word is 2<<8 | 0 =
// 0x200, so the offset sits in LBA bytes 1 and 2 and the block count's high byte sits in LBA byte
// 0.
bool download(CypressHost& host, CBuf image, std::size_t segment) {
    Bytes padded(image.begin(), image.end());
    padded.resize((padded.size() + 511) / 512 * 512, 0);
    for (std::size_t pos = 0; pos < padded.size(); pos += segment) {
        const std::size_t n = std::min(segment, padded.size() - pos);
        const std::uint32_t blocks = static_cast<std::uint32_t>(n / 512);
        const std::uint32_t offset = static_cast<std::uint32_t>(pos / 512);
        Bytes chunk(padded.begin() + static_cast<long>(pos),
                    padded.begin() + static_cast<long>(pos + n));
        const AtaExchange x = run_ata(
            host,
            atacb28(0x92, 0x03, static_cast<std::uint8_t>(blocks), offset << 8 | blocks >> 8, 0),
            false, chunk, false);
        if (!x.complete() || x.csw_status() != 0 || x.status() != 0x50) return false;
    }
    return true;
}

// Takes the first controller row whose Name contains "USB Card" and turns its DeviceID into a
// device path by replacing backslashes with '#' and adding the fixed prefix and interface suffix;
// it returns "" if the query fails or no row matches.
std::string interface_path(Lab& lab) {
    const auto rows = lab.windows_services()->wmi_query("Win32_USBControllerDevice");
    if (!rows) return "";
    for (const auto& row : *rows) {
        if (row.at("Name").find("USB Card") == std::string::npos) continue;
        std::string id = row.at("DeviceID");
        std::replace(id.begin(), id.end(), '\\', '#');
        return "\\\\?\\" + id + "#{ae18aa60-7f6a-11d4-97dd-00010229b959}";
    }
    return "";
}

}  // namespace ssd::lab::test
