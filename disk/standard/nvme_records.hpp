#pragma once
// The standard NVMe records the command set reads: Identify Controller, Identify Namespace and
// the SMART / Health Information log. Each is exactly the transfer length of the command that
// carries it (4096 bytes), little-endian, zero-initialised, and filled by copying the drive's
// bytes over it; 128-bit counters are two 64-bit halves, low half first.
#include <bit>
#include <cstddef>
#include <cstdint>

namespace ssd {

// The records are filled and read by copying bytes, so the host must be little-endian like
// the drive.
static_assert(std::endian::native == std::endian::little);

#pragma pack(push, 1)

// Identify Controller data structure (CNS 01h).
struct NVME_ID_CTRL {
    std::uint16_t VID = 0;              // PCI vendor id
    std::uint16_t SSVID = 0;            // PCI subsystem vendor id
    std::uint8_t SN[20] = {};           // serial number, ASCII, space padded
    std::uint8_t MN[40] = {};           // model number, ASCII, space padded
    std::uint8_t FR[8] = {};            // firmware revision, ASCII, space padded
    std::uint8_t RAB = 0;               // recommended arbitration burst
    std::uint8_t IEEE[3] = {};          // IEEE OUI identifier
    std::uint8_t CMIC = 0;              // multi-path I/O and namespace sharing
    std::uint8_t MDTS = 0;              // maximum data transfer size
    std::uint16_t CNTLID = 0;           // controller id
    std::uint32_t VER = 0;              // version
    std::uint32_t RTD3R = 0;            // RTD3 resume latency
    std::uint32_t RTD3E = 0;            // RTD3 entry latency
    std::uint32_t OAES = 0;             // optional asynchronous events supported
    std::uint32_t CTRATT = 0;           // controller attributes
    std::uint16_t RRLS = 0;             // read recovery levels supported
    std::uint8_t Reserved0[9] = {};     //
    std::uint8_t CNTRLTYPE = 0;         // controller type
    std::uint8_t FGUID[16] = {};        // FRU globally unique identifier
    std::uint16_t CRDT1 = 0;            // command retry delay times
    std::uint16_t CRDT2 = 0;            //
    std::uint16_t CRDT3 = 0;            //
    std::uint8_t Reserved1[106] = {};   //
    std::uint8_t ReservedMI[16] = {};   // management interface
    std::uint16_t OACS = 0;             // optional admin command support
    std::uint8_t ACL = 0;               // abort command limit
    std::uint8_t AERL = 0;              // asynchronous event request limit
    std::uint8_t FRMW = 0;              // firmware updates
    std::uint8_t LPA = 0;               // log page attributes
    std::uint8_t ELPE = 0;              // error log page entries
    std::uint8_t NPSS = 0;              // number of power states support
    std::uint8_t AVSCC = 0;             // admin vendor specific command configuration
    std::uint8_t APSTA = 0;             // autonomous power state transition attributes
    std::uint16_t WCTEMP = 0;           // warning composite temperature threshold
    std::uint16_t CCTEMP = 0;           // critical composite temperature threshold
    std::uint16_t MTFA = 0;             // maximum time for firmware activation
    std::uint32_t HMPRE = 0;            // host memory buffer preferred size
    std::uint32_t HMMIN = 0;            // host memory buffer minimum size
    std::uint64_t TNVMCAP[2] = {0, 0};  // total NVM capacity
    std::uint64_t UNVMCAP[2] = {0, 0};  // unallocated NVM capacity
    std::uint32_t RPMBS = 0;            // replay protected memory block support
    std::uint16_t EDSTT = 0;            // extended device self-test time
    std::uint8_t DSTO = 0;              // device self-test options
    std::uint8_t FWUG = 0;              // firmware update granularity
    std::uint16_t KAS = 0;              // keep alive support
    std::uint16_t HCTMA = 0;            // host controlled thermal management attributes
    std::uint16_t MNTMT = 0;            // minimum thermal management temperature
    std::uint16_t MXTMT = 0;            // maximum thermal management temperature
    std::uint32_t SANICAP = 0;          // sanitize capabilities
    std::uint32_t HMMINDS = 0;          // host memory buffer minimum descriptor entry size
    std::uint16_t HMMAXD = 0;           // host memory maximum descriptors entries
    std::uint16_t NSETIDMAX = 0;        // NVM set identifier maximum
    std::uint16_t ENDGIDMAX = 0;        // endurance group identifier maximum
    std::uint8_t ANATT = 0;             // ANA transition time
    std::uint8_t ANACAP = 0;            // asymmetric namespace access capabilities
    std::uint32_t ANAGRPMAX = 0;        // ANA group identifier maximum
    std::uint32_t NANAGRPID = 0;        // number of ANA group identifiers
    std::uint32_t PELS = 0;             // persistent event log size
    std::uint8_t Reserved2[156] = {};   //
    std::uint8_t SQES = 0;              // submission queue entry size
    std::uint8_t CQES = 0;              // completion queue entry size
    std::uint16_t MAXCMD = 0;           // maximum outstanding commands
    std::uint32_t NN = 0;               // number of namespaces
    std::uint16_t ONCS = 0;             // optional NVM command support
    std::uint16_t FUSES = 0;            // fused operation support
    std::uint8_t FNA = 0;               // format NVM attributes
    std::uint8_t VWC = 0;               // volatile write cache
    std::uint16_t AWUN = 0;             // atomic write unit normal
    std::uint16_t AWUPF = 0;            // atomic write unit power fail
    std::uint8_t NVSCC = 0;             // NVM vendor specific command configuration
    std::uint8_t NWPC = 0;              // namespace write protection capabilities
    std::uint16_t ACWU = 0;             // atomic compare and write unit
    std::uint8_t Reserved3[2] = {};     //
    std::uint32_t SGLS = 0;             // SGL support
    std::uint32_t MNAN = 0;             // maximum number of allowed namespaces
    std::uint8_t Reserved4[224] = {};   //
    std::uint8_t SUBNQN[256] = {};      // NVM subsystem NVMe qualified name
    std::uint8_t Reserved5[768] = {};   //
    std::uint8_t ReservedOF[256] = {};  // NVMe over Fabrics
    std::uint8_t PSD[32][32] = {};      // power state descriptors 0 to 31
    std::uint8_t VS[1024] = {};         // vendor specific
};

// One entry of the LBA format table of Identify Namespace.
struct NVME_LBA_FORMAT {
    std::uint16_t MS = 0;    // metadata size
    std::uint8_t LBADS = 0;  // LBA data size, a power of two
    std::uint8_t RP = 0;     // relative performance (bits 1:0)
};

// Identify Namespace data structure (CNS 00h).
struct NVME_ID_NAMESPACE {
    std::uint64_t NSZE = 0;            // namespace size in logical blocks
    std::uint64_t NCAP = 0;            // namespace capacity
    std::uint64_t NUSE = 0;            // namespace utilization
    std::uint8_t NSFEAT = 0;           // namespace features
    std::uint8_t NLBAF = 0;            // number of LBA formats, zero-based
    std::uint8_t FLBAS = 0;            // formatted LBA size: bits 3:0 select the format
    std::uint8_t MC = 0;               // metadata capabilities
    std::uint8_t DPC = 0;              // end-to-end data protection capabilities
    std::uint8_t DPS = 0;              // end-to-end data protection type settings
    std::uint8_t NMIC = 0;             // namespace multi-path I/O and sharing
    std::uint8_t RESCAP = 0;           // reservation capabilities
    std::uint8_t FPI = 0;              // format progress indicator
    std::uint8_t DLFEAT = 0;           // deallocate logical block features
    std::uint16_t NAWUN = 0;           // namespace atomic write unit normal
    std::uint16_t NAWUPF = 0;          // namespace atomic write unit power fail
    std::uint16_t NACWU = 0;           // namespace atomic compare and write unit
    std::uint16_t NABSN = 0;           // namespace atomic boundary size normal
    std::uint16_t NABO = 0;            // namespace atomic boundary offset
    std::uint16_t NABSPF = 0;          // namespace atomic boundary size power fail
    std::uint16_t NOIOB = 0;           // namespace optimal I/O boundary
    std::uint64_t NVMCAP[2] = {0, 0};  // NVM capacity
    std::uint16_t NPWG = 0;            // preferred write granularity
    std::uint16_t NPWA = 0;            // preferred write alignment
    std::uint16_t NPDG = 0;            // preferred deallocate granularity
    std::uint16_t NPDA = 0;            // preferred deallocate alignment
    std::uint16_t NOWS = 0;            // optimal write size
    std::uint8_t Reserved0[18] = {};   //
    std::uint32_t ANAGRPID = 0;        // ANA group identifier
    std::uint8_t Reserved1[3] = {};    //
    std::uint8_t NSATTR = 0;           // namespace attributes
    std::uint16_t NVMSETID = 0;        // NVM set identifier
    std::uint16_t ENDGID = 0;          // endurance group identifier
    std::uint8_t NGUID[16] = {};       // namespace globally unique identifier
    std::uint8_t EUI64[8] = {};        // IEEE extended unique identifier
    NVME_LBA_FORMAT LBAF[16] = {};     // LBA formats 0 to 15
    std::uint8_t Reserved2[192] = {};  //
    std::uint8_t VS[3712] = {};        // vendor specific
};

// SMART / Health Information log page (log identifier 02h, 512 bytes), followed by reserved
// bytes up to the 4096-byte transfer the tool reads.
struct NVME_STANDARD_SMART_STRUCT {
    // Bit 0 spare space, 1 temperature, 2 media or internal error, 3 read-only mode,
    // 4 volatile memory backup failure.
    std::uint8_t CriticalWarning = 0;
    std::uint16_t CompositeTemperature = 0;  // kelvin
    std::uint8_t AvailableSpare = 0;         // percent
    std::uint8_t AvailableSpareThreshold = 0;
    std::uint8_t PercentageUsed = 0;
    std::uint8_t EnduranceGroupCriticalWarningSummary = 0;
    std::uint8_t Reserved0[25] = {};
    std::uint64_t DataUnitsRead[2] = {0, 0};
    std::uint64_t DataUnitsWritten[2] = {0, 0};
    std::uint64_t HostReadCommands[2] = {0, 0};
    std::uint64_t HostWriteCommands[2] = {0, 0};
    std::uint64_t ControllerBusyTime[2] = {0, 0};
    std::uint64_t PowerCycles[2] = {0, 0};
    std::uint64_t PowerOnHours[2] = {0, 0};
    std::uint64_t UnsafeShutdowns[2] = {0, 0};
    std::uint64_t MediaErrors[2] = {0, 0};
    std::uint64_t NumberOfErrorInformationLogEntries[2] = {0, 0};
    std::uint32_t WarningCompositeTemperatureTime = 0;   // minutes
    std::uint32_t CriticalCompositeTemperatureTime = 0;  // minutes
    std::uint16_t TemperatureSensor[8] = {};             // kelvin, sensors 1 to 8
    std::uint32_t ThermalManagementTemperature1TransitionCount = 0;
    std::uint32_t ThermalManagementTemperature2TransitionCount = 0;
    std::uint32_t TotalTimeForThermalManagementTemperature1 = 0;
    std::uint32_t TotalTimeForThermalManagementTemperature2 = 0;
    std::uint8_t Reserved1[280] = {};
    std::uint8_t Reserved2[3584] = {};
};

#pragma pack(pop)

static_assert(offsetof(NVME_ID_CTRL, VID) == 0);
static_assert(offsetof(NVME_ID_CTRL, SSVID) == 2);
static_assert(offsetof(NVME_ID_CTRL, SN) == 4);
static_assert(offsetof(NVME_ID_CTRL, MN) == 24);
static_assert(offsetof(NVME_ID_CTRL, FR) == 64);
static_assert(offsetof(NVME_ID_CTRL, RAB) == 72);
static_assert(offsetof(NVME_ID_CTRL, IEEE) == 73);
static_assert(offsetof(NVME_ID_CTRL, CMIC) == 76);
static_assert(offsetof(NVME_ID_CTRL, MDTS) == 77);
static_assert(offsetof(NVME_ID_CTRL, CNTLID) == 78);
static_assert(offsetof(NVME_ID_CTRL, VER) == 80);
static_assert(offsetof(NVME_ID_CTRL, RTD3R) == 84);
static_assert(offsetof(NVME_ID_CTRL, RTD3E) == 88);
static_assert(offsetof(NVME_ID_CTRL, OAES) == 92);
static_assert(offsetof(NVME_ID_CTRL, CTRATT) == 96);
static_assert(offsetof(NVME_ID_CTRL, RRLS) == 100);
static_assert(offsetof(NVME_ID_CTRL, Reserved0) == 102);
static_assert(offsetof(NVME_ID_CTRL, CNTRLTYPE) == 111);
static_assert(offsetof(NVME_ID_CTRL, FGUID) == 112);
static_assert(offsetof(NVME_ID_CTRL, CRDT1) == 128);
static_assert(offsetof(NVME_ID_CTRL, CRDT2) == 130);
static_assert(offsetof(NVME_ID_CTRL, CRDT3) == 132);
static_assert(offsetof(NVME_ID_CTRL, Reserved1) == 134);
static_assert(offsetof(NVME_ID_CTRL, ReservedMI) == 240);
static_assert(offsetof(NVME_ID_CTRL, OACS) == 256);
static_assert(offsetof(NVME_ID_CTRL, ACL) == 258);
static_assert(offsetof(NVME_ID_CTRL, AERL) == 259);
static_assert(offsetof(NVME_ID_CTRL, FRMW) == 260);
static_assert(offsetof(NVME_ID_CTRL, LPA) == 261);
static_assert(offsetof(NVME_ID_CTRL, ELPE) == 262);
static_assert(offsetof(NVME_ID_CTRL, NPSS) == 263);
static_assert(offsetof(NVME_ID_CTRL, AVSCC) == 264);
static_assert(offsetof(NVME_ID_CTRL, APSTA) == 265);
static_assert(offsetof(NVME_ID_CTRL, WCTEMP) == 266);
static_assert(offsetof(NVME_ID_CTRL, CCTEMP) == 268);
static_assert(offsetof(NVME_ID_CTRL, MTFA) == 270);
static_assert(offsetof(NVME_ID_CTRL, HMPRE) == 272);
static_assert(offsetof(NVME_ID_CTRL, HMMIN) == 276);
static_assert(offsetof(NVME_ID_CTRL, TNVMCAP) == 280);
static_assert(offsetof(NVME_ID_CTRL, UNVMCAP) == 296);
static_assert(offsetof(NVME_ID_CTRL, RPMBS) == 312);
static_assert(offsetof(NVME_ID_CTRL, EDSTT) == 316);
static_assert(offsetof(NVME_ID_CTRL, DSTO) == 318);
static_assert(offsetof(NVME_ID_CTRL, FWUG) == 319);
static_assert(offsetof(NVME_ID_CTRL, KAS) == 320);
static_assert(offsetof(NVME_ID_CTRL, HCTMA) == 322);
static_assert(offsetof(NVME_ID_CTRL, MNTMT) == 324);
static_assert(offsetof(NVME_ID_CTRL, MXTMT) == 326);
static_assert(offsetof(NVME_ID_CTRL, SANICAP) == 328);
static_assert(offsetof(NVME_ID_CTRL, HMMINDS) == 332);
static_assert(offsetof(NVME_ID_CTRL, HMMAXD) == 336);
static_assert(offsetof(NVME_ID_CTRL, NSETIDMAX) == 338);
static_assert(offsetof(NVME_ID_CTRL, ENDGIDMAX) == 340);
static_assert(offsetof(NVME_ID_CTRL, ANATT) == 342);
static_assert(offsetof(NVME_ID_CTRL, ANACAP) == 343);
static_assert(offsetof(NVME_ID_CTRL, ANAGRPMAX) == 344);
static_assert(offsetof(NVME_ID_CTRL, NANAGRPID) == 348);
static_assert(offsetof(NVME_ID_CTRL, PELS) == 352);
static_assert(offsetof(NVME_ID_CTRL, Reserved2) == 356);
static_assert(offsetof(NVME_ID_CTRL, SQES) == 512);
static_assert(offsetof(NVME_ID_CTRL, CQES) == 513);
static_assert(offsetof(NVME_ID_CTRL, MAXCMD) == 514);
static_assert(offsetof(NVME_ID_CTRL, NN) == 516);
static_assert(offsetof(NVME_ID_CTRL, ONCS) == 520);
static_assert(offsetof(NVME_ID_CTRL, FUSES) == 522);
static_assert(offsetof(NVME_ID_CTRL, FNA) == 524);
static_assert(offsetof(NVME_ID_CTRL, VWC) == 525);
static_assert(offsetof(NVME_ID_CTRL, AWUN) == 526);
static_assert(offsetof(NVME_ID_CTRL, AWUPF) == 528);
static_assert(offsetof(NVME_ID_CTRL, NVSCC) == 530);
static_assert(offsetof(NVME_ID_CTRL, NWPC) == 531);
static_assert(offsetof(NVME_ID_CTRL, ACWU) == 532);
static_assert(offsetof(NVME_ID_CTRL, Reserved3) == 534);
static_assert(offsetof(NVME_ID_CTRL, SGLS) == 536);
static_assert(offsetof(NVME_ID_CTRL, MNAN) == 540);
static_assert(offsetof(NVME_ID_CTRL, Reserved4) == 544);
static_assert(offsetof(NVME_ID_CTRL, SUBNQN) == 768);
static_assert(offsetof(NVME_ID_CTRL, Reserved5) == 1024);
static_assert(offsetof(NVME_ID_CTRL, ReservedOF) == 1792);
static_assert(offsetof(NVME_ID_CTRL, PSD) == 2048);
static_assert(offsetof(NVME_ID_CTRL, VS) == 3072);
static_assert(sizeof(NVME_ID_CTRL) == 4096);

static_assert(offsetof(NVME_LBA_FORMAT, MS) == 0);
static_assert(offsetof(NVME_LBA_FORMAT, LBADS) == 2);
static_assert(offsetof(NVME_LBA_FORMAT, RP) == 3);
static_assert(sizeof(NVME_LBA_FORMAT) == 4);

static_assert(offsetof(NVME_ID_NAMESPACE, NSZE) == 0);
static_assert(offsetof(NVME_ID_NAMESPACE, NCAP) == 8);
static_assert(offsetof(NVME_ID_NAMESPACE, NUSE) == 16);
static_assert(offsetof(NVME_ID_NAMESPACE, NSFEAT) == 24);
static_assert(offsetof(NVME_ID_NAMESPACE, NLBAF) == 25);
static_assert(offsetof(NVME_ID_NAMESPACE, FLBAS) == 26);
static_assert(offsetof(NVME_ID_NAMESPACE, MC) == 27);
static_assert(offsetof(NVME_ID_NAMESPACE, DPC) == 28);
static_assert(offsetof(NVME_ID_NAMESPACE, DPS) == 29);
static_assert(offsetof(NVME_ID_NAMESPACE, NMIC) == 30);
static_assert(offsetof(NVME_ID_NAMESPACE, RESCAP) == 31);
static_assert(offsetof(NVME_ID_NAMESPACE, FPI) == 32);
static_assert(offsetof(NVME_ID_NAMESPACE, DLFEAT) == 33);
static_assert(offsetof(NVME_ID_NAMESPACE, NAWUN) == 34);
static_assert(offsetof(NVME_ID_NAMESPACE, NAWUPF) == 36);
static_assert(offsetof(NVME_ID_NAMESPACE, NACWU) == 38);
static_assert(offsetof(NVME_ID_NAMESPACE, NABSN) == 40);
static_assert(offsetof(NVME_ID_NAMESPACE, NABO) == 42);
static_assert(offsetof(NVME_ID_NAMESPACE, NABSPF) == 44);
static_assert(offsetof(NVME_ID_NAMESPACE, NOIOB) == 46);
static_assert(offsetof(NVME_ID_NAMESPACE, NVMCAP) == 48);
static_assert(offsetof(NVME_ID_NAMESPACE, NPWG) == 64);
static_assert(offsetof(NVME_ID_NAMESPACE, NPWA) == 66);
static_assert(offsetof(NVME_ID_NAMESPACE, NPDG) == 68);
static_assert(offsetof(NVME_ID_NAMESPACE, NPDA) == 70);
static_assert(offsetof(NVME_ID_NAMESPACE, NOWS) == 72);
static_assert(offsetof(NVME_ID_NAMESPACE, Reserved0) == 74);
static_assert(offsetof(NVME_ID_NAMESPACE, ANAGRPID) == 92);
static_assert(offsetof(NVME_ID_NAMESPACE, Reserved1) == 96);
static_assert(offsetof(NVME_ID_NAMESPACE, NSATTR) == 99);
static_assert(offsetof(NVME_ID_NAMESPACE, NVMSETID) == 100);
static_assert(offsetof(NVME_ID_NAMESPACE, ENDGID) == 102);
static_assert(offsetof(NVME_ID_NAMESPACE, NGUID) == 104);
static_assert(offsetof(NVME_ID_NAMESPACE, EUI64) == 120);
static_assert(offsetof(NVME_ID_NAMESPACE, LBAF) == 128);
static_assert(offsetof(NVME_ID_NAMESPACE, Reserved2) == 192);
static_assert(offsetof(NVME_ID_NAMESPACE, VS) == 384);
static_assert(sizeof(NVME_ID_NAMESPACE) == 4096);

static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, CriticalWarning) == 0);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, CompositeTemperature) == 1);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, AvailableSpare) == 3);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, AvailableSpareThreshold) == 4);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, PercentageUsed) == 5);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, EnduranceGroupCriticalWarningSummary) == 6);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, Reserved0) == 7);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, DataUnitsRead) == 32);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, DataUnitsWritten) == 48);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, HostReadCommands) == 64);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, HostWriteCommands) == 80);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, ControllerBusyTime) == 96);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, PowerCycles) == 112);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, PowerOnHours) == 128);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, UnsafeShutdowns) == 144);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, MediaErrors) == 160);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, NumberOfErrorInformationLogEntries) == 176);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, WarningCompositeTemperatureTime) == 192);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, CriticalCompositeTemperatureTime) == 196);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, TemperatureSensor) == 200);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, ThermalManagementTemperature1TransitionCount) ==
              216);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, ThermalManagementTemperature2TransitionCount) ==
              220);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, TotalTimeForThermalManagementTemperature1) ==
              224);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, TotalTimeForThermalManagementTemperature2) ==
              228);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, Reserved1) == 232);
static_assert(offsetof(NVME_STANDARD_SMART_STRUCT, Reserved2) == 512);
static_assert(sizeof(NVME_STANDARD_SMART_STRUCT) == 4096);

}  // namespace ssd
