#include "disk/platform/cypress_transport.hpp"

#include <cstring>

#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "disk/calls/call_records.hpp"
#include "disk/platform/sat_transport.hpp"

namespace ssd {

namespace cypress {

namespace {

using namespace disk_cmd;

constexpr std::uint8_t ATACB_OPCODE = 0x24;
constexpr std::uint8_t ATACB_28BIT = 0x24;
constexpr std::uint8_t ATACB_48BIT = 0x28;
constexpr std::uint8_t ATACB_REGISTER_READ = 0x25;
constexpr std::uint8_t CBW_DATA_IN = 0x80;

constexpr int ATA_DOWNLOAD_MICROCODE = 0x92;
constexpr int ATA_VENDOR = 0xFF;
// Vendor features after which the bridge goes straight to the data phase: the reboot and the
// low-level format's two sub-commands.
constexpr int NO_PAUSE_FEATURES[] = {0x0300, 0x0900, 0x0901};

std::uint8_t byte_of(std::uint64_t v, unsigned shift) {
    return static_cast<std::uint8_t>((v >> shift) & 0xFF);
}

}  // namespace

Cbw command_block_wrapper(std::uint32_t transfer_length, bool data_in, const CommandBlock& block) {
    Cbw cbw{};
    put_le<std::uint32_t>(cbw, 0, CBW_SIGNATURE);
    put_le<std::uint32_t>(cbw, 4, CBW_TAG);
    put_le<std::uint32_t>(cbw, 8, transfer_length);
    cbw[12] = data_in ? CBW_DATA_IN : 0;
    cbw[13] = 0;  // LUN
    cbw[14] = static_cast<std::uint8_t>(block.size());
    std::memcpy(cbw.data() + 15, block.data(), block.size());
    return cbw;
}

CommandBlock ata_command_block(int cmd, int feature, int devhead, std::uint64_t lba,
                               std::uint16_t count, int flag) {
    CommandBlock b{};
    const bool dma = flag & ATA_FLAGS_USE_DMA;
    b[0] = ATACB_OPCODE;
    if (flag & ATA_FLAGS_48BIT_COMMAND) {
        b[1] = ATACB_48BIT;
        b[2] = static_cast<std::uint8_t>(0x80 | ((flag & ATA_FLAGS_DATA_IN) ? 0 : 0x01) |
                                         (dma ? 0x02 : 0));
        b[3] = byte_of(static_cast<std::uint64_t>(feature), 8);
        b[4] = byte_of(count, 8);
        b[5] = byte_of(count, 0);
        b[6] = byte_of(lba, 24);
        b[7] = byte_of(lba, 0);
        b[8] = byte_of(lba, 32);
        b[9] = byte_of(lba, 8);
        b[10] = byte_of(lba, 40);
        b[11] = byte_of(lba, 16);
        b[12] = static_cast<std::uint8_t>(cmd);
        b[13] = byte_of(static_cast<std::uint64_t>(feature), 0);
        b[14] = static_cast<std::uint8_t>(devhead);
    } else {
        b[1] = ATACB_28BIT;
        b[2] = static_cast<std::uint8_t>(0x38 | (dma ? 0x40 : 0));
        b[3] = 0xFE;
        b[6] = byte_of(static_cast<std::uint64_t>(feature), 0);
        b[7] = byte_of(count, 0);
        b[8] = byte_of(lba, 0);
        b[9] = byte_of(lba, 8);
        b[10] = byte_of(lba, 16);
        // The device register goes as the caller gave it: LBA bits 27-24 are not merged in.
        b[11] = static_cast<std::uint8_t>(devhead);
        b[12] = static_cast<std::uint8_t>(cmd);
    }
    return b;
}

CommandBlock register_read_block(std::uint8_t select, int flag) {
    CommandBlock b{};
    b[0] = ATACB_OPCODE;
    b[1] = ATACB_REGISTER_READ;
    b[2] = select;
    b[3] = 0x39;
    b[4] = (flag & ATA_FLAGS_48BIT_COMMAND) ? 0x01 : 0x00;
    return b;
}

bool skips_command_pause(int cmd, int feature) {
    if (cmd == ATA_DOWNLOAD_MICROCODE) return true;
    if (cmd != ATA_VENDOR) return false;
    for (int f : NO_PAUSE_FEATURES)
        if (feature == f) return true;
    return false;
}

int status_result(std::uint8_t status) {
    switch (status) {
        case 0x50:
            return 0;
        case 0x51:
            return -2;
        case 0x7F:
            return -3;
        case 0x80:
            return -4;
        default:
            return -1;
    }
}

}  // namespace cypress

namespace {

using namespace cypress;

constexpr int TIMED_OUT_RESULT = -4;
constexpr int FAILED_RESULT = -1;

// The bridge's vendor request on endpoint 0.
constexpr std::uint8_t VENDOR_IN = 0xC0;
constexpr std::uint8_t VENDOR_OUT = 0x40;
constexpr std::uint8_t BRIDGE_REQUEST = 0xAA;
constexpr std::uint16_t SOFT_RESET = 1;
constexpr std::uint16_t READ_UID = 2;
constexpr std::uint16_t DISK_CONNECTED = 8;
// The bridge processor's control and status register, written through the firmware-load
// request: 1 holds the processor in reset, 0 lets it run.
constexpr std::uint8_t FIRMWARE_LOAD = 0xA0;
constexpr std::uint16_t CPU_CONTROL_REGISTER = 0xE600;
constexpr unsigned CONTROL_TIMEOUT_MS = 1000;

int bridge_request(UsbPipe& pipe, Handle handle, std::uint16_t cmd, Buf answer) {
    UsbSetup setup;
    setup.bmRequest = VENDOR_IN;
    setup.bRequest = BRIDGE_REQUEST;
    setup.wValue = cmd;
    setup.timeout_ms = CONTROL_TIMEOUT_MS;
    return pipe.control(handle, setup, answer);
}

// One ATA command's exchanges on an open bridge. Every phase's outcome is the result the
// command ends with when it is not 0.
class Exchange {
  public:
    Exchange(UsbPipe& pipe, Handle handle, unsigned timeout_ms)
        : pipe_(pipe), handle_(handle), timeout_ms_(timeout_ms) {}

    int send(CBuf bytes) {
        Bytes copy(bytes.begin(), bytes.end());
        return transfer(BULK_OUT, copy, copy.size());
    }
    // Reads `data.size()` bytes. Fewer is a failure when `exact`, else it is reported in
    // `short_read`.
    int receive(Buf data, bool exact, bool* short_read = nullptr) {
        std::size_t moved = 0;
        const int r = transfer(BULK_IN, data, data.size(), &moved);
        if (r != 0) return r;
        if (moved == data.size()) return 0;
        if (short_read) *short_read = true;
        return exact ? FAILED_RESULT : 0;
    }
    int send_data(Buf data) { return transfer(BULK_OUT, data, data.size()); }

    // The CSW that closes an exchange. A wrapper that is short, or whose signature or tag is
    // not the command's, is a failure like a failed status: the bridge and the host no longer
    // agree on where the exchange stands. `residue` receives the bytes of the data phase that
    // the drive did not move.
    int status(std::uint32_t* residue = nullptr) {
        std::array<std::uint8_t, CSW_LENGTH> csw{};
        const int r = receive(csw, true);
        if (r != 0) return r;
        if (get_le<std::uint32_t>(csw, 0) != CSW_SIGNATURE) return FAILED_RESULT;
        if (get_le<std::uint32_t>(csw, 4) != CBW_TAG) return FAILED_RESULT;
        if (residue) *residue = get_le<std::uint32_t>(csw, 8);
        return csw[12] == 0 ? 0 : FAILED_RESULT;
    }

  private:
    int transfer(std::uint8_t endpoint, Buf data, std::size_t expected,
                 std::size_t* moved = nullptr) {
        const BulkOutcome out = pipe_.bulk(handle_, endpoint, data, timeout_ms_);
        if (out.error == BulkOutcome::TIMED_OUT) {
            // The bridge may hold either pipe: both are aborted and the bridge is reset so
            // that the next command starts clean.
            pipe_.abort_pipe(handle_, BULK_OUT);
            pipe_.abort_pipe(handle_, BULK_IN);
            Buf none;
            (void)bridge_request(pipe_, handle_, SOFT_RESET, none);
            return TIMED_OUT_RESULT;
        }
        if (out.error != 0) return out.error;
        if (moved) *moved = std::min(out.moved, data.size());
        if (endpoint == BULK_OUT && out.moved != expected) return FAILED_RESULT;
        return 0;
    }

    UsbPipe& pipe_;
    Handle handle_;
    unsigned timeout_ms_;
};

int read_registers(Exchange& x, int flag, SATA_READ_FILE& regs) {
    const Cbw cbw = command_block_wrapper(0, false, register_read_block(0xFF, flag));
    std::array<std::uint8_t, REGISTER_BLOCK_LENGTH> raw{};
    const int sent = x.send(cbw);
    int got = sent;
    if (sent == 0) got = x.receive(raw, true);
    const int status = x.status();
    if (sent != 0 || got != 0 || status != 0) return FAILED_RESULT;
    std::memcpy(&regs, raw.data(), raw.size());
    return 0;
}

}  // namespace

CypressTransport::CypressTransport(std::shared_ptr<UsbPipe> pipe) : pipe_(std::move(pipe)) {}

int CypressTransport::pass_through(Handle handle, int cmd, int feature, int devhead,
                                   std::uint64_t lba, Buf buf, int flag, ATA_TASKFILE* taskfile,
                                   unsigned timeout_s) {
    using namespace disk_cmd;
    const auto count = ata_sector_count(buf.size(), flag);
    if (!count) return pipe_->invalid_parameter();
    const std::uint32_t length = std::uint32_t{*count} * 512;
    const bool data_in = flag & ATA_FLAGS_DATA_IN;
    const bool data_out = flag & ATA_FLAGS_DATA_OUT;
    // Every bulk transfer has the bridge's 15 s, or the longer time the command set asks for.
    const unsigned timeout_ms =
        timeout_s > ATA_TIMEOUT_S ? timeout_s * 1000u : cypress::BULK_TIMEOUT_MS;
    Exchange x(*pipe_, handle, timeout_ms);

    const Cbw cbw = command_block_wrapper(
        length, data_in, ata_command_block(cmd, feature, devhead, lba, *count, flag));
    if (const int r = x.send(cbw)) return r;
    if (!skips_command_pause(cmd, feature)) clock().sleep_for(COMMAND_PAUSE_S);
    Buf data = buf.first(length);
    // Data that the drive did not move is not the drive's data, whether the bridge sent less
    // or filled the rest and said so in the residue. A drive that refused the command moved
    // nothing and says so in its status; one that claims success without all of its data has
    // failed the command.
    bool short_data = false;
    if (data_in && length) {
        if (const int r = x.receive(data, false, &short_data)) return r;
    }
    if (data_out && length) {
        if (const int r = x.send_data(data)) return r;
    }
    std::uint32_t residue = 0;
    if (const int r = x.status(&residue)) return r;
    const bool incomplete = short_data || ((data_in || data_out) && residue != 0);
    // The set-speed exchange ends with the CSW: the bridge changes its link speed and has no
    // registers to read back.
    if (cmd == 0xFF && ((feature >> 8) & 0xFF) == disk_cmd::ATA_VU_SET_SPEED) return 0;

    SATA_READ_FILE regs;
    if (read_registers(x, flag, regs) != 0) return FAILED_RESULT;
    if (taskfile) {
        taskfile->feature = 0;
        taskfile->scnt = 0;
        taskfile->command = 0;
        taskfile->device = regs.DeviceHead;
        taskfile->lbal = regs.LBALow;
        taskfile->lbam = regs.LBAMid;
        taskfile->lbah = regs.LBAHigh;
        taskfile->prelbal = regs.LBALow_M;
        taskfile->prelbam = regs.LBAMid_M;
        taskfile->prelbah = regs.LBAHigh_M;
    }
    const int result = status_result(regs.Status);
    return (result == 0 && incomplete) ? FAILED_RESULT : result;
}

CypressControls::CypressControls(std::shared_ptr<UsbPipe> pipe) : pipe_(std::move(pipe)) {}

std::optional<int> CypressControls::reset(const std::string& name) {
    for (std::uint8_t hold : {std::uint8_t{1}, std::uint8_t{0}}) {
        OpenUsbDevice dev(*pipe_, name);
        if (!dev.ok()) return dev.error();
        UsbSetup setup;
        setup.bmRequest = VENDOR_OUT;
        setup.bRequest = FIRMWARE_LOAD;
        setup.wValue = CPU_CONTROL_REGISTER;
        setup.timeout_ms = CONTROL_TIMEOUT_MS;
        std::array<std::uint8_t, 1> data{hold};
        if (const int r = pipe_->control(dev.handle(), setup, data)) return r;
    }
    return 0;
}

std::optional<std::string> CypressControls::get_uid(const std::string& name) {
    OpenUsbDevice dev(*pipe_, name);
    if (!dev.ok()) return std::nullopt;
    std::array<std::uint8_t, 2> answer{};
    if (bridge_request(*pipe_, dev.handle(), READ_UID, answer) != 0) return std::nullopt;
    return std::to_string(answer[0]);
}

bool CypressControls::is_disk_connected(const std::string& name) {
    OpenUsbDevice dev(*pipe_, name);
    if (!dev.ok()) return false;
    std::array<std::uint8_t, 2> answer{};
    if (bridge_request(*pipe_, dev.handle(), DISK_CONNECTED, answer) != 0) return false;
    return answer[1] == 1;
}

}  // namespace ssd
