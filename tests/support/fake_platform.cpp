/*
 * Implements the device, NVMe and ATA modules as thin objects that hold a reference to the
 * FakePlatform and read its public tables or append to its logs. Each transport call is logged as
 * a FakeCall, handed to the on_call hook and answered from the one shared results queue, so a test
 * scripts results in the order the calls arrive across all transports. The objects live in
 * modules->owned, while the module slots hold raw pointers to them.
 */
#include "tests/support/fake_platform.hpp"

#include <stdexcept>

namespace ssd::test {

namespace {

class Device : public DeviceModule {
  public:
    explicit Device(FakePlatform& p) : p_(p) {}
    int scan_device(const std::string&) override {
        ++p_.scans;
        return 0;
    }
    // An unknown name fails with -2 and a configured error with its negation; a successful open
    // takes next_handle and advances it, so the handles are 3, 4, 5 by default.
    Handle open_device(const std::string& name) override {
        auto it = p_.devices.find(name);
        if (it == p_.devices.end()) return -2;
        if (it->second.open_error) return -it->second.open_error;
        return p_.next_handle++;
    }
    // Every handle is recorded, even one that was never opened, and closing always succeeds.
    int close_device(Handle h) override {
        p_.closed.push_back(h);
        return 0;
    }
    std::optional<std::string> query_bus_type(const std::string& name,
                                              std::optional<Handle>) override {
        auto it = p_.devices.find(name);
        // Gives nullopt both for an unknown name and for a listed device with no bus set.
        return it == p_.devices.end() ? std::nullopt : it->second.bus;
    }
    std::vector<std::string> list_disks() override { return p_.disks; }
    std::vector<std::string> list_ports() override { return {}; }
    // An empty system_disk or board_id makes these throw, so tests can drive the failure path.
    std::string get_disk_drive_number() override {
        if (p_.system_disk.empty()) throw std::runtime_error("no system disk");
        return p_.system_disk;
    }
    std::string get_main_board_id() override {
        if (p_.board_id.empty()) throw std::runtime_error("no board");
        return p_.board_id;
    }
    std::optional<int> remove_device() override { return std::nullopt; }

  private:
    FakePlatform& p_;
};

class Nvme : public NvmeTransport {
  public:
    explicit Nvme(FakePlatform& p) : p_(p) {}
    // As the installed system's transport would.
    bool marks_last_segment() const override { return p_.modules->system == "Windows"; }
    int pass_through(Handle h, int cmd, int feature, std::uint64_t lba, Buf buf,
                     int flag) override {
        // NVMe-shaped calls record devhead -1, no taskfile and a zero timeout.
        FakeCall c{h, cmd, feature, -1, lba, buf.size(), flag, false};
        p_.calls.push_back(c);
        // The hook sees the buffer before the result is taken, so it can fill it in place of a
        // drive.
        if (p_.on_call) p_.on_call(c, buf);
        return p_.next_result();
    }
    std::optional<std::string> get_port_name(const std::string& name) override {
        return "port-of-" + name;
    }

  private:
    FakePlatform& p_;
};

class Ata : public AtaTransport {
  public:
    explicit Ata(FakePlatform& p) : p_(p) {}
    int pass_through(Handle h, int cmd, int feature, int devhead, std::uint64_t lba, Buf buf,
                     int flag, ATA_TASKFILE* tf, unsigned timeout_s) override {
        FakeCall c{h, cmd, feature, devhead, lba, buf.size(), flag, tf != nullptr, timeout_s};
        p_.calls.push_back(c);
        if (p_.on_call) p_.on_call(c, buf);
        // The taskfile hook runs only when the caller passed a taskfile, and always after on_call.
        if (tf && p_.on_taskfile) p_.on_taskfile(c, *tf);
        return p_.next_result();
    }

  private:
    FakePlatform& p_;
};

}  // namespace

// One Nvme object fills both the nvme and asm236x slots and one Ata object fills scsi, ata and
// cypress, so all of them share calls and results. The objects keep a reference to this
// FakePlatform, which therefore has to outlive every holder of modules.
FakePlatform::FakePlatform() : modules(std::make_shared<PlatformModules>()) {
    modules->system = "Linux";
    auto d = std::make_shared<Device>(*this);
    auto n = std::make_shared<Nvme>(*this);
    auto a = std::make_shared<Ata>(*this);
    modules->device = d.get();
    modules->nvme = n.get();
    modules->asm236x = n.get();
    modules->scsi = a.get();
    modules->ata = a.get();
    modules->cypress = a.get();
    // owned keeps the three objects alive as long as modules lives, since the slots above are raw
    // pointers.
    modules->owned = {d, n, a};
}

int FakePlatform::next_result() {
    if (results.empty()) return 0;
    const int r = results.front();
    results.pop_front();
    return r;
}

}  // namespace ssd::test
