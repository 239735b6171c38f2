// Driver control from the page: the trace level as debug masks of the WAN
// miniport's trace clients (through the maintenance device), and changed call
// settings pushed to the running miniport with its private request. Every
// call opens and closes its device; every failure is silent.
#include "setup/tazumel/tazumel.h"

#include "proxy/yalmo_priv.h"

#include <cstring>
#include <vector>

namespace {

constexpr const WCHAR* kMaintDevice = u"\\\\.\\Wempt_QALVERN";
constexpr DWORD kMaintControl = 0x80011C0A;
constexpr DWORD kListBytes = 4096;
constexpr DWORD kMaskAnswerBytes = 24;
constexpr uint32_t kCmdListDrivers = 2, kCmdGetMask = 3, kCmdSetMask = 4;
constexpr DWORD kErrorIoPending = 997;
// The name under which the WAN miniport registers its trace clients.
constexpr const char* kMiniportTraceName = "Telbrix";
// The same 20 header bytes precede a record's name in the driver list and the mask in a mask
// answer (20 + 4 = kMaskAnswerBytes). Requiring 25 bytes for a list record keeps the header reads
// in MaintWalkDriverList, at offsets 8 to 13, inside the answer.
constexpr size_t kRecordHeader = 20;
constexpr size_t kMinRecord = 25;
constexpr size_t kMaxInstanceIdChars = 506;
constexpr DWORD kIoctlQueryGlobalStats = 0x00170002;

// Indexed by the logging level, 0 to 4. The page accepts 1 to 4, so the empty mask of level 0
// cannot be chosen there.
constexpr uint32_t kLevelMasks[] = {0x00000000, 0x00040387, 0x00070387, 0x0F3F1387, 0x0F3F3B8F};

// Builds the number byte by byte, lowest first, so p needs no alignment: 87 03 04 00 reads as
// 0x00040387.
uint32_t rd32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t rd16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
void wr32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

HANDLE openMaint() {
    return CreateFileW(kMaintDevice, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

// One maintenance command; false when it failed (the last error says why).
bool maintCommand(HANDLE dev, uint32_t command, uint32_t arg1, uint32_t arg2, uint8_t* out, DWORD outLength,
                  DWORD* returned) {
    // The command block holds the command and two arguments of 4 bytes each; its last 4 bytes stay
    // zero.
    uint8_t in[16] = {};
    wr32(in, command);
    wr32(in + 4, arg1);
    wr32(in + 8, arg2);
    DWORD n = 0;
    BOOL ok = DeviceIoControl(dev, kMaintControl, in, sizeof in, out, outLength, &n, nullptr);
    if (returned) *returned = n;
    return ok != 0;
}

} // namespace

// An unknown level gives 0, the same as level 0, so a caller cannot tell the two apart by the
// result.
uint32_t levelMask(uint32_t level) {
    return level < std::size(kLevelMasks) ? kLevelMasks[level] : 0;
}

// Needs entry->driverId to be set. The mask changes only after a complete answer; on failure it
// keeps what the caller put there.
void MaintGetMask(ListedDriver* entry) {
    HANDLE dev = openMaint();
    if (dev == UM_INVALID_HANDLE_VALUE) return;
    uint8_t answer[kMaskAnswerBytes] = {};
    DWORD n = 0;
    if (maintCommand(dev, kCmdGetMask, entry->driverId, 0, answer, sizeof answer, &n) && n >= kMaskAnswerBytes)
        entry->mask = rd32(answer + kRecordHeader);
    CloseHandle(dev);
}

void MaintSetMask(const ListedDriver* entry) {
    HANDLE dev = openMaint();
    if (dev == UM_INVALID_HANDLE_VALUE) return;
    maintCommand(dev, kCmdSetMask, entry->driverId, entry->mask, nullptr, 0, nullptr);
    CloseHandle(dev);
}

// Fills free entries of list, those with an empty name, from the packed records. The walk ends at
// the first record that fails a check or when no entry is free; entries filled before that remain.
void MaintWalkDriverList(const uint8_t* answer, size_t length, ListedDriver* list, size_t count,
                         void (*getMask)(ListedDriver* entry)) {
    size_t at = 0;
    while (answer && at <= length && length - at >= kMinRecord) {
        const uint8_t* r = answer + at;
        if (rd16(r + 10) != 0xFFFF) break; // not a record of the new form
        // Counts the data after the header. The step to the next record rounds header plus data up
        // to 8 bytes: size 12 gives 39 & ~7 = 32, size 13 gives 40.
        size_t size = rd16(r + 8);
        if (size > length - at - kRecordHeader) break; // its data reach beyond the answer
        const uint8_t* text = r + kRecordHeader;
        size_t limit = size < kListedNameChars ? size : kListedNameChars;
        // The terminator must lie within both the record's data and the room of a listed name.
        // With size 0 the limit is 0, nothing is found and the walk ends.
        const void* nul = std::memchr(text, 0, limit);
        if (!nul) break;
        ListedDriver* free = nullptr;
        for (size_t i = 0; i < count && !free; ++i)
            if (list[i].name[0] == 0) free = &list[i];
        if (!free) break;
        free->driverId = rd16(r + 12);
        // The callback sees the driver id but still an empty name, as the name is copied
        // afterwards.
        if (getMask) getMask(free);
        size_t n = size_t(static_cast<const uint8_t*>(nul) - text);
        if (n > kListedNameChars - 1) n = kListedNameChars - 1;
        std::memcpy(free->name, text, n);
        free->name[n] = 0;
        // An empty name leaves the entry free; the walk goes on.
        at += (size + 27) & ~size_t(7);
    }
}

void MaintListDrivers(ListedDriver* list, size_t count) {
    HANDLE dev = openMaint();
    if (dev == UM_INVALID_HANDLE_VALUE) return;
    std::vector<uint8_t> answer(kListBytes, 0);
    DWORD n = 0;
    // The last error has to be read here, before CloseHandle can change it.
    bool ok = maintCommand(dev, kCmdListDrivers, 0, 0, answer.data(), kListBytes, &n) ||
              GetLastError() == kErrorIoPending;
    CloseHandle(dev);
    if (!ok) return;
    // The whole buffer is walked, not just n bytes. It was zeroed, so the untouched rest fails the
    // 0xFFFF test and stops the walk.
    MaintWalkDriverList(answer.data(), answer.size(), list, count, MaintGetMask);
}

void SetLoggingLevel(uint32_t level) {
    if (level >= std::size(kLevelMasks)) return;
    ListedDriver list[kMaxListedDrivers] = {};
    MaintListDrivers(list, kMaxListedDrivers);
    for (ListedDriver& d : list) {
        // A substring is enough, so several trace clients can match, and each of them gets the new
        // mask.
        if (!d.name[0] || !std::strstr(d.name, kMiniportTraceName)) continue;
        d.mask = kLevelMasks[level];
        MaintSetMask(&d);
    }
}

// ---- the miniport's private request ---------------------------------------------------------------------

DWORD OpenMiniportDevice(const WCHAR* netCfgInstanceId, HANDLE* handle) {
    if (!netCfgInstanceId || !handle) return ERROR_INVALID_PARAMETER;
    size_t n = 0;
    while (netCfgInstanceId[n] && n <= kMaxInstanceIdChars) ++n;
    // The scan stops one past the limit, so an overlong id is refused without looking for its end.
    if (n == 0 || n > kMaxInstanceIdChars) return ERROR_INVALID_PARAMETER;
    // The id is one device name: a value with a separator or a drive colon
    // would lead the request to another device or a file ("\\.\GLOBALROOT\...",
    // "\\.\C:\...").
    for (size_t i = 0; i < n; ++i) {
        char16_t c = netCfgInstanceId[i];
        if (c == u'\\' || c == u'/' || c == u':') return ERROR_INVALID_PARAMETER;
    }
    std::u16string path = u"\\\\.\\" + std::u16string(netCfgInstanceId, n);
    // Share mode 0 asks for exclusive access: the open fails while another handle to the device is
    // open.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == UM_INVALID_HANDLE_VALUE) return GetLastError();
    *handle = h;
    return 0;
}

// Fills in the oid and the request type; signature, payload length and entries are the caller's
// job. An oid of 0 selects OID_YALMO_PRIV.
DWORD QueryPrivOid(HANDLE handle, uint32_t requestType, uint8_t* buffer, DWORD size, DWORD* returned,
                   uint32_t oid) {
    if (!buffer || !returned || size < YALMO_PRIV_MIN_REQUEST) return ERROR_INVALID_PARAMETER;
    wr32(buffer + offsetof(YalmoPrivHeader, oid), oid ? oid : OID_YALMO_PRIV);
    wr32(buffer + offsetof(YalmoPrivHeader, requestType), requestType);
    // One buffer serves as input and output: the input length covers the minimum request, while
    // the full size is passed as the output length.
    if (!DeviceIoControl(handle, kIoctlQueryGlobalStats, buffer, YALMO_PRIV_MIN_REQUEST, buffer, size, returned,
                         nullptr))
        return GetLastError();
    return 0;
}

void CloseMiniportDevice(HANDLE handle) {
    if (handle && handle != UM_INVALID_HANDLE_VALUE) CloseHandle(handle);
}

// Sends only what differs. A timeout going from 20 to 30 with an unchanged mask gives a single
// entry; with no change at all the device is not even opened.
DWORD PushLiveSettings(const LiveSettings& v) {
    struct Named {
        const char* name;
        uint32_t value;
    };
    Named entries[2];
    size_t count = 0;
    if (v.newNoAnswerTimeout != v.loadedNoAnswerTimeout) entries[count++] = {"NoAnswerTimeout", v.newNoAnswerTimeout};
    if (v.newDisabledServices != v.loadedDisabledServices)
        entries[count++] = {"DisabledServicesMask", v.newDisabledServices};
    if (count == 0) return 0;
    std::vector<uint8_t> request(sizeof(YalmoPrivHeader) + count * sizeof(YalmoPrivEntry), 0);
    wr32(request.data() + offsetof(YalmoPrivHeader, signature), YALMO_PRIV_SIGNATURE);
    // Counts the entries alone, without the header.
    wr32(request.data() + offsetof(YalmoPrivHeader, payloadLength), uint32_t(count * sizeof(YalmoPrivEntry)));
    for (size_t i = 0; i < count; ++i) {
        uint8_t* e = request.data() + sizeof(YalmoPrivHeader) + i * sizeof(YalmoPrivEntry);
        // Copies at most one byte less than the field holds; the zeroed request supplies the
        // terminator.
        std::strncpy(reinterpret_cast<char*>(e), entries[i].name, YALMO_PRIV_NAME_SIZE - 1);
        wr32(e + offsetof(YalmoPrivEntry, value), entries[i].value);
    }
    HANDLE dev = nullptr;
    DWORD error = OpenMiniportDevice(v.netCfgInstanceId, &dev);
    if (error) return error;
    DWORD returned = 0;
    error = QueryPrivOid(dev, YALMO_PRIV_SET_VALUES, request.data(), DWORD(request.size()), &returned, 0);
    CloseMiniportDevice(dev);
    return error;
}
