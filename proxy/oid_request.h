// OID requests of the WAN miniport: the CoRequest handler, the query and set
// dispatch by OID class into ten sorted tables, and the records of the TAPI
// capability and device-configuration OIDs.
#pragma once

#include "platform/ndis_request.h"
#include "proxy/tapi.h"

#include <cstddef>
#include <cstdint>

// ---- status values of the TAPI OIDs --------------------------------------------------------------
constexpr NDIS_STATUS NDIS_STATUS_TAPI_INVALADDRESSID = 0xC001200A;
constexpr NDIS_STATUS NDIS_STATUS_TAPI_INVALDEVICECLASS = 0xC0012010;
constexpr NDIS_STATUS NDIS_STATUS_TAPI_STRUCTURETOOSMALL = 0xC0012019;

// ---- OIDs ----------------------------------------------------------------------------------------------
constexpr NDIS_OID OID_GEN_SUPPORTED_LIST = 0x00010101;
constexpr NDIS_OID OID_GEN_LINK_SPEED = 0x00010107;
constexpr NDIS_OID OID_GEN_VENDOR_ID = 0x0001010C;
constexpr NDIS_OID OID_GEN_VENDOR_DESCRIPTION = 0x0001010D;
constexpr NDIS_OID OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
constexpr NDIS_OID OID_GEN_CURRENT_LOOKAHEAD = 0x0001010F;
constexpr NDIS_OID OID_GEN_DRIVER_VERSION = 0x00010110;
constexpr NDIS_OID OID_GEN_PROTOCOL_OPTIONS = 0x00010112;
constexpr NDIS_OID OID_GEN_SUPPORTED_GUIDS = 0x00010117;
constexpr NDIS_OID OID_GEN_XMIT_OK = 0x00020101;
constexpr NDIS_OID OID_GEN_RCV_OK = 0x00020102;
constexpr NDIS_OID OID_GEN_CO_MINIMUM_LINK_SPEED = 0x00020120;
constexpr NDIS_OID OID_GEN_DIRECTED_BYTES_XMIT = 0x00020201;
constexpr NDIS_OID OID_GEN_DIRECTED_FRAMES_XMIT = 0x00020202;
constexpr NDIS_OID OID_GEN_DIRECTED_BYTES_RCV = 0x00020207;
constexpr NDIS_OID OID_GEN_DIRECTED_FRAMES_RCV = 0x00020208;
// The top byte changes here for the first time: the OIDs above carry 0x00, this one 0x01, and
// 0x04, 0x07, 0xFD and 0xFE follow. The whole list ascends by value, so a new OID belongs where
// its number falls, not at the end.
constexpr NDIS_OID OID_802_3_PERMANENT_ADDRESS = 0x01010101;
constexpr NDIS_OID OID_WAN_PERMANENT_ADDRESS = 0x04010101;
constexpr NDIS_OID OID_WAN_MEDIUM_SUBTYPE = 0x04010105;
constexpr NDIS_OID OID_WAN_LINE_COUNT = 0x0401010A;
constexpr NDIS_OID OID_WAN_CO_GET_INFO = 0x04010180;
constexpr NDIS_OID OID_WAN_CO_SET_LINK_INFO = 0x04010181;
constexpr NDIS_OID OID_WAN_CO_GET_LINK_INFO = 0x04010182;
constexpr NDIS_OID OID_WAN_CO_GET_COMP_INFO = 0x04010280;
constexpr NDIS_OID OID_WAN_CO_SET_COMP_INFO = 0x04010281;
constexpr NDIS_OID OID_TAPI_GET_DEV_CONFIG = 0x07030111;
constexpr NDIS_OID OID_TAPI_SET_DEV_CONFIG = 0x07030120;
// From here on the top bit is set. Order comparisons must stay unsigned: as a signed 32-bit number
// 0xFD010100 is negative and would sort before 0x00010101.
constexpr NDIS_OID OID_PNP_CAPABILITIES = 0xFD010100;
constexpr NDIS_OID OID_PNP_SET_POWER = 0xFD010101;
constexpr NDIS_OID OID_PNP_QUERY_POWER = 0xFD010102;
constexpr NDIS_OID OID_CO_TAPI_CM_CAPS = 0xFE001001;
constexpr NDIS_OID OID_CO_TAPI_LINE_CAPS = 0xFE001002;
constexpr NDIS_OID OID_CO_TAPI_ADDRESS_CAPS = 0xFE001003;

// The driver's vendor code answered for OID_GEN_VENDOR_ID.
constexpr uint32_t kTapiVendorId = 0x00E1B7A5;
// The first word of the device configuration of every line.
constexpr uint32_t kTapiDevConfigMagic = 0xDEADBEEF;

// Device power states.
constexpr uint32_t NdisDeviceStateD0 = 1;
// The value is one more than the number in the state's name: D1 is 2 and D3 is 4. Zero therefore
// names no state, and a D number can't be used as the value directly.
constexpr uint32_t NdisDeviceStateD1 = 2;
constexpr uint32_t NdisDeviceStateD2 = 3;
constexpr uint32_t NdisDeviceStateD3 = 4;

// ---- records of the TAPI OIDs ----------------------------------------------------------------------------
struct VAR_STRING {
    // These six words are only a header. The string itself is no member; ulStringSize and
    // ulStringOffset locate it.
    uint32_t ulTotalSize;
    uint32_t ulNeededSize;
    uint32_t ulUsedSize;
    uint32_t ulStringFormat;
    uint32_t ulStringSize;
    uint32_t ulStringOffset;
};
static_assert(sizeof(VAR_STRING) == 24);

// The device class text is not a member either: the size and offset pair locates it in the same
// buffer. Sixteen bytes of request words precede DeviceConfig, so the embedded VAR_STRING starts
// at byte 16 and the fixed part ends at 16 + 24 = 40.
struct NDIS_TAPI_GET_DEV_CONFIG {
    uint32_t ulRequestID;
    uint32_t ulDeviceID;
    uint32_t ulDeviceClassSize;
    uint32_t ulDeviceClassOffset; // from the start of this record
    VAR_STRING DeviceConfig;
};
static_assert(sizeof(NDIS_TAPI_GET_DEV_CONFIG) == 40);

struct NDIS_TAPI_SET_DEV_CONFIG {
    uint32_t ulRequestID;
    uint32_t ulDeviceID;
    uint32_t ulDeviceClassSize;
    uint32_t ulDeviceClassOffset; // from the start of this record
    uint32_t ulDeviceConfigSize;
    // Only the start of the configuration bytes; ulDeviceConfigSize gives their real count. They
    // begin at byte 20 while sizeof the record is 24, so a length computed from sizeof counts four
    // bytes too many: 8 bytes of configuration end at 28, not 32.
    uint8_t DeviceConfig[4];
};
// The offset is pinned rather than the size, because the data starting here varies in length.
static_assert(offsetof(NDIS_TAPI_SET_DEV_CONFIG, DeviceConfig) == 20);

struct CO_TAPI_CM_CAPS {
    uint32_t ulCoTapiVersion;
    uint32_t ulNumLines;
    uint32_t ulFlags;
};
static_assert(sizeof(CO_TAPI_CM_CAPS) == 12);

// The line device capabilities (292 bytes); offsets of texts count from its start.
struct LINE_DEV_CAPS {
    uint32_t ulTotalSize;          // 0
    uint32_t ulNeededSize;         // 4
    uint32_t ulUsedSize;           // 8
    // Size and offset come in pairs for the provider, switch and line name texts, which lie behind
    // the fixed words.
    uint32_t ulProviderInfoSize;   // 12
    uint32_t ulProviderInfoOffset; // 16
    uint32_t ulSwitchInfoSize;     // 20
    uint32_t ulSwitchInfoOffset;   // 24
    uint32_t ulPermanentLineID;    // 28
    uint32_t ulLineNameSize;       // 32
    uint32_t ulLineNameOffset;     // 36
    uint32_t ulStringFormat;       // 40
    uint32_t ulAddressModes;       // 44
    uint32_t ulNumAddresses;       // 48
    uint32_t ulBearerModes;        // 52
    uint32_t ulMaxRate;            // 56
    uint32_t ulMediaModes;         // 60
    // Twelve words kept as one block: 64 + 12 * 4 = 112, where ulDevCapFlags must start. Naming
    // one of them means shrinking the array by the same number of words.
    uint32_t tones_[12];           // 64 .. 111: tone, digit and media-control capabilities
    uint32_t ulDevCapFlags;        // 112
    uint32_t ulMaxNumActiveCalls;  // 116
    uint32_t ulAnswerMode;         // 120
    uint32_t ulRingModes;          // 124
    uint32_t ulLineStates;         // 128
    // 132 + 26 * 4 = 236, the offset of ulLineFeatures.
    uint32_t middle_[26];          // 132 .. 235: user-user sizes, dial parameters, terminals, device specific
    uint32_t ulLineFeatures;       // 236
    uint32_t tail_[13];            // 240 .. 291: settable states, device classes, GUIDs, address types
};
// The three offset checks sit behind the unnamed blocks or among the named words, so a wrong array
// length stops the build instead of silently shifting later fields. The size check covers tail_:
// 240 + 13 * 4 = 292.
static_assert(offsetof(LINE_DEV_CAPS, ulDevCapFlags) == 112);
static_assert(offsetof(LINE_DEV_CAPS, ulLineStates) == 128);
static_assert(offsetof(LINE_DEV_CAPS, ulLineFeatures) == 236);
static_assert(sizeof(LINE_DEV_CAPS) == 292);

// Two words precede the nested capabilities, so their start is byte 8 of the buffer. Text offsets
// count from LineDevCaps and not from this record: a text placed directly behind the fixed part
// has offset 292 but lies at byte 300 of the buffer.
struct CO_TAPI_LINE_CAPS {
    uint32_t ulLineID;
    uint32_t ulFlags;
    LINE_DEV_CAPS LineDevCaps;
};
static_assert(sizeof(CO_TAPI_LINE_CAPS) == 300);

// The address capabilities (228 bytes); the address text's offset counts from its start.
struct LINE_ADDRESS_CAPS {
    uint32_t ulTotalSize;                // 0
    uint32_t ulNeededSize;               // 4
    uint32_t ulUsedSize;                 // 8
    uint32_t ulLineDeviceID;             // 12
    uint32_t ulAddressSize;              // 16
    uint32_t ulAddressOffset;            // 20
    uint32_t ulDevSpecificSize;          // 24
    uint32_t ulDevSpecificOffset;        // 28
    uint32_t ulAddressSharing;           // 32
    uint32_t ulAddressStates;            // 36
    uint32_t ulCallInfoStates;           // 40
    // Five words, 44 + 5 * 4 = 64, which brings ulCallStates to its checked offset.
    uint32_t idFlags_[5];                // 44 .. 63
    uint32_t ulCallStates;               // 64
    uint32_t ulDialToneModes;            // 68
    uint32_t ulBusyModes;                // 72
    uint32_t ulSpecialInfo;              // 76
    uint32_t ulDisconnectModes;          // 80
    uint32_t ulMaxNumActiveCalls;        // 84
    uint32_t ulMaxNumOnHoldCalls;        // 88
    uint32_t ulMaxNumOnHoldPendingCalls; // 92
    uint32_t ulMaxNumConference;         // 96
    uint32_t ulMaxNumTransConf;          // 100
    uint32_t ulAddrCapFlags;             // 104
    uint32_t ulCallFeatures;             // 108
    // 112 + 16 * 4 = 176, the offset of ulAddressFeatures.
    uint32_t middle_[16];                // 112 .. 175
    uint32_t ulAddressFeatures;          // 176
    uint32_t tail_[12];                  // 180 .. 227
};
static_assert(offsetof(LINE_ADDRESS_CAPS, ulCallStates) == 64);
static_assert(offsetof(LINE_ADDRESS_CAPS, ulAddrCapFlags) == 104);
static_assert(offsetof(LINE_ADDRESS_CAPS, ulAddressFeatures) == 176);
static_assert(sizeof(LINE_ADDRESS_CAPS) == 228);

// Here three words come first, one more than in the line record. An address text with offset 228
// therefore lies at byte 240 of the buffer.
struct CO_TAPI_ADDRESS_CAPS {
    uint32_t ulLineID;
    uint32_t ulAddressID;
    uint32_t ulFlags;
    LINE_ADDRESS_CAPS LineAddressCaps;
};
static_assert(sizeof(CO_TAPI_ADDRESS_CAPS) == 240);

// ---- tables and dispatch ---------------------------------------------------------------------------
// (adapter, VC's line or NULL, information buffer, length in: the buffer's,
// out: what the answer has or needs, the request) -> status.
using OidHandler = NDIS_STATUS (*)(TapiAdapter* adapter, TapiLink* link, void* buffer, uint32_t* length,
                                   const NDIS_REQUEST* request);
struct OidRow {
    NDIS_OID oid;
    OidHandler handler;
};
// The highest 32-bit value, so an end row carrying it sorts behind all OIDs defined above and
// keeps the ascending order intact.
constexpr NDIS_OID kOidTableEnd = 0xFFFFFFFF;

// The arrays are declared without a bound, so sizeof can't give their row count here; a search
// through these declarations has to recognise the end by kOidTableEnd.
extern const OidRow tapiGenQueryTable[];
extern const OidRow tapiGenSetTable[];
extern const OidRow tapiCmQueryTable[];
extern const OidRow tapiCmSetTable[];
extern const OidRow tapiCoTapiQueryTable[];
extern const OidRow tapiCoTapiSetTable[];
// A row in a query table may still change state: tapiPrivOid has the handler shape, applies
// configuration values and sets the length to 0 even when it refuses a request as too short. A
// zero length thus doesn't prove that nothing was done.
extern const OidRow tapiWanQueryTable[];
extern const OidRow tapiWanSetTable[];
extern const OidRow tapiPnpQueryTable[];
extern const OidRow tapiPnpSetTable[];

// The signature equals that of tapiCoRequestHandler in proxy/tapi.h, the pointer through which the
// call manager reaches the OID path; the two must change together.
NDIS_STATUS wmpCoRequest(NDIS_HANDLE adapter, NDIS_HANDLE vcContext, NDIS_REQUEST* request);
// The length comes in by value and two separate counts go out, whereas an OidHandler has one
// length for both directions. Its outgoing figure must therefore be told apart as bytes written or
// bytes needed.
NDIS_STATUS wmpCoQueryInfo(TapiAdapter* adapter, TapiLink* link, NDIS_OID oid, void* buffer, uint32_t length,
                           uint32_t* written, uint32_t* needed, const NDIS_REQUEST* request);
// Mirrors the query side, except that the first count reports bytes read from the buffer.
NDIS_STATUS CoWanSetInfo(TapiAdapter* adapter, TapiLink* link, NDIS_OID oid, void* buffer, uint32_t length,
                         uint32_t* read, uint32_t* needed, const NDIS_REQUEST* request);
// Takes a length beside the pointer, which fits the records above: they describe the class text by
// ulDeviceClassSize and ulDeviceClassOffset, not by a terminator.
uint32_t tapiGetDeviceClass(const char* caller, const char* text, uint32_t length);
