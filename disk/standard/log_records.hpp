#pragma once
// Records of the drive's event log and panic image, of a diagnostic run and of the media
// self-test. Little-endian, naturally aligned, not packed. Tables inside the event log and the
// panic image are located by counts and offsets the drive writes; the helpers here check them
// against the buffer actually received.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/bytes.hpp"

namespace ssd {

// The event log is a run of 16-byte slots: slot 0 is the log header (the first 16 bytes of
// EVENT_LOG_HEADER), slots 1 to maxSupportedLogEntryCnt hold the entries.
struct EVENT_LOG_HEADER {
    std::uint16_t signature = 0;  // EVENT_LOG_SIGNATURE marks a valid log
    std::uint16_t version = 0;
    std::uint16_t currNotificationEventIdx = 0;
    std::uint16_t currCriticalEventIdx = 0;
    std::uint32_t currTimeStamp = 0;
    std::uint32_t maxSupportedLogEntryCnt = 0;  // entry slots, the header slot not counted
    // When the header is read with all its 4096 bytes these are the first 255 entry slots.
    std::uint8_t padding[4080] = {};
};

static_assert(offsetof(EVENT_LOG_HEADER, signature) == 0);
static_assert(offsetof(EVENT_LOG_HEADER, version) == 2);
static_assert(offsetof(EVENT_LOG_HEADER, currNotificationEventIdx) == 4);
static_assert(offsetof(EVENT_LOG_HEADER, currCriticalEventIdx) == 6);
static_assert(offsetof(EVENT_LOG_HEADER, currTimeStamp) == 8);
static_assert(offsetof(EVENT_LOG_HEADER, maxSupportedLogEntryCnt) == 12);
static_assert(offsetof(EVENT_LOG_HEADER, padding) == 16);
static_assert(sizeof(EVENT_LOG_HEADER) == 4096);

inline constexpr std::uint16_t EVENT_LOG_SIGNATURE = 0xEB90;
inline constexpr std::size_t EVENT_LOG_SLOT_SIZE = 16;

// An event of the SATA family's log.
struct EVENT_LOG_ENTRY {
    std::uint32_t timeStamp = 0;
    std::uint16_t eventId = 0;
    std::uint16_t rsvd = 0;
    std::uint32_t param1 = 0;
    std::uint32_t param2 = 0;
};

static_assert(offsetof(EVENT_LOG_ENTRY, timeStamp) == 0);
static_assert(offsetof(EVENT_LOG_ENTRY, eventId) == 4);
static_assert(offsetof(EVENT_LOG_ENTRY, rsvd) == 6);
static_assert(offsetof(EVENT_LOG_ENTRY, param1) == 8);
static_assert(offsetof(EVENT_LOG_ENTRY, param2) == 12);
static_assert(sizeof(EVENT_LOG_ENTRY) == 16);

// An event of the NVMe family's log: the same fields in another order, plus header and CPU.
struct N1_EVENT_LOG_ENTRY {
    std::uint32_t timeStamp = 0;
    std::uint32_t param1 = 0;
    std::uint32_t param2 = 0;
    std::uint16_t eventId = 0;
    std::uint8_t header = 0;
    std::uint8_t cpuId = 0;
};

static_assert(offsetof(N1_EVENT_LOG_ENTRY, timeStamp) == 0);
static_assert(offsetof(N1_EVENT_LOG_ENTRY, param1) == 4);
static_assert(offsetof(N1_EVENT_LOG_ENTRY, param2) == 8);
static_assert(offsetof(N1_EVENT_LOG_ENTRY, eventId) == 12);
static_assert(offsetof(N1_EVENT_LOG_ENTRY, header) == 14);
static_assert(offsetof(N1_EVENT_LOG_ENTRY, cpuId) == 15);
static_assert(sizeof(N1_EVENT_LOG_ENTRY) == 16);

// Bytes a log of `count` entries occupies from its start, the header slot included. A reader
// that transfers only 16 x count bytes (rounded up) can miss the last entry; this is the
// length that holds them all.
constexpr std::uint64_t event_log_bytes(std::uint32_t count) {
    return EVENT_LOG_SLOT_SIZE * (std::uint64_t{count} + 1);
}

// The first `count` entries of a log read from its start (a log of no entries needs no
// bytes at all). Throws bounds_error, before allocating anything, when the entries reach past
// the bytes received.
template <typename Entry>
std::vector<Entry> event_log_entries(CBuf log, std::uint32_t count) {
    static_assert(std::is_same_v<Entry, EVENT_LOG_ENTRY> ||
                  std::is_same_v<Entry, N1_EVENT_LOG_ENTRY>);
    if (count == 0) return {};
    if (event_log_bytes(count) > log.size())
        throw bounds_error("event log of " + std::to_string(count) + " entries past a buffer of " +
                           std::to_string(log.size()) + " bytes");
    std::vector<Entry> entries;
    entries.reserve(count);
    for (std::size_t i = 1; i <= count; ++i)
        entries.push_back(read_record<Entry>(log, i * EVENT_LOG_SLOT_SIZE));
    return entries;
}

// The panic image begins with this header; the header proper is the first 64 bytes.
struct PANIC_HEADER {
    std::uint32_t magicNum = 0;  // not checked
    std::uint32_t headerVersion = 0;
    std::uint32_t headerSize = 0;
    std::uint32_t payloadSize = 0;
    std::uint32_t maxPayloadSize = 0;
    std::uint32_t sectionEntries = 0;
    std::uint32_t sectionTableOffset = 0;  // from the start of the image
    std::uint32_t sectionHeaderSize = 0;
    std::uint32_t exceptionCpu = 0;
    std::uint8_t firmwareRevision[8] = {};  // text
    std::uint32_t dataEncoding = 0;
    std::uint32_t flags = 0;
    std::uint32_t rsvd0 = 0;
    std::uint32_t rsvd1 = 0;
    std::uint32_t rsvd2 = 0;
    std::uint8_t padding[4032] = {};
};

static_assert(offsetof(PANIC_HEADER, magicNum) == 0);
static_assert(offsetof(PANIC_HEADER, headerVersion) == 4);
static_assert(offsetof(PANIC_HEADER, headerSize) == 8);
static_assert(offsetof(PANIC_HEADER, payloadSize) == 12);
static_assert(offsetof(PANIC_HEADER, maxPayloadSize) == 16);
static_assert(offsetof(PANIC_HEADER, sectionEntries) == 20);
static_assert(offsetof(PANIC_HEADER, sectionTableOffset) == 24);
static_assert(offsetof(PANIC_HEADER, sectionHeaderSize) == 28);
static_assert(offsetof(PANIC_HEADER, exceptionCpu) == 32);
static_assert(offsetof(PANIC_HEADER, firmwareRevision) == 36);
static_assert(offsetof(PANIC_HEADER, dataEncoding) == 44);
static_assert(offsetof(PANIC_HEADER, flags) == 48);
static_assert(offsetof(PANIC_HEADER, rsvd0) == 52);
static_assert(offsetof(PANIC_HEADER, rsvd1) == 56);
static_assert(offsetof(PANIC_HEADER, rsvd2) == 60);
static_assert(offsetof(PANIC_HEADER, padding) == 64);
static_assert(sizeof(PANIC_HEADER) == 4096);

inline constexpr std::size_t PANIC_HEADER_PROPER_SIZE = offsetof(PANIC_HEADER, padding);

struct PANIC_SECTION_HEADER {
    std::uint32_t type = 0;  // PANIC_SECTION_TYPE_LOG: the panic log text
    std::uint32_t flags = 0;
    std::uint32_t dataOffset = 0;  // from the start of the image
    std::uint32_t dataSize = 0;
    std::uint32_t value = 0;
};

static_assert(offsetof(PANIC_SECTION_HEADER, type) == 0);
static_assert(offsetof(PANIC_SECTION_HEADER, flags) == 4);
static_assert(offsetof(PANIC_SECTION_HEADER, dataOffset) == 8);
static_assert(offsetof(PANIC_SECTION_HEADER, dataSize) == 12);
static_assert(offsetof(PANIC_SECTION_HEADER, value) == 16);
static_assert(sizeof(PANIC_SECTION_HEADER) == 20);

inline constexpr std::uint32_t PANIC_SECTION_TYPE_LOG = 4;

// The header of a panic image. An image can be shorter than the 4096-byte record (the SATA
// family rounds it to 512 bytes): what the image holds is copied and the rest stays zero.
// Throws bounds_error when the image does not hold the 64-byte header proper.
PANIC_HEADER read_panic_header(CBuf image);

// The section table of a panic image: sectionEntries headers of 20 bytes at
// sectionTableOffset. sectionHeaderSize is not used to step through the table; the entries
// are always 20 bytes apart. Throws bounds_error, before allocating, when the table reaches
// past the image.
std::vector<PANIC_SECTION_HEADER> panic_section_table(CBuf image);

// A section's data inside the image; bounds_error when it reaches past the image.
CBuf panic_section_data(CBuf image, const PANIC_SECTION_HEADER& section);

// One die's result in a diagnostic report.
struct DIAG_NAND_INFO {
    std::uint8_t die = 0;
    std::uint8_t chn = 0;
    std::uint8_t dev = 0;  // chip enable
    std::uint8_t err = 0;
};

static_assert(offsetof(DIAG_NAND_INFO, die) == 0);
static_assert(offsetof(DIAG_NAND_INFO, chn) == 1);
static_assert(offsetof(DIAG_NAND_INFO, dev) == 2);
static_assert(offsetof(DIAG_NAND_INFO, err) == 3);
static_assert(sizeof(DIAG_NAND_INFO) == 4);

// Diagnostic mode's report of its DRAM, NOR-flash and NAND tests.
struct DIAG_INFO {
    std::uint32_t magicNumber = 0;
    std::uint32_t headerSize = 0;
    std::uint32_t headerVersion = 0;
    std::uint32_t playloadSize = 0;
    std::uint32_t progress = 0;
    std::uint32_t status = 0;
    std::uint32_t error = 0;
    std::uint32_t dramStatus = 0;
    std::uint32_t dramError = 0;
    std::uint32_t dramTime = 0;
    std::uint32_t dramCapacity = 0;
    std::uint32_t dramType = 0;
    std::uint32_t norStatus = 0;
    std::uint32_t norError = 0;
    std::uint32_t norTime = 0;
    std::uint32_t norID = 0;
    std::uint32_t norCapacity = 0;
    std::uint32_t nandStatus = 0;
    std::uint32_t nandError = 0;
    std::uint32_t nandTime = 0;
    std::uint8_t nandID[8] = {};
    std::uint32_t nandDies = 0;
    std::uint32_t nandCapacity = 0;
    DIAG_NAND_INFO nandDetails[104] = {};
};

static_assert(offsetof(DIAG_INFO, magicNumber) == 0);
static_assert(offsetof(DIAG_INFO, headerSize) == 4);
static_assert(offsetof(DIAG_INFO, headerVersion) == 8);
static_assert(offsetof(DIAG_INFO, playloadSize) == 12);
static_assert(offsetof(DIAG_INFO, progress) == 16);
static_assert(offsetof(DIAG_INFO, status) == 20);
static_assert(offsetof(DIAG_INFO, error) == 24);
static_assert(offsetof(DIAG_INFO, dramStatus) == 28);
static_assert(offsetof(DIAG_INFO, dramError) == 32);
static_assert(offsetof(DIAG_INFO, dramTime) == 36);
static_assert(offsetof(DIAG_INFO, dramCapacity) == 40);
static_assert(offsetof(DIAG_INFO, dramType) == 44);
static_assert(offsetof(DIAG_INFO, norStatus) == 48);
static_assert(offsetof(DIAG_INFO, norError) == 52);
static_assert(offsetof(DIAG_INFO, norTime) == 56);
static_assert(offsetof(DIAG_INFO, norID) == 60);
static_assert(offsetof(DIAG_INFO, norCapacity) == 64);
static_assert(offsetof(DIAG_INFO, nandStatus) == 68);
static_assert(offsetof(DIAG_INFO, nandError) == 72);
static_assert(offsetof(DIAG_INFO, nandTime) == 76);
static_assert(offsetof(DIAG_INFO, nandID) == 80);
static_assert(offsetof(DIAG_INFO, nandDies) == 88);
static_assert(offsetof(DIAG_INFO, nandCapacity) == 92);
static_assert(offsetof(DIAG_INFO, nandDetails) == 96);
static_assert(sizeof(DIAG_INFO) == 512);

// The per-die results the report holds: the first nandDies entries. Throws bounds_error when
// the drive reports more dies than the record has entries.
std::span<const DIAG_NAND_INFO> diag_nand_details(const DIAG_INFO& info);

// Media self-test configuration written in the SATA family's test mode; every field the
// tool does not set stays 0.
struct MST_CFG {
    std::uint32_t magicNum = 0;
    std::uint32_t version = 0;
    std::uint32_t lapRequired = 0;
    std::uint32_t testPattern = 0;
    std::uint32_t dataPattern = 0;
    std::uint32_t eraseDisable = 0;
    std::uint32_t programDisable = 0;
    std::uint32_t readDisable = 0;
    std::uint32_t readRetryDisable = 0;
    std::uint32_t slcModeEnable = 0;
    std::uint32_t skipFbbEnable = 0;
    std::uint32_t updateTestMbbDisable = 0;
    std::uint32_t updateMbbDisable = 0;
    std::uint32_t debugModeEnable = 0;
    std::uint32_t debugBlockNum = 0;
    std::uint32_t debugPageNum = 0;
    std::uint32_t planeNbbRatio = 0;
    std::uint32_t planeFbbRatio = 0;
    std::uint32_t startWithCmd = 0;
    std::uint32_t stopWhenError = 0;
    std::uint32_t rebootAfterTest = 0;
    std::uint32_t nandTestDisable = 0;
    std::uint32_t imageCopyEnable = 0;
    std::uint32_t metaDataFillEnable = 0;
    std::uint32_t dramTestEnable = 0;
    std::uint32_t dramTestCycles = 0;
    std::uint32_t dramTestMode = 0;
    std::uint32_t dramRsvd = 0;
    std::uint32_t retryLimit = 0;
    std::uint32_t slcBlockRatio = 0;
    std::uint32_t chipTbbRatio = 0;
    std::uint32_t diskTbbRatio = 0;
    std::uint8_t planeNbbCheckEnable = 0;
    std::uint8_t planeFbbCheckEnable = 0;
    std::uint8_t chipTbbCheckEnable = 0;
    std::uint8_t diskTbbCheckEnable = 0;
    std::uint32_t slcBlockNum = 0;
    std::uint8_t rsvd[376] = {};
};

static_assert(offsetof(MST_CFG, magicNum) == 0);
static_assert(offsetof(MST_CFG, version) == 4);
static_assert(offsetof(MST_CFG, lapRequired) == 8);
static_assert(offsetof(MST_CFG, testPattern) == 12);
static_assert(offsetof(MST_CFG, dataPattern) == 16);
static_assert(offsetof(MST_CFG, eraseDisable) == 20);
static_assert(offsetof(MST_CFG, programDisable) == 24);
static_assert(offsetof(MST_CFG, readDisable) == 28);
static_assert(offsetof(MST_CFG, readRetryDisable) == 32);
static_assert(offsetof(MST_CFG, slcModeEnable) == 36);
static_assert(offsetof(MST_CFG, skipFbbEnable) == 40);
static_assert(offsetof(MST_CFG, updateTestMbbDisable) == 44);
static_assert(offsetof(MST_CFG, updateMbbDisable) == 48);
static_assert(offsetof(MST_CFG, debugModeEnable) == 52);
static_assert(offsetof(MST_CFG, debugBlockNum) == 56);
static_assert(offsetof(MST_CFG, debugPageNum) == 60);
static_assert(offsetof(MST_CFG, planeNbbRatio) == 64);
static_assert(offsetof(MST_CFG, planeFbbRatio) == 68);
static_assert(offsetof(MST_CFG, startWithCmd) == 72);
static_assert(offsetof(MST_CFG, stopWhenError) == 76);
static_assert(offsetof(MST_CFG, rebootAfterTest) == 80);
static_assert(offsetof(MST_CFG, nandTestDisable) == 84);
static_assert(offsetof(MST_CFG, imageCopyEnable) == 88);
static_assert(offsetof(MST_CFG, metaDataFillEnable) == 92);
static_assert(offsetof(MST_CFG, dramTestEnable) == 96);
static_assert(offsetof(MST_CFG, dramTestCycles) == 100);
static_assert(offsetof(MST_CFG, dramTestMode) == 104);
static_assert(offsetof(MST_CFG, dramRsvd) == 108);
static_assert(offsetof(MST_CFG, retryLimit) == 112);
static_assert(offsetof(MST_CFG, slcBlockRatio) == 116);
static_assert(offsetof(MST_CFG, chipTbbRatio) == 120);
static_assert(offsetof(MST_CFG, diskTbbRatio) == 124);
static_assert(offsetof(MST_CFG, planeNbbCheckEnable) == 128);
static_assert(offsetof(MST_CFG, planeFbbCheckEnable) == 129);
static_assert(offsetof(MST_CFG, chipTbbCheckEnable) == 130);
static_assert(offsetof(MST_CFG, diskTbbCheckEnable) == 131);
static_assert(offsetof(MST_CFG, slcBlockNum) == 132);
static_assert(offsetof(MST_CFG, rsvd) == 136);
static_assert(sizeof(MST_CFG) == 512);

// Media self-test report.
struct MST_INFO {
    std::uint32_t magicNum = 0;
    std::uint32_t version = 0;
    std::uint32_t status = 0;
    std::uint32_t result = 0;
    std::uint32_t rsvd[124] = {};
};

static_assert(offsetof(MST_INFO, magicNum) == 0);
static_assert(offsetof(MST_INFO, version) == 4);
static_assert(offsetof(MST_INFO, status) == 8);
static_assert(offsetof(MST_INFO, result) == 12);
static_assert(offsetof(MST_INFO, rsvd) == 16);
static_assert(sizeof(MST_INFO) == 512);

}  // namespace ssd
