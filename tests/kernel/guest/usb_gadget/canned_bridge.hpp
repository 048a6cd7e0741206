#pragma once
// A USB-to-ATA bridge with one drive behind it that knows a single command, IDENTIFY DEVICE,
// from a canned page, and refuses every other one as a drive would (ABRT). It checks every
// byte of each command block wrapper and command block it receives against what the bridge
// must be sent, and reports each byte that differs ("CBW byte 17 (command block byte 2):
// expected 0x38, got 0x39") before answering with a failed status wrapper.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "core/bytes.hpp"
#include "lab/devices/usb_function.hpp"

namespace ssd::kernel_gadget {

struct CannedDrive {
    std::string model;
    std::string serial;
    std::string firmware;
};

class CannedBridge : public lab::UsbFunction {
  public:
    static constexpr std::uint8_t BULK_OUT = 0x02;
    static constexpr std::uint8_t BULK_IN = 0x86;

    CannedBridge(CannedDrive drive, std::function<void(const std::string&)> complain);

    lab::UsbIds ids() const override { return {0x04B4, 0x6830}; }
    lab::UsbReply bulk_out(std::uint8_t endpoint, CBuf data) override;
    std::size_t pending_in(std::uint8_t endpoint) const override;
    lab::UsbReply bulk_in(std::uint8_t endpoint, Buf data) override;
    lab::UsbReply control(const lab::UsbSetupPacket& setup, Buf data) override;
    void clear_halt(std::uint8_t) override {}

    // The 512-byte IDENTIFY DEVICE page of the drive.
    static Bytes identify_page(const CannedDrive& drive);

  private:
    void command(CBuf cbw);
    // Records a complaint when cbw[index] differs; false then.
    bool expect_byte(CBuf cbw, std::size_t index, std::uint8_t expected);
    void queue_status(std::uint8_t status, std::uint32_t residue);
    void reset();

    CannedDrive drive_;
    std::function<void(const std::string&)> complain_;
    std::deque<Bytes> in_;  // transfers ready for the host, in order
    std::uint32_t tag_ = 0;
    std::size_t out_left_ = 0;  // data-out bytes still expected before the status
    std::uint8_t out_status_ = 0;
    std::uint32_t out_residue_ = 0;
    bool last_48bit_ = false;
    // The registers the next register read returns.
    std::uint8_t error_ = 0;
    std::uint8_t status_ = 0x50;
    std::uint8_t cpu_reset_ = 0;
};

// Holds back IN transfers when asked: once `take_request` answers true (it is asked as IN data
// is about to go out), that transfer is not answered, so the host's time-out ends it, and
// nothing more goes to the host until a control request (the host's soft reset) reaches the
// function. Everything else passes through.
class InHold : public lab::UsbFunction {
  public:
    InHold(lab::UsbFunction& inner, std::function<bool()> take_request,
           std::function<void(const std::string&)> log)
        : inner_(inner), take_request_(std::move(take_request)), log_(std::move(log)) {}

    lab::UsbIds ids() const override { return inner_.ids(); }
    lab::UsbReply bulk_out(std::uint8_t endpoint, CBuf data) override {
        return inner_.bulk_out(endpoint, data);
    }
    std::size_t pending_in(std::uint8_t endpoint) const override {
        return holding_ ? 0 : inner_.pending_in(endpoint);
    }
    lab::UsbReply bulk_in(std::uint8_t endpoint, Buf data) override;
    lab::UsbReply control(const lab::UsbSetupPacket& setup, Buf data) override;
    void clear_halt(std::uint8_t endpoint) override { inner_.clear_halt(endpoint); }

  private:
    lab::UsbFunction& inner_;
    std::function<bool()> take_request_;
    std::function<void(const std::string&)> log_;
    bool holding_ = false;
};

}  // namespace ssd::kernel_gadget
