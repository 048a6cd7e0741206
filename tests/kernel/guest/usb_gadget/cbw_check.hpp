#pragma once
// Wrappers around the bridge the device program plays.
//
// CbwCheck checks every byte of each command block wrapper and command block the host sends
// against what a Cypress bridge must be sent, and reports each byte that differs ("CBW byte 17
// (command block byte 2): expected 0x38, got 0x39"), then passes everything on unchanged: the
// bridge behind it answers as it would (a malformed wrapper halts it).
//
// InHold holds back IN transfers when asked.
#include <cstdint>
#include <functional>
#include <string>

#include "core/bytes.hpp"
#include "lab/devices/usb_function.hpp"

namespace ssd::kernel_gadget {

class CbwCheck : public lab::UsbFunction {
  public:
    static constexpr std::uint8_t BULK_OUT = 0x02;

    CbwCheck(lab::UsbFunction& inner, std::function<void(const std::string&)> complain)
        : inner_(inner), complain_(std::move(complain)) {}

    lab::UsbIds ids() const override { return inner_.ids(); }
    lab::UsbReply bulk_out(std::uint8_t endpoint, CBuf data) override;
    std::size_t pending_in(std::uint8_t endpoint) const override {
        return inner_.pending_in(endpoint);
    }
    lab::UsbReply bulk_in(std::uint8_t endpoint, Buf data) override {
        return inner_.bulk_in(endpoint, data);
    }
    lab::UsbReply control(const lab::UsbSetupPacket& setup, Buf data) override;
    void clear_halt(std::uint8_t endpoint) override { inner_.clear_halt(endpoint); }

  private:
    void check(CBuf cbw);
    // Records a complaint when cbw[index] differs.
    void expect_byte(CBuf cbw, std::size_t index, std::uint8_t expected);

    lab::UsbFunction& inner_;
    std::function<void(const std::string&)> complain_;
    std::size_t out_left_ = 0;  // data-out bytes of the current command still to come
    bool last_48bit_ = false;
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
