#include "tests/kernel/guest/usb_gadget/cbw_check.hpp"

#include <algorithm>
#include <cstdio>

namespace ssd::kernel_gadget {
namespace {

constexpr std::size_t CBW_LENGTH = 31;
constexpr std::size_t BLOCK_AT = 15;  // the command block's offset in the CBW
constexpr std::uint8_t ATA_IDENTIFY = 0xEC;

std::string hex(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v & 0xFFu);
    return b;
}

}  // namespace

void CbwCheck::expect_byte(CBuf cbw, std::size_t index, std::uint8_t expected) {
    if (cbw[index] == expected) return;
    std::string where = "CBW byte " + std::to_string(index);
    if (index >= BLOCK_AT)
        where += " (command block byte " + std::to_string(index - BLOCK_AT) + ")";
    complain_(where + ": expected " + hex(expected) + ", got " + hex(cbw[index]));
}

lab::UsbReply CbwCheck::bulk_out(std::uint8_t endpoint, CBuf data) {
    if (endpoint != BULK_OUT) {
        complain_("bulk OUT on endpoint " + hex(endpoint));
    } else if (out_left_ > 0) {
        const std::size_t n = std::min(out_left_, data.size());
        out_left_ -= n;
        if (n < data.size())
            complain_(std::to_string(data.size() - n) + " bytes beyond the data phase");
    } else if (data.size() != CBW_LENGTH) {
        // The loop hands over one packet at a time and a wrapper is one short packet: a CBW
        // split across packets or run together with its data shows here.
        complain_("CBW of " + std::to_string(data.size()) + " bytes, expected 31");
    } else {
        check(data);
    }
    return inner_.bulk_out(endpoint, data);
}

void CbwCheck::check(CBuf cbw) {
    const std::uint32_t length = get_le<std::uint32_t>(cbw, 8);
    const std::uint8_t flags = cbw[12];
    const auto block = cbw.subspan(BLOCK_AT);
    const auto expect = [&](std::size_t i, std::uint8_t v) { expect_byte(cbw, i, v); };
    const auto expect_length = [&](std::uint32_t want) {
        if (length != want)
            complain_("CBW data length " + std::to_string(length) + ", expected " +
                      std::to_string(want));
    };
    // Signature "USBC", tag FFFFFFFFh, LUN 0, a 16-byte command block starting with 24h.
    const std::uint8_t fixed[] = {0x55, 0x53, 0x42, 0x43, 0xFF, 0xFF, 0xFF, 0xFF};
    for (std::size_t i = 0; i < sizeof fixed; ++i)
        expect(i, fixed[i]);
    expect(13, 0);
    expect(14, 16);
    expect(BLOCK_AT, 0x24);
    expect(BLOCK_AT + 15, 0);

    if (block[1] == 0x25) {
        // The register read: select FFh, 39h, the form of the command before it.
        const std::uint8_t want[] = {0x24, 0x25, 0xFF, 0x39,
                                     last_48bit_ ? std::uint8_t{1} : std::uint8_t{0}};
        for (std::size_t i = 1; i < 16; ++i)
            expect(BLOCK_AT + i, i < sizeof want ? want[i] : 0);
        expect_length(0);
        expect(12, 0);
    } else if (block[1] == 0x24 && block[12] == ATA_IDENTIFY) {
        // IDENTIFY DEVICE, PIO data-in of one sector.
        const std::uint8_t want[16] = {0x24, 0x24, 0x38, 0xFE,         0, 0, 0, 0x01, 0,
                                       0,    0,    0,    ATA_IDENTIFY, 0, 0, 0};
        for (std::size_t i = 1; i < 16; ++i)
            expect(BLOCK_AT + i, want[i]);
        expect_length(512);
        expect(12, 0x80);
        last_48bit_ = false;
    } else if (block[1] == 0x24) {
        // Another 28-bit command: action select 38h or 78h (DMA), register select FEh.
        if (block[2] != 0x38 && block[2] != 0x78) expect(BLOCK_AT + 2, 0x38);
        expect(BLOCK_AT + 3, 0xFE);
        for (std::size_t i : {4, 5, 13, 14})
            expect(BLOCK_AT + i, 0);
        expect_length(512u * block[7]);
        last_48bit_ = false;
    } else if (block[1] == 0x28) {
        // A 48-bit command: byte 2 is 80h plus 1 unless data-in, plus 2 for DMA.
        if ((block[2] & 0xFC) != 0x80) expect(BLOCK_AT + 2, 0x80);
        const bool in = (block[2] & 0x01) == 0;
        expect_length(512u * (static_cast<unsigned>(block[4]) << 8 | block[5]));
        expect(12, in ? 0x80 : 0);
        last_48bit_ = true;
    } else {
        complain_("CBW byte 16 (command block byte 1): expected 0x24, 0x25 or 0x28, got " +
                  hex(block[1]));
    }
    if (!(flags & 0x80)) out_left_ = length;
}

lab::UsbReply CbwCheck::control(const lab::UsbSetupPacket& s, Buf data) {
    // A soft reset, or the processor let go after a reset: the bridge waits for a CBW again.
    if ((s.bmRequestType == 0xC0 && s.bRequest == 0xAA && s.wValue == 1) ||
        (s.bmRequestType == 0x40 && s.bRequest == 0xA0 && s.wValue == 0xE600 && data.size() == 1 &&
         data[0] == 0))
        out_left_ = 0;
    return inner_.control(s, data);
}

lab::UsbReply InHold::bulk_in(std::uint8_t endpoint, Buf data) {
    if (!holding_ && take_request_()) {
        holding_ = true;
        log_("holding back an IN transfer of " + std::to_string(data.size()) +
             " bytes until the next control request");
    }
    if (holding_) return {lab::UsbStatus::no_answer, 0};
    return inner_.bulk_in(endpoint, data);
}

lab::UsbReply InHold::control(const lab::UsbSetupPacket& setup, Buf data) {
    if (holding_) log_("control request: IN transfers go out again");
    holding_ = false;
    return inner_.control(setup, data);
}

}  // namespace ssd::kernel_gadget
