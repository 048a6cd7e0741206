#pragma once
// A machine for the Linux platform tests, laid out as a real kernel shows it: an NVMe
// controller with a partitioned namespace, an AHCI disk and a usb-storage disk (the layouts a
// guest kernel showed), plus bridge, SAS and legacy-ATA disks built the same way.
#include <memory>
#include <string>

#include "tests/support/fake_kernel.hpp"

namespace ssd::test {

struct LinuxMachine {
    std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
    FakeSysfs sys{*kernel};
    std::string nvme0, nvme0n1, nvme10, sda, sdb, sdc, sdd, sde, sdf, sdg;

    static constexpr const char* PCI = "/sys/devices/pci0000:00/";

    LinuxMachine() {
        nvme0 = sys.nvme_controller("nvme0", "0000:00:02.0", 0);
        nvme0n1 = sys.nvme_namespace(nvme0, "nvme0n1", 0);
        sys.partition(nvme0n1, "nvme0n1p1", 259, 1);
        sys.partition(nvme0n1, "nvme0n1p2", 259, 2);
        nvme10 = sys.nvme_controller("nvme10", "0000:00:07.0", 10, "S10NVME");

        const std::string ata = std::string(PCI) + "0000:00:03.0/ata1/host0";
        sys.scsi_host(ata, "ahci");
        sda = sys.scsi_disk(ata + "/target0:0:0/0:0:0:0", "sda", 0, "sg0", 0, "ATA     ",
                            "LAB-SATA-SSD    ");
        sys.partition(sda, "sda1", 8, 1);
        sys.partition(sda, "sda2", 8, 2);

        sdb = usb_disk("2-1", "46f4", "0001", "host6", "sdb", 16, "sg1", 1, "QEMU    ",
                       "QEMU HARDDISK   ");
        sys.partition(sdb, "sdb2", 8, 18);
        // ASM2362 enclosure: known by its USB ids only.
        sdc = usb_disk("2-2", "174c", "2362", "host7", "sdc", 32, "sg2", 2, "ASMT    ",
                       "2362            ");
        // A bridge whose model names it, behind other USB ids.
        sdd = usb_disk("2-3", "152d", "0583", "host8", "sdd", 48, "sg3", 3, "Generic ",
                       "Orvan NVMe      ");
        // ASM2364, the same family.
        sde = usb_disk("2-4", "174c", "2364", "host9", "sde", 64, "sg4", 4, "ASMT    ",
                       "2364            ");

        const std::string sas = std::string(PCI) + "0000:00:05.0/host10";
        sys.scsi_host(sas, "mpt3sas");
        sdf = sys.scsi_disk(sas + "/target10:0:0/10:0:0:0", "sdf", 80, "sg5", 5, "SEAGATE ",
                            "ST4000NM0023    ");
        // A libata host whose path shows no ataN component: its driver tells. The drive
        // runs a service image whose model holds the bridge's model text.
        const std::string piix = std::string(PCI) + "0000:00:01.1/host11";
        sys.scsi_host(piix, "ata_piix");
        sdg = sys.scsi_disk(piix + "/target11:0:0/11:0:0:0", "sdg", 96, "sg6", 6, "ATA     ",
                            "ORVANTIS Boot SA");

        kernel->file("/sys/devices/virtual/mem/null/dev", "1:3\n");
        kernel->link("/sys/dev/char/1:3", "../../devices/virtual/mem/null");
        kernel->node("/dev/null", 1, 3);
        kernel->link("/dev/disk/by-id/usb-ASMT_2362_0000-0:0", "../../sdc");
        kernel->file("/sys/bus/pci/rescan", "");
        kernel->file("/sys/class/dmi/id/board_serial", "  BSN-12345 \n");
    }

    std::string usb_disk(const std::string& port, const std::string& vid, const std::string& pid,
                         const std::string& host, const std::string& disk, unsigned minor,
                         const std::string& sg, unsigned sg_minor, const std::string& vendor,
                         const std::string& model) {
        const std::string usb = std::string(PCI) + "0000:00:04.0/usb2/" + port;
        sys.usb_device(usb, vid, pid);
        const std::string h = usb + "/" + port + ":1.0/" + host;
        sys.scsi_host(h, "uas");
        const std::string n = host.substr(4);
        return sys.scsi_disk(h + "/target" + n + ":0:0/" + n + ":0:0:0", disk, minor, sg, sg_minor,
                             vendor, model);
    }

    void mountinfo(const std::string& root_line) {
        kernel->file("/proc/self/mountinfo",
                     "22 28 0:21 / /proc rw,nosuid - proc proc rw\n" + root_line +
                         "\n"
                         "24 28 0:5 / /dev rw,nosuid shared:2 - devtmpfs udev rw\n");
    }
};

}  // namespace ssd::test
