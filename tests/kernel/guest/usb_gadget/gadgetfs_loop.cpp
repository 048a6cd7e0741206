/*
 * Puts a lab USB function on GadgetFS and keeps it running: `Gadget::run` opens the controller's
 * ep0 file, writes the descriptors, then reads ep0 events for good. Standard requests are answered
 * here and never reach the function; every other setup request goes to `function.control`. The
 * first SET_CONFIGURATION with a nonzero value opens both endpoint files and starts two detached
 * threads: `out_loop` feeds OUT packets to `function.bulk_out`, and `in_loop` writes queued IN
 * transfers. `mutex_` serializes every call into the function with the IN queue, and after each
 * control request or OUT packet `drain` moves the function's pending IN data into that queue.
 * `log_mutex_` keeps lines from the three threads whole.
 */
#include "tests/kernel/guest/usb_gadget/gadgetfs_loop.hpp"

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/bytes.hpp"

namespace ssd::kernel_gadget {
namespace {

using lab::UsbFunction;
using lab::UsbReply;
using lab::UsbStatus;

// No single IN transfer the loop queues is larger; a function that claims more is cut short.
constexpr std::size_t MAX_IN_TRANSFER = 1u << 20;

std::string hex8(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x", v & 0xFFu);
    return b;
}
std::string hex16(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v & 0xFFFFu);
    return b;
}

// Returns "?" for a value outside the four named statuses, so every path has a result.
std::string status_name(UsbStatus s) {
    switch (s) {
        case UsbStatus::ok:
            return "ok";
        case UsbStatus::stall:
            return "stall";
        case UsbStatus::no_answer:
            return "no_answer";
        case UsbStatus::gone:
            return "gone";
    }
    return "?";
}

// Low byte first, as USB descriptors store 16-bit fields: 0x0200 becomes 00 02.
void push16(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// A 7-byte bulk endpoint descriptor: length, type, address (bit 7 set for IN), bulk attributes,
// wMaxPacketSize little-endian, then bInterval.
Bytes endpoint_descriptor(std::uint8_t address, unsigned max_packet) {
    Bytes d = {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_BULK};
    push16(d, max_packet);
    d.push_back(0);  // bInterval
    return d;
}

// One configuration: a vendor-specific interface (no class driver of the host binds to it)
// with the two bulk endpoints.
Bytes configuration(const GadgetConfig& c, unsigned max_packet) {
    // wTotalLength must span everything returned for the configuration: 9 + 9 + 2 × 7 = 32 bytes.
    const unsigned total = USB_DT_CONFIG_SIZE + USB_DT_INTERFACE_SIZE + 2 * USB_DT_ENDPOINT_SIZE;
    Bytes d = {USB_DT_CONFIG_SIZE, USB_DT_CONFIG};
    push16(d, total);
    const Bytes rest = {1,     // bNumInterfaces
                        1,     // bConfigurationValue
                        0,     // iConfiguration
                        0xC0,  // self-powered
                        1,     // 2 mA
                        USB_DT_INTERFACE_SIZE,
                        USB_DT_INTERFACE,
                        0,  // bInterfaceNumber
                        0,  // bAlternateSetting
                        2,  // bNumEndpoints
                        USB_CLASS_VENDOR_SPEC,
                        0,
                        0,
                        0};
    d.insert(d.end(), rest.begin(), rest.end());
    // OUT endpoint first, then IN, both with the same packet size; bNumEndpoints above must match
    // this count.
    for (const auto& e : {endpoint_descriptor(c.out_address, max_packet),
                          endpoint_descriptor(c.in_address, max_packet)})
        d.insert(d.end(), e.begin(), e.end());
    return d;
}

// An 18-byte device descriptor for USB 2.0 whose vendor and product come from the function, so the
// host sees the function's own ids.
Bytes device_descriptor(lab::UsbIds ids) {
    Bytes d = {USB_DT_DEVICE_SIZE, USB_DT_DEVICE};
    push16(d, 0x0200);
    d.insert(d.end(), {0, 0, 0, 64});  // class per interface; ep0 packets of 64
    push16(d, ids.vendor);
    push16(d, ids.product);
    push16(d, 0x0001);                // bcdDevice
    d.insert(d.end(), {0, 0, 0, 1});  // no strings; one configuration
    return d;
}

class Gadget {
  public:
    Gadget(const GadgetConfig& config, UsbFunction& function,
           const std::function<void(const std::string&)>& log)
        : config_(config), function_(function), log_(log) {}

    int run() {
        const std::string ep0_path = config_.gadgetfs + "/" + config_.controller;
        ep0_ = ::open(ep0_path.c_str(), O_RDWR);
        if (ep0_ < 0) return fail("open " + ep0_path);
        // Tag 0, the full-speed and the high-speed configuration, then the device descriptor.
        Bytes d = {0, 0, 0, 0};
        for (const auto& part : {configuration(config_, 64), configuration(config_, 512),
                                 device_descriptor(function_.ids())})
            d.insert(d.end(), part.begin(), part.end());
        // A short or failed write means the controller refused the descriptors; run then ends with
        // status 1 before any event is read.
        if (::write(ep0_, d.data(), d.size()) != static_cast<ssize_t>(d.size()))
            return fail("write the descriptors to " + ep0_path);
        say("bound to " + config_.controller + " as " + hex16(function_.ids().vendor) + ":" +
            hex16(function_.ids().product));

        // Up to eight events per read; n divided by the event size counts only whole events.
        usb_gadgetfs_event events[8];
        for (;;) {
            const ssize_t n = ::read(ep0_, events, sizeof events);
            if (n < 0) {
                // Interrupted or would-block reads are retried; any other error is the only way
                // run returns after binding.
                if (errno == EINTR || errno == EAGAIN) continue;
                return fail("read ep0");
            }
            for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof events[0]; ++i)
                handle(events[i]);
        }
    }

  private:
    // Reports errno, so it must be called straight after the failing system call, before anything
    // else can change errno.
    int fail(const std::string& what) {
        say(what + ": " + std::strerror(errno));
        return 1;
    }
    // A lock separate from `mutex_`: `drain` logs while holding `mutex_`, and `say` never takes
    // `mutex_`, so the order is always `mutex_` then `log_mutex_`.
    void say(const std::string& line) {
        std::lock_guard<std::mutex> g(log_mutex_);
        log_(line);
    }

    void handle(const usb_gadgetfs_event& e) {
        switch (e.type) {
            case GADGETFS_CONNECT:
                // The speed seen here picks the endpoint packet size in `enable_endpoints`; before
                // any connect event it is unknown and 64 is used.
                speed_ = e.u.speed;
                say(std::string("connected at ") + (speed_ == USB_SPEED_HIGH ? "high" : "full") +
                    " speed");
                break;
            case GADGETFS_DISCONNECT:
                say("disconnected");
                break;
            case GADGETFS_SETUP:
                setup(e.u.setup);
                break;
            default:
                break;
        }
    }

    // A zero-length read on ep0 completes the status stage of a request without data.
    void ack() { (void)!::read(ep0_, nullptr, 0); }
    void stall(bool in) {
        // GadgetFS halts ep0 on an I/O call in the wrong direction.
        if (in)
            (void)!::read(ep0_, nullptr, 0);
        else
            (void)!::write(ep0_, nullptr, 0);
    }

    void setup(const usb_ctrlrequest& r) {
        lab::UsbSetupPacket s;
        s.bmRequestType = r.bRequestType;
        s.bRequest = r.bRequest;
        s.wValue = r.wValue;  // little-endian on the wire and here
        s.wIndex = r.wIndex;
        s.wLength = r.wLength;
        const bool in = (s.bmRequestType & USB_DIR_IN) != 0;
        if ((s.bmRequestType & USB_TYPE_MASK) == USB_TYPE_STANDARD) {
            // Only a nonzero configuration value sets up the endpoints; value 0 is acknowledged
            // without closing anything.
            if (s.bRequest == USB_REQ_SET_CONFIGURATION && s.bmRequestType == 0) {
                if (s.wValue != 0) enable_endpoints();
                ack();
            } else if (s.bRequest == USB_REQ_SET_INTERFACE && s.bmRequestType == 1) {
                ack();
            } else {
                stall(in);
            }
            return;
        }
        const std::string what = "control " + hex8(s.bmRequestType) + " " + hex8(s.bRequest) + " " +
                                 hex16(s.wValue) + " " + hex16(s.wIndex) + " " + hex16(s.wLength);
        // Sized to wLength: for IN requests the function fills it and `reply.moved` says how much;
        // for OUT requests it receives the data stage.
        Bytes data(s.wLength, 0);
        if (!in && !data.empty()) {
            // The data stage arrives before the function can judge the request.
            const ssize_t got = ::read(ep0_, data.data(), data.size());
            if (got < 0) {
                say(what + ": data stage failed: " + std::strerror(errno));
                return;
            }
            // The host may send fewer bytes than wLength, so the function sees only what arrived.
            data.resize(static_cast<std::size_t>(got));
        }
        UsbReply reply;
        {
            // Under the same lock as `out_loop`, so a control request and a bulk OUT packet never
            // run inside the function at once; the drain afterwards lets IN data made pending by
            // the request (for instance released by `InHold`) go out.
            std::lock_guard<std::mutex> g(mutex_);
            reply = function_.control(s, data);
            drain();
        }
        std::string shown = what;
        if (!data.empty()) {
            shown += in ? " ->" : " <-";
            // For IN the log shows only the bytes the function reported moved, capped at the
            // buffer; for OUT it shows every byte received.
            const std::size_t n = in ? std::min(reply.moved, data.size()) : data.size();
            for (std::size_t i = 0; i < n; ++i)
                shown += " " + hex8(data[i]);
        }
        say(shown + ": " + status_name(reply.status));
        if (reply.status == UsbStatus::stall) {
            // Halts ep0 only for IN requests or requests without data; an OUT request whose data
            // stage was already read gets no further call.
            if (in || data.empty()) stall(in);
            return;
        }
        if (reply.status != UsbStatus::ok) return;  // the host's time-out ends the request
        if (in) {
            // Writes at most wLength bytes even if the function claims to have moved more.
            const std::size_t n = std::min(reply.moved, data.size());
            if (::write(ep0_, data.data(), n) < 0)
                say(what + ": answer failed: " + std::strerror(errno));
        } else if (data.empty()) {
            ack();
        }
    }

    void enable_endpoints() {
        // Runs at most once after the OUT file is open; further SET_CONFIGURATION requests change
        // nothing and start no more threads.
        if (out_fd_ >= 0) return;
        // The read size for `out_loop`: 512 at high speed, otherwise 64.
        const unsigned max_packet = speed_ == USB_SPEED_HIGH ? 512 : 64;
        const auto open_ep = [&](const std::string& file, std::uint8_t address) {
            const std::string path = config_.gadgetfs + "/" + file;
            const int fd = ::open(path.c_str(), O_RDWR);
            if (fd < 0) {
                say("open " + path + ": " + std::strerror(errno));
                return -1;
            }
            // Tag 1, then the endpoint's full-speed and high-speed descriptors.
            Bytes d = {1, 0, 0, 0};
            for (unsigned mp : {64u, 512u}) {
                const Bytes e = endpoint_descriptor(address, mp);
                d.insert(d.end(), e.begin(), e.end());
            }
            // On a short write the file is closed and -1 returned, which keeps the threads from
            // starting.
            if (::write(fd, d.data(), d.size()) != static_cast<ssize_t>(d.size())) {
                say("configure " + path + ": " + std::strerror(errno));
                ::close(fd);
                return -1;
            }
            return fd;
        };
        out_fd_ = open_ep(config_.out_file, config_.out_address);
        in_fd_ = open_ep(config_.in_file, config_.in_address);
        // Threads start only when both endpoint files opened and were configured.
        if (out_fd_ < 0 || in_fd_ < 0) return;
        say("configured: " + config_.out_file + " as " + hex8(config_.out_address) + ", " +
            config_.in_file + " as " + hex8(config_.in_address) + ", packets of " +
            std::to_string(max_packet));
        // The threads keep `this`; `run_gadget` never frees the gadget, so it stays valid for as
        // long as they run.
        std::thread([this, max_packet] { out_loop(max_packet); }).detach();
        std::thread([this] { in_loop(); }).detach();
    }

    // Each read ends at a short packet or after one full packet: the device cannot tell where
    // the host's transfer ends, so the function receives OUT data packet by packet, as the
    // bridge's own firmware does.
    void out_loop(unsigned max_packet) {
        Bytes buf(max_packet);
        for (;;) {
            const ssize_t n = ::read(out_fd_, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                say(config_.out_file + " read: " + std::strerror(errno));
                // Shutdown or a vanished device ends the OUT thread; other errors are logged and
                // the read is tried again.
                if (errno == ESHUTDOWN || errno == ENODEV) return;
                continue;
            }
            std::lock_guard<std::mutex> g(mutex_);
            // n may be 0 for a zero-length packet; the function is still called with an empty
            // span.
            const UsbReply r = function_.bulk_out(config_.out_address,
                                                  CBuf(buf.data(), static_cast<std::size_t>(n)));
            if (r.status == UsbStatus::stall) {
                (void)!::write(out_fd_, nullptr, 0);  // wrong direction: halts the endpoint
                say("bulk OUT of " + std::to_string(n) + " bytes: stall");
            } else if (r.status != UsbStatus::ok) {
                say("bulk OUT of " + std::to_string(n) + " bytes: " + status_name(r.status));
            }
            // Drains after each packet, so a reply the packet made ready is queued at once.
            drain();
        }
    }

    void in_loop() {
        for (;;) {
            Bytes b;
            {
                std::unique_lock<std::mutex> g(mutex_);
                // Waits under `mutex_`, but the write below happens after the lock is released, so
                // a host that is slow to read blocks neither the function nor the OUT thread.
                ready_.wait(g, [&] { return !queued_.empty(); });
                b = std::move(queued_.front());
                queued_.pop_front();
            }
            // Blocks until the host has read it.
            if (::write(in_fd_, b.data(), b.size()) < 0)
                say(config_.in_file + " write of " + std::to_string(b.size()) +
                    " bytes: " + std::strerror(errno));
        }
    }

    // Under mutex_: moves what the function has ready for the host into the IN queue. A
    // transfer the function does not answer ends the draining: nothing more goes out until the
    // host's next request reaches the function.
    void drain() {
        // Before the endpoints exist, pending IN data stays in the function until a later drain.
        if (in_fd_ < 0) return;
        // At most 64 transfers per call bounds the time spent under the lock; what remains waits
        // for the next drain.
        for (int i = 0; i < 64; ++i) {
            const std::size_t n =
                std::min(function_.pending_in(config_.in_address), MAX_IN_TRANSFER);
            if (n == 0) return;
            Bytes b(n);
            const UsbReply r = function_.bulk_in(config_.in_address, b);
            if (r.status == UsbStatus::ok) {
                // A `moved` larger than the buffer is capped at n.
                b.resize(std::min(r.moved, n));
                const bool empty = b.empty();
                queued_.push_back(std::move(b));
                ready_.notify_one();
                if (empty) return;  // a zero-length packet ends the transfer; none follow
                continue;
            }
            say("bulk IN of " + std::to_string(n) + " bytes: " + status_name(r.status));
            // A stall halts the IN endpoint with a wrong-direction read; any other failure, such
            // as a held-back transfer, just stops the drain.
            if (r.status == UsbStatus::stall) (void)!::read(in_fd_, nullptr, 0);
            return;
        }
    }

    // Held by reference: the caller's config, function and log must outlive every thread of the
    // gadget.
    const GadgetConfig& config_;
    UsbFunction& function_;
    const std::function<void(const std::string&)>& log_;
    int ep0_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    // Written by the ep0 thread only, in `handle`, and read in `enable_endpoints` on that same
    // thread.
    int speed_ = USB_SPEED_UNKNOWN;
    std::mutex mutex_;  // the function and the IN queue
    // Signalled once for each transfer `drain` queues; `in_loop` waits on it under `mutex_`.
    std::condition_variable ready_;
    std::deque<Bytes> queued_;
    std::mutex log_mutex_;
};

}  // namespace

int run_gadget(const GadgetConfig& config, lab::UsbFunction& function,
               const std::function<void(const std::string&)>& log) {
    // The endpoint threads hold on to the gadget until the process ends.
    auto* g = new Gadget(config, function, log);
    // Blocks the calling thread; a failure to open ep0 or write the descriptors returns 1 before
    // any endpoint thread exists.
    return g->run();
}

}  // namespace ssd::kernel_gadget
