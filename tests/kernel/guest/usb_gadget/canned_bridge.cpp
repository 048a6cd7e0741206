/*
 * Emulates a USB-to-ATA bridge function on top of the lab USB model. bulk_out takes either a
 * 31-byte command block wrapper or the bytes of a pending data-out phase. For a wrapper, command()
 * checks it byte by byte and queues what the host will read in in_: data first, then a 13-byte
 * status wrapper. bulk_in hands out the front of that queue, possibly over several calls. Each
 * command sets error_ and status_, which the next register read returns. control serves the vendor
 * requests and the processor-reset write, and both can clear all pending state. InHold wraps any
 * function and withholds its IN transfers until a control request arrives.
 */
#include "tests/kernel/guest/usb_gadget/canned_bridge.hpp"

#include <algorithm>
#include <cstdio>

namespace ssd::kernel_gadget {
namespace {

constexpr std::size_t CBW_LENGTH = 31;
constexpr std::size_t BLOCK_AT = 15;  // the command block's offset in the CBW
constexpr std::uint8_t ATA_IDENTIFY = 0xEC;
// A data phase the loop fills or swallows for a command it refuses is never longer.
constexpr std::uint32_t MAX_DATA = 1u << 20;

// The value is masked to one byte, so the longest text, "0xFF" plus its terminator, fits in the
// buffer.
std::string hex(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v & 0xFFu);
    return b;
}

// ATA strings: two characters a word, the first in the high byte, padded with spaces.
void put_ata_string(Bytes& page, std::size_t word, std::size_t words, const std::string& s) {
    for (std::size_t i = 0; i < 2 * words; ++i) {
        const char c = i < s.size() ? s[i] : ' ';
        // i ^ 1 swaps the two bytes of each pair, so the first character lands in the high byte of
        // its little-endian word. For example, "AB" at word 10 puts 'A' at byte 21 and 'B' at byte
        // 20. Text longer than 2 * words is cut off.
        page[2 * word + (i ^ 1)] = static_cast<std::uint8_t>(c);
    }
}

}  // namespace

CannedBridge::CannedBridge(CannedDrive drive, std::function<void(const std::string&)> complain)
    : drive_(std::move(drive)), complain_(std::move(complain)) {}

Bytes CannedBridge::identify_page(const CannedDrive& drive) {
    Bytes page(512, 0);
    put_le<std::uint16_t>(page, 0, 0x0040);  // fixed device
    put_ata_string(page, 10, 10, drive.serial);
    put_ata_string(page, 23, 4, drive.firmware);
    put_ata_string(page, 27, 20, drive.model);
    put_le<std::uint16_t>(page, 2 * 49, 0x0300);       // LBA and DMA
    put_le<std::uint32_t>(page, 2 * 60, 0x00100000);   // 28-bit capacity
    put_le<std::uint16_t>(page, 2 * 83, 0x4400);       // 48-bit addressing
    put_le<std::uint64_t>(page, 2 * 100, 0x00100000);  // 48-bit capacity
    // Byte 511 is the negated sum of bytes 0 to 510, so the whole 512-byte page sums to 0 modulo
    // 256.
    page[510] = 0xA5;                                  // checksum signature
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 511; ++i)
        sum = static_cast<std::uint8_t>(sum + page[i]);
    page[511] = static_cast<std::uint8_t>(-sum);
    return page;
}

bool CannedBridge::expect_byte(CBuf cbw, std::size_t index, std::uint8_t expected) {
    if (cbw[index] == expected) return true;
    std::string where = "CBW byte " + std::to_string(index);
    // From byte 15 on, the message also gives the index within the command block: CBW byte 17 is
    // command block byte 2.
    if (index >= BLOCK_AT)
        where += " (command block byte " + std::to_string(index - BLOCK_AT) + ")";
    complain_(where + ": expected " + hex(expected) + ", got " + hex(cbw[index]));
    return false;
}

// Builds the 13-byte status wrapper. It echoes the tag of the last command wrapper, and byte 12
// holds the status. The wrapper is appended after any data already queued, so the host reads it
// last.
void CannedBridge::queue_status(std::uint8_t status, std::uint32_t residue) {
    Bytes csw(13, 0);
    put_le<std::uint32_t>(csw, 0, 0x53425355);
    put_le<std::uint32_t>(csw, 4, tag_);
    put_le<std::uint32_t>(csw, 8, residue);
    csw[12] = status;
    in_.push_back(std::move(csw));
}

// Drops queued transfers and any pending data-out phase, and puts the register values back to what
// they are at construction.
void CannedBridge::reset() {
    in_.clear();
    out_left_ = 0;
    error_ = 0;
    status_ = 0x50;
}

lab::UsbReply CannedBridge::bulk_out(std::uint8_t endpoint, CBuf data) {
    if (endpoint != BULK_OUT) {
        complain_("bulk OUT on endpoint " + hex(endpoint));
        return {lab::UsbStatus::stall, 0};
    }
    // While a data-out phase is pending, every OUT transfer counts as data and is never parsed as
    // a command wrapper. Bytes past the phase are reported but still accepted. The deferred status
    // is queued once the count reaches zero.
    if (out_left_ > 0) {
        const std::size_t n = std::min(out_left_, data.size());
        out_left_ -= n;
        if (n < data.size())
            complain_(std::to_string(data.size() - n) + " bytes beyond the data phase");
        if (out_left_ == 0) queue_status(out_status_, out_residue_);
        return {lab::UsbStatus::ok, data.size()};
    }
    if (data.size() != CBW_LENGTH) {
        complain_("CBW of " + std::to_string(data.size()) + " bytes, expected 31");
        return {lab::UsbStatus::stall, 0};
    }
    command(data);
    return {lab::UsbStatus::ok, data.size()};
}

void CannedBridge::command(CBuf cbw) {
    // The tag is stored before any check, so a failed status still echoes it.
    tag_ = get_le<std::uint32_t>(cbw, 4);
    const std::uint32_t length = get_le<std::uint32_t>(cbw, 8);
    const std::uint8_t flags = cbw[12];
    const auto block = cbw.subspan(BLOCK_AT);
    bool good = true;
    const auto expect = [&](std::size_t i, std::uint8_t v) {
        // expect_byte is called before the && so that every differing byte is reported, not only
        // the first one.
        good = expect_byte(cbw, i, v) && good;
    };
    const auto expect_length = [&](std::uint32_t want) {
        if (length == want) return;
        complain_("CBW data length " + std::to_string(length) + ", expected " +
                  std::to_string(want));
        good = false;
    };
    // Signature "USBC", tag FFFFFFFFh, LUN 0, a 16-byte command block starting with 24h.
    const std::uint8_t fixed[] = {0x55, 0x53, 0x42, 0x43, 0xFF, 0xFF, 0xFF, 0xFF};
    for (std::size_t i = 0; i < sizeof fixed; ++i)
        expect(i, fixed[i]);
    expect(13, 0);
    expect(14, 16);
    expect(BLOCK_AT, 0x24);
    expect(BLOCK_AT + 15, 0);

    enum { identify, other_in, other_out, registers } kind = other_out;
    if (block[1] == 0x25) {
        // The register read: select FFh, 39h, the form of the command before it.
        const std::uint8_t want[] = {0x24, 0x25, 0xFF, 0x39,
                                     last_48bit_ ? std::uint8_t{1} : std::uint8_t{0}};
        // Bytes past the expected prefix must all be zero.
        for (std::size_t i = 1; i < 16; ++i)
            expect(BLOCK_AT + i, i < sizeof want ? want[i] : 0);
        expect_length(0);
        expect(12, 0);
        kind = registers;
    } else if (block[1] == 0x24 && block[12] == ATA_IDENTIFY) {
        // IDENTIFY DEVICE, PIO data-in of one sector.
        const std::uint8_t want[16] = {0x24, 0x24, 0x38, 0xFE,         0, 0, 0, 0x01, 0,
                                       0,    0,    0,    ATA_IDENTIFY, 0, 0, 0};
        for (std::size_t i = 1; i < 16; ++i)
            expect(BLOCK_AT + i, want[i]);
        expect_length(512);
        expect(12, 0x80);
        kind = identify;
        last_48bit_ = false;
    } else if (block[1] == 0x24) {
        // Another 28-bit command: action select 38h or 78h (DMA), register select FEh.
        if (block[2] != 0x38 && block[2] != 0x78) expect(BLOCK_AT + 2, 0x38);
        expect(BLOCK_AT + 3, 0xFE);
        for (std::size_t i : {4, 5, 13, 14})
            expect(BLOCK_AT + i, 0);
        // Byte 7 is the sector count, and the wrapper must announce 512 bytes per sector: a count
        // of 2 means 1024 bytes.
        expect_length(512u * block[7]);
        // Bit 7 of the wrapper flags set means data-in.
        kind = flags & 0x80 ? other_in : other_out;
        last_48bit_ = false;
    } else if (block[1] == 0x28) {
        // A 48-bit command: byte 2 is 80h plus 1 unless data-in, plus 2 for DMA.
        if ((block[2] & 0xFC) != 0x80) expect(BLOCK_AT + 2, 0x80);
        const bool in = (block[2] & 0x01) == 0;
        // The sector count is 16 bits, with byte 4 high and byte 5 low: 01h, 00h gives 256
        // sectors, so 131072 bytes.
        expect_length(512u * (static_cast<unsigned>(block[4]) << 8 | block[5]));
        expect(12, in ? 0x80 : 0);
        kind = in ? other_in : other_out;
        last_48bit_ = true;
    } else {
        complain_("CBW byte 16 (command block byte 1): expected 0x24, 0x25 or 0x28, got " +
                  hex(block[1]));
        good = false;
        // An unknown command is still classed by the wrapper flags, so its data phase follows what
        // the wrapper announced.
        kind = flags & 0x80 ? other_in : other_out;
    }

    // The data phase is capped at MAX_DATA, but the residue of a failed status still reports the
    // full announced length.
    const std::uint32_t data = std::min(length, MAX_DATA);
    // Even a rejected wrapper gets the data phase it announced, so the host's transfer sequence
    // completes. Then it gets status 1 with the whole length as residue.
    if (!good) {
        // The data phase the wrapper announced, then a failed status.
        if (flags & 0x80) {
            if (data) in_.push_back(Bytes(data, 0));
            queue_status(1, length);
        } else if (data) {
            out_left_ = data;
            out_status_ = 1;
            out_residue_ = length;
        } else {
            queue_status(1, length);
        }
        return;
    }
    switch (kind) {
        case identify:
            in_.push_back(identify_page(drive_));
            error_ = 0;
            status_ = 0x50;
            queue_status(0, 0);
            break;
        case registers: {
            // A 12-byte register block: alternate status at byte 0, device A0h at byte 1, error at
            // byte 2, status at byte 11, and all other bytes zero.
            Bytes r(12, 0);
            r[0] = status_;  // alternate status
            r[1] = 0xA0;     // device
            r[2] = error_;
            r[11] = status_;
            in_.push_back(std::move(r));
            queue_status(0, 0);
            break;
        }
        case other_in:
        case other_out:
            // The drive refuses: ABRT in the error register, ERR in the status.
            error_ = 0x04;
            status_ = 0x51;
            // A refused command still completes its transport with status 0. Data-in returns
            // zeros, and data-out waits for the host's bytes. The refusal shows only in the next
            // register read.
            if (kind == other_in && data) in_.push_back(Bytes(data, 0));
            if (kind == other_out && data) {
                out_left_ = data;
                out_status_ = 0;
                out_residue_ = 0;
            } else {
                queue_status(0, 0);
            }
            break;
    }
}

std::size_t CannedBridge::pending_in(std::uint8_t endpoint) const {
    // Reports only the size of the front transfer, not the total of everything queued.
    return endpoint == BULK_IN && !in_.empty() ? in_.front().size() : 0;
}

lab::UsbReply CannedBridge::bulk_in(std::uint8_t endpoint, Buf data) {
    if (endpoint != BULK_IN || in_.empty()) return {lab::UsbStatus::no_answer, 0};
    Bytes& front = in_.front();
    // If the host's buffer is smaller than the front transfer, the rest stays at the front for the
    // next call. The transfer leaves the queue only once it has been fully read.
    const std::size_t n = std::min(front.size(), data.size());
    std::copy_n(front.begin(), n, data.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) in_.pop_front();
    return {lab::UsbStatus::ok, n};
}

lab::UsbReply CannedBridge::control(const lab::UsbSetupPacket& s, Buf data) {
    // Vendor request AAh: wValue picks the action. A buffer shorter than two bytes, or an unknown
    // wValue, gets a stall.
    if (s.bmRequestType == 0xC0 && s.bRequest == 0xAA && s.wIndex == 0) {
        switch (s.wValue) {
            case 1:  // soft reset
                reset();
                return {lab::UsbStatus::ok, 0};
            case 2:  // identifier
                if (data.size() < 2) break;
                data[0] = 0x5C;
                data[1] = 0x01;
                return {lab::UsbStatus::ok, 2};
            case 8:  // drive attached: byte 1
                if (data.size() < 2) break;
                data[0] = 0;
                data[1] = 1;
                return {lab::UsbStatus::ok, 2};
            default:
                break;
        }
        return {lab::UsbStatus::stall, 0};
    }
    // The bridge's processor held in reset (1) and let go (0).
    if (s.bmRequestType == 0x40 && s.bRequest == 0xA0 && s.wValue == 0xE600 && s.wIndex == 0 &&
        data.size() == 1 && data[0] <= 1) {
        // State is cleared only on a change from held (1) to released (0). Any other write just
        // records the new value.
        if (cpu_reset_ == 1 && data[0] == 0) reset();
        cpu_reset_ = data[0];
        return {lab::UsbStatus::ok, 1};
    }
    return {lab::UsbStatus::stall, 0};
}

lab::UsbReply InHold::bulk_in(std::uint8_t endpoint, Buf data) {
    // take_request_ is asked only while not holding. After it answers true, every IN call gets no
    // answer until a control request arrives.
    if (!holding_ && take_request_()) {
        holding_ = true;
        log_("holding back an IN transfer of " + std::to_string(data.size()) +
             " bytes until the next control request");
    }
    // While holding, the queued data stays in the inner function, and pending_in also reports 0.
    if (holding_) return {lab::UsbStatus::no_answer, 0};
    return inner_.bulk_in(endpoint, data);
}

lab::UsbReply InHold::control(const lab::UsbSetupPacket& setup, Buf data) {
    // Any control request ends the hold before it is passed on to the inner function.
    if (holding_) log_("control request: IN transfers go out again");
    holding_ = false;
    return inner_.control(setup, data);
}

}  // namespace ssd::kernel_gadget
