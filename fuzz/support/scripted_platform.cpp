/*
 * Builds a platform module set with one device, "fuzz", whose SCSI requests, USB bulk transfers
 * and USB control transfers are all answered from the fuzzer input, and drives the tool's real
 * transport and command-set code over it. `scripted_modules` picks the primitive for the transport
 * (a USB pipe for Cypress, SCSI pass-through otherwise), wraps it in the real transport and
 * controls objects and keeps them alive in `owned`. `run_scripted_device` installs that set and an
 * instant clock, opens the device through `DiskDriver`, runs commands on the NVMe or ATA command
 * set the driver's shape selects, then makes one device-control call. Every primitive reads from
 * the same `FuzzInput`, so the order in which calls consume bytes decides what each one sees.
 */
#include "fuzz/support/scripted_platform.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "disk/calls/errors.hpp"
#include "disk/command_set.hpp"
#include "disk/disk_driver.hpp"
#include "disk/standard/ata_base.hpp"
#include "disk/standard/nvme_base.hpp"
#include "fuzz/support/fuzz_support.hpp"

#include "disk/platform/asm236x_transport.hpp"
#include "disk/platform/cypress_transport.hpp"
#include "disk/platform/sat_transport.hpp"
#include "disk/platform/scsi_pass_through.hpp"
#include "disk/platform/usb_pipe.hpp"

namespace ssd::fuzz {

namespace {

// Every open returns this handle for the scripted name; any other name gets -ENOENT.
constexpr Handle HANDLE = 3;

// Mostly 0; now and then one of the system's error numbers.
int platform_error(FuzzInput& in) {
    const auto e = in.ConsumeIntegral<std::uint8_t>();
    // One input byte: 0..239 give no error, and 240..255 map to error numbers 1..16. For example,
    // 240 gives 1 and 255 gives 16, so about 1 byte value in 16 fails.
    return e < 240 ? 0 : e - 239;
}

// Up to buf.size() bytes of the input at the start of `buf`; the count moved.
std::size_t fill(FuzzInput& in, Buf buf) {
    // The length is picked in [0, buf.size()], but ConsumeBytes returns fewer bytes when the input
    // runs short, so the true count is returned. Bytes past it are left as they were.
    const auto bytes =
        in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, buf.size()));
    if (!bytes.empty()) std::memcpy(buf.data(), bytes.data(), bytes.size());
    return bytes.size();
}

// Reports the single scripted disk on the bus text fixed at construction. Scans and closes always
// succeed.
class Device : public DeviceModule {
  public:
    explicit Device(std::string bus) : bus_(std::move(bus)) {}
    int scan_device(const std::string&) override { return 0; }
    Handle open_device(const std::string& name) override {
        return name == SCRIPTED_DEVICE ? HANDLE : -ENOENT;
    }
    int close_device(Handle) override { return 0; }
    std::optional<std::string> query_bus_type(const std::string& name,
                                              std::optional<Handle>) override {
        if (name != SCRIPTED_DEVICE) return std::nullopt;
        return bus_;
    }
    std::vector<std::string> list_disks() override { return {SCRIPTED_DEVICE}; }
    std::vector<std::string> list_ports() override { return {}; }
    std::string get_disk_drive_number() override { return "none"; }
    std::string get_main_board_id() override { return "FUZZBOARD"; }
    std::optional<int> remove_device() override { return std::nullopt; }

  private:
    std::string bus_;
};

class ScriptedScsi : public ScsiPassThrough {
  public:
    explicit ScriptedScsi(FuzzInput& in) : in_(in) {}
    Handle open(const std::string& name) override {
        return name == SCRIPTED_DEVICE ? HANDLE : -ENOENT;
    }
    void close(Handle) override {}
    ScsiOutcome execute(Handle, const ScsiRequest& request, Buf data, unsigned) override {
        // A buffer shorter than the transfer is refused before any input byte is consumed, so the
        // input's layout for later calls is unchanged.
        if (data.size() < request.transfer_length) return {invalid_parameter(), 0, {}, 0};
        ScsiOutcome out;
        // Bytes are consumed in a fixed order: error, status, sense, read data, residue. An error
        // stops the sequence after the first byte.
        out.error = platform_error(in_);
        if (out.error) return out;
        out.status = in_.ConsumeIntegral<std::uint8_t>();
        out.sense = in_.ConsumeBytes<std::uint8_t>(
            in_.ConsumeIntegralInRange<std::size_t>(0, SCSI_SENSE_LENGTH));
        // Only inbound requests receive data, limited to the transfer length even when `data` is
        // larger.
        if (request.direction == DataDirection::In) fill(in_, data.first(request.transfer_length));
        // The residue is drawn within the transfer length on its own terms and need not match how
        // many bytes `fill` actually wrote.
        out.residue = in_.ConsumeIntegralInRange<std::uint32_t>(0, request.transfer_length);
        return out;
    }
    int invalid_parameter() const override { return EINVAL; }

  private:
    FuzzInput& in_;
};

class ScriptedUsb : public UsbPipe {
  public:
    explicit ScriptedUsb(FuzzInput& in) : in_(in) {}
    Handle open(const std::string& name) override {
        return name == SCRIPTED_DEVICE ? HANDLE : -ENOENT;
    }
    void close(Handle) override {}
    BulkOutcome bulk(Handle, std::uint8_t endpoint, Buf data, unsigned) override {
        BulkOutcome out;
        const auto e = in_.ConsumeIntegral<std::uint8_t>();
        // Bytes 248..254 become errors 1..7 and 255 becomes a timeout. Lower values succeed, so
        // about 1 byte value in 32 fails.
        if (e >= 248) out.error = e == 255 ? BulkOutcome::TIMED_OUT : e - 247;
        if (out.error) return out;
        // A set endpoint bit 7 marks an IN endpoint, which receives input bytes. For OUT transfers
        // only a moved count in [0, size] is drawn.
        if (endpoint & 0x80)
            out.moved = fill(in_, data);
        else
            out.moved = in_.ConsumeIntegralInRange<std::size_t>(0, data.size());
        return out;
    }
    int control(Handle, const UsbSetup& setup, Buf data) override {
        if (const int e = platform_error(in_)) return e;
        // Bit 7 of bmRequest set means device-to-host, so only those requests get bytes written
        // into `data`.
        if (setup.bmRequest & 0x80) fill(in_, data);
        return 0;
    }
    void abort_pipe(Handle, std::uint8_t) override {}
    int invalid_parameter() const override { return EINVAL; }

  private:
    FuzzInput& in_;
};

// The bridge's USB identifier comes from the system's device tree, not from the bridge.
class ScriptedAsm236xControls : public Asm236xControls {
  public:
    using Asm236xControls::Asm236xControls;
    std::optional<std::string> get_uid(const std::string&) override { return "FUZZ-UID"; }
};

}  // namespace

// The module set stores raw pointers for the platform to use, while `owned` holds the shared
// pointers that keep those objects alive as long as the set does.
std::shared_ptr<PlatformModules> scripted_modules(Transport transport, const std::string& bus,
                                                  FuzzInput& in) {
    auto m = std::make_shared<PlatformModules>();
    m->system = "Linux";
    auto device = std::make_shared<Device>(bus);
    m->device = device.get();
    m->owned.push_back(device);
    // Cypress goes over the USB pipe and returns early without creating the SCSI primitive.
    if (transport == Transport::cypress) {
        auto pipe = std::make_shared<ScriptedUsb>(in);
        auto t = std::make_shared<CypressTransport>(pipe);
        auto c = std::make_shared<CypressControls>(pipe);
        m->cypress = t.get();
        m->cypress_controls = c.get();
        m->owned.insert(m->owned.end(), {pipe, t, c});
        return m;
    }
    auto scsi = std::make_shared<ScriptedScsi>(in);
    m->owned.push_back(scsi);
    if (transport == Transport::asm236x) {
        auto t = std::make_shared<Asm236xTransport>(scsi);
        auto c = std::make_shared<ScriptedAsm236xControls>(scsi);
        m->asm236x = t.get();
        m->asm236x_controls = c.get();
        m->owned.insert(m->owned.end(), {t, c});
    } else {
        auto t = std::make_shared<SatTransport>(scsi);
        m->scsi = t.get();
        m->owned.push_back(t);
    }
    return m;
}

}  // namespace ssd::fuzz

namespace ssd::fuzz {

namespace {

constexpr std::size_t MAX_TRANSFER = 65536;

// A zero-filled buffer of 0 to 64 KiB, its size taken from the input.
Bytes buffer(FuzzInput& in) {
    return Bytes(in.ConsumeIntegralInRange<std::size_t>(0, MAX_TRANSFER));
}

}  // namespace

void run_commands(CommandSet& commands, FuzzInput& in, int count) {
    // The loop stops after `count` commands or when the input is used up, whichever comes first.
    for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        // op, code, sub and lba are consumed for every command, even ones that ignore them, so
        // each command takes the same leading bytes.
        const int op = in.ConsumeIntegralInRange(0, 7);
        const int code = in.ConsumeIntegral<std::uint8_t>();
        const int sub = in.ConsumeIntegral<std::uint8_t>();
        // Only the low 48 bits are kept, so the value fits a 48-bit LBA.
        const auto lba = in.ConsumeIntegral<std::uint64_t>() & 0xFFFF'FFFF'FFFFull;
        // Only report_error and decode_error are accepted as the way a command may fail; the text
        // names the step.
        fails_only_with<report_error, decode_error>("a command", [&] {
            switch (op) {
                case 0:
                    commands.read_identify();
                    break;
                case 1:
                    commands.read_smart();
                    break;
                case 2: {
                    Bytes b = buffer(in);
                    commands.read_vendor(code, sub, lba, b);
                    break;
                }
                case 3: {
                    Bytes b = buffer(in);
                    commands.write_vendor(code, sub, lba, b);
                    break;
                }
                case 4: {
                    // Zeroed registers that the control command answers into.
                    ATA_TASKFILE registers{};
                    commands.ctrl_vendor(code, sub, lba, &registers);
                    break;
                }
                case 5:
                    commands.read_namespace_identify();
                    break;
                case 6:
                    commands.set_features(code);
                    break;
                default:
                    commands.download_microcode(buffer(in));
                    break;
            }
        });
    }
}

void run_scripted_device(Transport transport, const std::string& bus, FuzzInput& in) {
    // The override lasts until the function returns, so the device controls below use the same
    // scripted modules.
    PlatformOverride use_platform(scripted_modules(transport, bus, in));
    InstantClock clock;
    ClockOverride use_clock(clock);
    {
        std::unique_ptr<DiskDriver> driver;
        // Commands run only if the driver could be constructed; a report_error during opening ends
        // this part.
        if (fails_only_with<report_error>(
                "DiskDriver", [&] { driver = std::make_unique<DiskDriver>(SCRIPTED_DEVICE); })) {
            std::unique_ptr<CommandSet> commands;
            if (driver->is_nvme_shape())
                commands = std::make_unique<NvmeBase>(*driver);
            else
                commands = std::make_unique<AtaBase>(*driver);
            run_commands(*commands, in, 4);
        }
    }
    // Only the ASM236X and Cypress transports have device controls; SAT returns here.
    DeviceControls* controls = transport == Transport::asm236x   ? platform().asm236x_controls
                               : transport == Transport::cypress ? platform().cypress_controls
                                                                 : nullptr;
    if (!controls) return;
    fails_only_with<report_error>("device controls", [&] {
        // One input value picks which single control call is made.
        switch (in.ConsumeIntegralInRange(0, 2)) {
            case 0:
                controls->is_disk_connected(SCRIPTED_DEVICE);
                break;
            case 1:
                controls->get_uid(SCRIPTED_DEVICE);
                break;
            default:
                controls->reset(SCRIPTED_DEVICE);
                break;
        }
    });
}

}  // namespace ssd::fuzz
