// Card and line configuration readers: they read an adapter's settings from
// its registry key through the configuration handle the frame keeps in the
// adapter's slot while the instance initialises, fill a caller's record and
// trace what they found. Outside initialisation they refuse.
#pragma once

#include "platform/ndis.h"

#include <cstddef>
#include <cstdint>

// ---- card configuration -------------------------------------------------------------------------
struct CardCfg {
    uint32_t cardType; // "CardTypeNum" (mandatory)
    char installDir[256];
    uint32_t serialNumber;
    uint32_t dspCount; // written only
    uint32_t dumpMemoryToFile;
    uint32_t disabledDspMask;
    uint32_t adapterTestMask;
    uint32_t disableIoPort;
    uint32_t unmapUnusedMem;
    uint32_t vidiMode;    // default 1
    uint32_t cardSubtype; // written only; 255 none
    uint32_t cardMode;
    uint32_t xdiDpcTimer;
};
static_assert(offsetof(CardCfg, serialNumber) == 260);
static_assert(sizeof(CardCfg) == 304);

constexpr uint32_t kCfgNameSize = 32; // texts of at most 31 characters

struct FileCfg {
    uint32_t fileConfiguration; // non-zero on entry: the adapter-level values were read before
    char protocolFile[kCfgNameSize];
    char dspFile[kCfgNameSize];
    char fpgaFile[kCfgNameSize];
    char faxTask[kCfgNameSize];
    char usbFile[kCfgNameSize];
    char pcCfgFile[kCfgNameSize];
    char* pcCfg;         // the caller's buffer for "PcCfg" (a list of texts)
    uint32_t pcCfgSize;  // in: buffer size; out: the length found
};

struct TaCfg {
    uint32_t comPortNo;
    uint32_t comPortEnable;
    char comPortName[80];
    uint32_t extPortSelect; // default 6
};

struct VirtualCfg {
    char cardName[kCfgNameSize];
    char bindTo[kCfgNameSize];
    char* combine;        // the caller's buffer for "Combine" (card type 76 only)
    uint32_t combineSize; // in: buffer size; out: the length found
    uint32_t cardType;
    uint32_t logging;
};

bool VeGetCfg(uint32_t adapterIndex, const char* name, CardCfg* out);
bool SetCfg(uint32_t adapterIndex, const char* name, const CardCfg* cfg);
bool VeGetFileCfg(uint32_t adapterIndex, const char* name, const char* lineKey, FileCfg* cfg);
// File names are relative to the driver's file directory: a name that starts
// at a root, carries a drive or stream colon or climbs with ".." lies outside
// it and is traced as the value `value` of the reader `who`; false then.
bool cfgFileNameInside(const char* who, const char* value, const char* name);
bool VeGetVeskTaCfg(uint32_t adapterIndex, const char* name, TaCfg* out);
bool VeGetVirtualCfg(uint32_t adapterIndex, const char* name, VirtualCfg* cfg);
bool VeSetVirtualCfg(uint32_t adapterIndex, const char* name, const char* cardName);
bool SoUintToStr(uint32_t value, char* text);
uint32_t SoStrLen(const char* text);

// ---- line configuration ---------------------------------------------------------------------------
constexpr uint32_t kLineMaxSpids = 4;
constexpr uint32_t kLineMaxNumbers = 16;
// A list of number indexes per SPID holds up to 16 entries and always its
// end marker 16 after them, so it has room for 17.
constexpr uint32_t kNumberListEnd = 16;
constexpr uint32_t kNumberListSlots = kLineMaxNumbers + 1;

struct LineCfg {
    uint8_t protocol;
    uint8_t primary;
    uint8_t bChannelCount;
    uint8_t permanent;
    uint8_t stableL2;
    uint8_t tei;
    uint8_t nt2;
    uint8_t numberLength;
    uint8_t watchdog;
    uint8_t crc4;
    uint32_t spidCount;
    char spids[kLineMaxSpids][32];
    uint32_t numberCount;
    char numbers[kLineMaxNumbers][32];
    uint32_t numbersPerSpid[kLineMaxSpids][kNumberListSlots];
    char cardName[32];
    uint8_t role;
    uint8_t layer1Tristate;
    uint8_t forceLaw;
    uint8_t noHscx30;
    uint8_t lowChannel;
    uint8_t part68LevelLimiter;
    uint32_t bChMask;
    uint8_t generateRingtone;
    uint8_t dChannelTransparent;
    uint32_t l2Count;
    uint32_t cardTraceMask;
    uint32_t alertTimeout;
    uint32_t logging;
    uint32_t disableSecondCodec;
};

struct AnalogLineCfg {
    uint8_t numberLength;
    uint8_t watchdog;
    char cardName[34];
    uint32_t cardTraceMask;
    uint32_t logging;
};

struct RbsLineCfg {
    uint32_t debug;
    uint32_t answerDelay;
    uint32_t bearerCaps;
    uint32_t rxDigitTimeout;
    uint8_t did;
    uint8_t glareResolution;
    uint8_t startType;
    uint8_t dial;
    uint8_t signalMode;
    uint8_t noAnswerSupervision;
    uint32_t r2Dialect;
    uint32_t r2CasOptions;
    uint8_t r2CountryLength;
};

struct QsigLineCfg {
    uint8_t callRefLengthIs1;
    uint8_t briChannelId;
    uint8_t dialect;
    uint8_t logicChannelId;
    uint32_t features;
};

struct UsEktsLineCfg {
    uint8_t numCallAppearances;
    uint8_t featAddConf;
    uint8_t featRemoveConf;
    uint8_t featCallTransfer;
    uint8_t featMsgWaiting;
    uint8_t useDefaults;
    uint8_t disableAutoSpid;
    uint8_t forceAlert;
};
static_assert(sizeof(UsEktsLineCfg) == 8);

// One row of the "IsdnSwitchType" table and of the "ExtendedSwitchType" table.
struct SwitchTypeRow {
    uint32_t bit;
    uint8_t protocol;
    uint8_t numberKind; // 1: a list of MSNs; 0: SPIDs with their numbers
    uint32_t extendedAllowed;
};
extern const SwitchTypeRow kSwitchTypes[16];
extern const SwitchTypeRow kExtendedSwitchTypes[24];

// Protocol defaults: B channels, permanent, stable layer 2, TEI, NT2; false
// for a protocol code without defaults.
bool lineProtocolDefaults(uint32_t protocol, bool primary, uint8_t out[5]);
// Number kind of a protocol; -1 when the protocol is in neither table.
int lineNumberKind(uint32_t protocol);

bool VeGetLineCfg(uint32_t adapterIndex, const char* name, const char* lineKey, LineCfg* cfg);
bool SoGetLineCfgVendor(NDIS_HANDLE vendorKey, uint32_t cardType, LineCfg* cfg);
bool VeGetAnalogLineCfg(uint32_t adapterIndex, const char* name, const char* lineKey, AnalogLineCfg* cfg);
bool VeGetRbsLineCfg(uint32_t adapterIndex, const char* name, const char* lineKey, RbsLineCfg* cfg);
bool VeQsigGetLineCfg(uint32_t adapterIndex, const char* name, const char* lineKey, QsigLineCfg* cfg);
bool VeGetUsEktsLineCfg(uint32_t adapterIndex, const char* name, const char* lineKey, UsEktsLineCfg* cfg);
bool VeGetBriRev1LineCfg(uint32_t adapterIndex, const char* name, const char* lineKey, uint32_t* codeVariant);
bool VeGetMtpxLineCfg(uint32_t adapterIndex, const char* name, const char* lineKey, char bindTo[256]);
bool VeSetLineCfg(uint32_t adapterIndex, const char* name, const char* lineKey, const LineCfg* cfg);
bool SoParseNumbers(const char* text, LineCfg* cfg);

// ---- registry helpers of the readers ----------------------------------------------------------------
namespace cfgreg {
// Opens a sub-key (a path of one component) below a handle; NULL on failure.
NDIS_HANDLE open(NDIS_HANDLE parent, const char* name);
void close(NDIS_HANDLE key);
bool readDword(NDIS_HANDLE key, const char* name, uint32_t* value);
// Reads a text into `readSize` bytes (a longer one fails and leaves the field
// as it was) and stores at most `size` - 1 characters of it, terminated.
bool readText(NDIS_HANDLE key, const char* name, char* dest, uint32_t size, uint32_t readSize = 511);
// A list of texts into the caller's buffer; *length gets the length found
// (the needed size when the buffer is too small).
bool readMulti(NDIS_HANDLE key, const char* name, char* dest, uint32_t size, uint32_t* length);
bool writeDword(NDIS_HANDLE key, const char* name, uint32_t value);
bool writeText(NDIS_HANDLE key, const char* name, const char* text);
} // namespace cfgreg
