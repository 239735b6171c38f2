// The active-controller record: one IoAdapter per controller of an active
// board, the table of 32 adapter slots that request stubs and log lines
// number them by, the entity slot table and the exchange (I/O) context that
// the shared-memory engine works on.
#pragma once

#include "platform/cm_resources.h"
#include "platform/ndis_interrupt.h"
#include "records/idi.h"
#include "sys/base/drv_man_os.h"
#include "sys/base/sys_services.h"
#include "sys/wmp/cardtype.h"
#include "xdi/vidi.h"

#include <cstddef>
#include <cstdint>

struct IoAdapter;
struct XdiBridgeOps;

constexpr uint32_t kXdiMaxAdapters = 32;
// A table holds at most 256 slots: entity numbers fit one byte.
constexpr uint32_t kXdiMaxEntitySlots = 256;
// Most bytes one request buffer carries.
constexpr uint16_t kXdiReqDataMax = 270;

// One slot of a controller's entity table; slot 0 is never used.
struct XdiEntitySlot {
    ENTITY* entity; // null: free
    uint8_t next;   // next entity number in the request queue or the assign list, 0 = end
    uint16_t assignKey;
};

// Entity flags of the I/O context.
constexpr uint8_t XDI_EFLAG_REMOVE_SENT = 0x01;
constexpr uint8_t XDI_EFLAG_FLOW_OK = 0x02;
constexpr uint8_t XDI_EFLAG_RX_DMA = 0x04;

struct XdiIoContext;
// Card-memory accessors; offsets count from the start of `ram`. An offset
// outside the window reads 0 and writes nothing (the card's values are never
// trusted to stay inside it).
struct XdiMemOps {
    uint8_t (*readByte)(XdiIoContext* io, uint32_t offset);
    uint16_t (*readWord)(XdiIoContext* io, uint32_t offset);
    void (*readBlock)(XdiIoContext* io, uint32_t offset, void* dst, uint16_t length);
    void (*readLookAhead)(XdiIoContext* io, uint32_t offset, ENTITY* e);
    void (*writeByte)(XdiIoContext* io, uint32_t offset, uint8_t value);
    void (*writeWord)(XdiIoContext* io, uint32_t offset, uint16_t value);
    void (*writeBlock)(XdiIoContext* io, uint32_t offset, const void* src, uint16_t length);
    void (*incByte)(XdiIoContext* io, uint32_t offset);
    // DMA-area accessors (memory-mapped set only).
    uint32_t (*cardMemBase)(XdiIoContext* io);
    void (*writeDwords)(XdiIoContext* io, uint32_t offset, const uint32_t* src, uint32_t count);
    void (*readDwords)(XdiIoContext* io, uint32_t offset, uint32_t* dst, uint32_t count);
    uint8_t* (*memAddress)(XdiIoContext* io, uint32_t offset);
};

// The exchange context embedded in every IoAdapter.
struct XdiIoContext {
    IoAdapter* adapter;
    uint8_t idMap[256];        // card Id -> entity number
    uint8_t assignType[256];   // entity number -> Id byte of its assign
    uint8_t channelOwner[256]; // channel -> Id whose return code is awaited
    uint8_t channelBusy[256];
    uint8_t readyIntRequested;
    uint8_t removeOkSeen;
    uint8_t entityFlags[256];
    XdiMemOps mem;
    uint32_t dmaHigh[256];
    uint32_t dmaLow[256];
};

// Family operations (null: the family offers none).
using XdiIoOp = void (*)(XdiIoContext* io);
using XdiIoByteOp = uint8_t (*)(XdiIoContext* io);
using XdiAdapterOp = void (*)(IoAdapter* a);
using XdiAdapterIntOp = int (*)(IoAdapter* a);
using XdiNamedOp = uint32_t (*)(IoAdapter* a, void* data, uint32_t value);
using XdiExtendedOp = void (*)(IoAdapter* a, uint8_t* block);
using XdiMapOp = int (*)(IoAdapter* a, const char* deviceKey);
using XdiResourcesOp = int (*)(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated);

// One window mapped for a controller, kept for unmapping.
struct XdiMappedWindow {
    void* base;
    uint32_t length;
};
constexpr uint32_t kXdiMappedWindows = 8;

// The line configuration of a controller: registry and configuration-library
// values, and what the protocol selection takes from the adapter block.
constexpr uint32_t kXdiNumberSize = 60;
struct XdiLineConfig {
    char oad1[kXdiNumberSize];
    char osa1[kXdiNumberSize];
    char oad2[kXdiNumberSize];
    char osa2[kXdiNumberSize];
    char spid1[kXdiNumberSize]; // robbed-bit protocols: count byte, then the RBS bytes
    char spid2[kXdiNumberSize];
    uint8_t nosig;
    uint8_t l2LinkCount;
    uint32_t tei; // 0 automatic, else 2 * TEI + 1
    uint32_t nt2;
    uint32_t numberSets;
    uint32_t watchdog;
    uint32_t permanent;
    uint32_t bChMask;
    uint32_t stableL2;
    uint32_t didLen;
    uint32_t noOrderCheck;
    uint32_t forceLaw;
    uint32_t lowChannel;
    uint32_t noHscx30;
    uint32_t crc4;
    uint32_t l1TristateOrQsig;
    uint32_t modemGuardTone;
    uint32_t modemMinSpeed;
    uint32_t modemMaxSpeed;
    uint32_t modemOptions;
    uint32_t modemOptions2;
    uint32_t modemNegotiationMode;
    uint32_t modemModulationsMask;
    uint32_t modemTransmitLevel;
    uint32_t faxOptions;
    uint32_t faxMaxSpeed;
    uint32_t part68LevelLimiter;
    uint32_t liViaHostMemory;
    uint32_t numberCallAppearances;
    uint8_t beginConference;
    uint8_t dropConference;
    uint8_t callTransfer;
    uint8_t messageWaiting;
    uint8_t qsigDialect;
    uint8_t forceVoiceMailAlert;
    uint8_t disableAutoSpid;
    uint8_t modemCarrierWaitTime;
    uint8_t modemCarrierLossWaitTime;
    uint8_t piafsLinkTurnaround;
    uint8_t discAfterProgress;
    uint8_t aniDniLimiter[3];
    uint8_t txAttenuation;
    uint16_t qsigFeatures;
    uint32_t generateRingtone;
    uint32_t supplServicesFeatures;
    uint32_t r2Dialect;
    uint32_t r2CasOptions;
    uint32_t v34FaxOptions;
    uint32_t disabledDspMask;
    uint16_t alertTo; // units of 20 ms
    uint16_t modemEyeSetup;
    uint8_t r2CtryLength;
    uint8_t ccbsRelTimer;
};

struct IoAdapter {
    void (*request)(IoAdapter* a, ENTITY* e); // always IdiRequest
    uint32_t running;
    uint32_t ovadRegistered;
    uint32_t notAvailable;
    // The board's last load failed (master only): it stays down until a
    // reset loads it again.
    uint32_t loadFailed;
    uint32_t unmapUnusedMem;
    uint32_t disableIoPort;
    uint32_t cardMode;
    uint32_t features;
    char microcode[84];
    XdiMappedWindow mappedWindows[kXdiMappedWindows];
    CardProperties cardProperties;
    uint32_t cardType;
    uint32_t protocolId;
    uint32_t adapterIndex;
    uint32_t controllerIndex;
    IoAdapter* masterAdapter;
    IoAdapter** controllerList; // the board's controllers, controllerCount of them
    uint32_t busData;
    uint32_t interruptLevel;
    uint32_t interruptVector;
    uint8_t interruptShared;
    uint32_t interruptPending;
    XdiResourcesOp resources;
    uint32_t trapped;
    uintptr_t port;             // I/O port base of port-accessed cards
    uint8_t* ram;               // shared-memory window
    uint32_t ramLength;         // mapped length of `ram`: accessors stay inside it
    uint64_t interfaceOffset;
    char Name[32];
    uint8_t cardSubtype;
    uint32_t busNumber;         // PCI location (family resources operation)
    uint32_t deviceNumber;
    uint8_t additionalInfo[64]; // from the VPD image: length byte, then the bytes
    uint32_t serialNumber;
    uint32_t slot;
    uint32_t hardwareInfo; // low 16 bits download flags, high 16 bits DSPs found
    uint32_t channels;
    uint32_t disabledDspMask;
    uint32_t adapterTestMask;
    void (*dumpHook)(IoAdapter* a, int flag);
    uint32_t cardTraceMask;
    void* boardTrace;
    SysLock dataLock;
    VeskDpc dpc;
    uint32_t dpcRunCount;
    uint8_t lookAhead[2 + kXdiReqDataMax];
    uint16_t maxEntities;
    uint16_t usedEntities;
    XdiEntitySlot* entityTable;
    uint16_t assignHead;
    uint16_t reqHead;
    uint16_t reqTail;
    XdiIoContext io;
    // Operation slots, in their order.
    XdiIoOp requestOut;
    XdiIoOp dispatch;
    XdiIoByteOp testInterrupt;
    XdiIoOp clearInterrupt;
    XdiAdapterIntOp load;
    XdiMapOp map;
    XdiAdapterIntOp startTest;
    XdiAdapterOp disIrq;
    XdiAdapterOp stop;
    XdiAdapterOp reset;
    XdiAdapterOp trap;
    XdiAdapterIntOp isr; // true when the interrupt was this board's
    uint32_t featureWord;
    uint32_t pcmState;
    uint8_t* pcmRequest;
    uint8_t featureBits;
    uint32_t controllerCount;
    void* dmaMap;
    void* savedConfig;
    uint32_t savedConfigLength;
    uint32_t vidiMode;
    uint32_t stopReceived;
    XdiNamedOp namedOp;
    XdiExtendedOp extendedOp;
    void* familyState; // the board family's own state (master only)
    XdiAdapterOp familyRelease; // frees familyState when the board goes
    NDIS_MINIPORT_INTERRUPT interrupt; // the board's interrupt connection (master only)
    VeskDpc dataDpc;                   // direct record: xdiDataDpc of this controller
    uint32_t interruptCount;           // interrupts the family's isr claimed
    // Firmware selection: the family's short name in file names ("PM"), the
    // archive, the image chosen from it, the switch type's name and code.
    const char* familyTag;
    char protocolFile[32];
    char firmwareFile[32];
    char protocolName[9]; // 8 characters and the terminator
    uint32_t archiveType; // 0 none, 1 "te_prot.", 2 "te_protu.", 3 "te_protm."
    uint32_t protocolCode; // table code | 0x80, 0 until chosen
    uint32_t codeVariant;
    // Download bookkeeping: card memory length (modulus of card addresses),
    // where the DSP code goes and how far it was written.
    uint32_t memoryLength;
    uint32_t dspCodeBase;
    uint32_t dspMaxSize;
    uint32_t downloadAddress;
    uint32_t dspImageLength;
    // What the card receives in its configuration block at start.
    XdiLineConfig line;
    char dspFile[16];  // configured DSP file (file configuration), 15 characters
    char fpgaFile[16]; // configured special FPGA file, 15 characters
    char* mgmtConfig;  // configuration texts (M, P, W and E lines), 0-terminated
    char* mgmtConfig2;
    uint32_t fpgaFeatures; // supported-features word of the board's FPGA
    uint32_t cardAddress;  // bus address of the card memory (family map operation)
    // Memory test (family): the operation and the card memory kept for it.
    XdiAdapterIntOp memTest;
    uint8_t* memTestArea;
    uint32_t memTestLength;
    // Bridge, FPGA control half-word and control area of the boards behind a
    // PLX 9054-type bridge (family, xdi/fpga.h); null on other boards.
    const XdiBridgeOps* bridgeOps;
    // Board resources and windows (family resources and map operations):
    // bus addresses of the windows, their mapped pointers, the port ranges.
    uint32_t interruptAffinity;
    uint32_t interruptLevelSensitive;
    uint64_t ramPhysical;  // DRAM bus address
    uint32_t ramPhysLength;
    uint64_t cfgPhysical;  // bridge registers (PRI: CFG window)
    uint64_t ctlPhysical;
    uint64_t rstPhysical;  // PRI: CS window
    uint64_t promPhysical; // PRI: flash window
    uint8_t* cfg;          // PRI: interrupt registers (CFG + 0xC18)
    uint8_t* cfgBase;      // PRI: the CFG window
    uint8_t* ctl;
    uint8_t* rst;          // PRI: board reset register (CS + 0x20)
    uint8_t* csBase;       // PRI: the CS window (DSP registers)
    uint8_t* prom;
    uint32_t portPhysical;   // port range of port-accessed boards
    uint32_t portLength;
    uint32_t bridgePhysical; // PLX 9050 register ports
    uintptr_t bridgePort;    // mapped 9050 registers (0: none)
    uintptr_t controlPort;   // port-I/O BRI: the control port
    uintptr_t pagePort;      // port-I/O BRI: the page register
    uint32_t dramWord;       // low 32 bits of the DRAM bus address
    XdiAdapterOp memDump;
    uint32_t (*dspDetect)(IoAdapter* a);
    SysWorkItem dumpWorkItem;
    uint32_t dumpWorkItemReady;
    SysLock portLock; // one port sequence of a port-accessed board at a time
    uint8_t interfacePage; // page register value of the interface area
    uintptr_t promPort;    // the FPGA control half-word through the port range (0: `prom`)
    VidiState vidi;        // the DMA exchange (vidiMode not 0)
};

// The adapter slots (null: free).
extern IoAdapter* xdiAdapterTable[kXdiMaxAdapters];
// The request stubs: stub N calls the request handler of slot N.
extern const IdiRequestFunc xdiRequestStubs[kXdiMaxAdapters];

// ---- request door ----------------------------------------------------------------------
void IdiRequest(IoAdapter* a, ENTITY* e);
void xdiRequestCore(IoAdapter* a, ENTITY* e);
// Sets the entity table, the locks and the deferred call of a controller up
// (table of `maxEntities` slots given by the caller); 0 on success.
int xdiAdapterInit(IoAdapter* a, XdiEntitySlot* table, uint16_t maxEntities);
void xdiAdapterCleanup(IoAdapter* a);
// Clears entity table, queue heads, maps and counts (unload and reset).
void xdiAdapterClearTables(IoAdapter* a);
// Lets go of the entities whose unconditional removal is still queued, or was
// dropped because an earlier request of the entity was still outstanding (the
// controller is reset, so it is never written): their Id becomes 0, as when
// the removal has been written.
void xdiReleaseQueuedRemovals(IoAdapter* a);

// ---- entity table (each takes the data lock where it changes the table) --------------
void xdiEntityFree(XdiIoContext* io, uint8_t n);
void xdiEntityAssign(XdiIoContext* io, uint8_t n, uint16_t key);
uint8_t xdiEntityFind(XdiIoContext* io, uint16_t key);
void xdiReqQueueAppend(XdiIoContext* io, uint8_t n);
// The entity at the head of the request queue (0: empty).
inline uint8_t xdiReqQueueHead(XdiIoContext* io) {
    return static_cast<uint8_t>(io->adapter->reqHead);
}
void xdiReqQueueNext(XdiIoContext* io);
// The head taken off the request queue and appended again under one hold of
// the data lock (xdiReqQueueRequeue when the head is not the only entry).
void xdiReqQueueRotate(XdiIoContext* io);
// Takes the head off the request queue and appends it again, under one hold
// of the data lock (its request continues in a further request buffer). A
// head that is also the tail would come back to where it is: the queue
// stays as it is, without the lock. Whatever is appended meanwhile lands
// behind it, as it would behind the head put back.
inline void xdiReqQueueRequeue(XdiIoContext* io) {
    const IoAdapter* a = io->adapter;
    uint16_t head = __atomic_load_n(&a->reqHead, __ATOMIC_RELAXED);
    if (head && head == __atomic_load_n(&a->reqTail, __ATOMIC_ACQUIRE) && static_cast<uint8_t>(head) != 0 &&
        static_cast<uint8_t>(head) < a->maxEntities && a->entityTable)
        return;
    xdiReqQueueRotate(io);
}
// The entity of slot n (nullptr: no such slot, or free).
inline ENTITY* xdiEntityGet(XdiIoContext* io, uint8_t n) {
    const IoAdapter* a = io->adapter;
    if (n == 0 || n >= a->maxEntities || !a->entityTable) return nullptr;
    return a->entityTable[n].entity;
}
inline void xdiEntityCallback(ENTITY* e) {
    if (e && e->callback) e->callback(e);
}

// PCI configuration space of the controller's miniport slot; bytes moved.
uint32_t vesk_os_pci_read(uint32_t bus, uint32_t device, uint32_t offset, void* buffer, uint32_t length,
                          IoAdapter* a);
uint32_t vesk_os_pci_write(uint32_t bus, uint32_t device, uint32_t offset, const void* buffer, uint32_t length,
                           IoAdapter* a);
// Zeroes a block; traced with its owner ("XDI" when none).
void xdiClearMemory(void* block, uint32_t length, const char* owner);
// The card's VPD image (64 words) through the VPD capability; 0 or -1.
int xdiReadVpdEeprom(uint32_t* dst, uint32_t length, uint32_t bus, uint32_t device, IoAdapter* a, int swap);
// Serial number (also CSID and additional information) from the VPD image;
// 0 when it could not be read.
uint32_t xdiReadSerial(IoAdapter* a);

// PCM request: answer (144 bytes) from byte 2 of the block; 0 when answered.
int xdiPcmRequest(IoAdapter* a, uint8_t* block);

// ---- shared-memory engine -------------------------------------------------------------
// Communication area.
constexpr uint32_t XDI_COM_REQ_NEXT = 0;
constexpr uint32_t XDI_COM_RC_FIRST = 2;
constexpr uint32_t XDI_COM_IND_FIRST = 4;
constexpr uint32_t XDI_COM_REQ_OUT = 6;
constexpr uint32_t XDI_COM_REQ_IN = 7;
constexpr uint32_t XDI_COM_RC_COUNT = 11;
constexpr uint32_t XDI_COM_IND_COUNT = 12;
constexpr uint32_t XDI_COM_READY_INT = 16;
constexpr uint32_t XDI_COM_INT_FLAG = 0x3FE;
// A link value v designates the buffer at v + 32.
constexpr uint32_t XDI_BUF_BASE = 32;
// Buffer fields.
constexpr uint32_t XDI_BUF_LINK = 0;
constexpr uint32_t XDI_BUF_CODE = 2;
constexpr uint32_t XDI_BUF_ID = 3;
constexpr uint32_t XDI_BUF_CH = 4;
constexpr uint32_t XDI_BUF_IND_REAL = 5;
constexpr uint32_t XDI_BUF_REF = 6;
constexpr uint32_t XDI_BUF_IND_TOTAL = 6;
constexpr uint32_t XDI_BUF_RC_VALUE = 8;
constexpr uint32_t XDI_BUF_RC_ADDR = 12;
constexpr uint32_t XDI_BUF_RNR = 10;
constexpr uint32_t XDI_BUF_LENGTH = 16;
constexpr uint32_t XDI_BUF_DATA = 18;
constexpr uint32_t XDI_BUF_SIZE = XDI_BUF_DATA + kXdiReqDataMax;

void xdiSendReq(XdiIoContext* io);
int xdiDpcDispatch(XdiIoContext* io);
int xdiRcHandler(XdiIoContext* io, uint8_t rc, uint8_t id, uint8_t ch, uint16_t ref, uint32_t value,
                 uint32_t address);
int xdiIndHandler(XdiIoContext* io, uint8_t ind, uint8_t id, uint8_t ch, uint32_t lengthOffset, uint8_t realInd,
                  uint16_t total);
uint8_t xdiTestInterrupt(XdiIoContext* io);
void xdiClearInterrupt(XdiIoContext* io);
void xdiDataDpc(IoAdapter* a);
void xdiDpcRoutine(VeskDpc* dpc, void* context);

// ---- interrupts ------------------------------------------------------------------------
// Sets the controller's direct data deferred call up.
void xdiInitDataDpc(IoAdapter* a);
// What a family's isr calls for a controller it claims: counts the interrupt
// and marks the controller's data deferred call pending (the interrupt's
// deferred routine runs it).
void xdiScheduleInterruptDpc(IoAdapter* a);
// The board deferred routine of boards with several controllers: runs the
// data deferred call of every controller marked pending (context: master).
void qBriVEDpcRoutine(KDPC* dpc, void* context, void* arg1, void* arg2);
// Connects the board's interrupt through the miniport; a status code.
NTSTATUS xdiConnectInterrupt(IoAdapter* master);
// Turns the board's interrupts off synchronised with the interrupt and
// disconnects it (nothing when it is not connected).
void xdiDisconnectInterrupt(IoAdapter* master);
// Installs the shared-memory engine and the memory-mapped accessors.
void xdiUseSharedMemory(IoAdapter* a);
// The card memory of port-accessed cards: a u16 address register at `port`
// + 4 and a data register at `port` that advances after every access;
// `ramLength` bounds the offsets.
extern const XdiMemOps xdiPortAccessors;
// One page, address and data sequence of a port-accessed board: holds the
// board's port lock, taken with the board's interrupt masked on this
// processor, so that the sequences that run synchronised with the interrupt
// (ClearInterrupts) take the same lock. Boards without the lock set up run
// unlocked.
class XdiPortSequence {
public:
    explicit XdiPortSequence(IoAdapter* a);
    ~XdiPortSequence();
    XdiPortSequence(const XdiPortSequence&) = delete;
    XdiPortSequence& operator=(const XdiPortSequence&) = delete;

private:
    SysLock* lock_;
    KIRQL old_;
    bool raised_;
};

// Trace records of the exchange.
constexpr uint16_t XDI_LOG_REQ = 220;
constexpr uint16_t XDI_LOG_RC = 221;
constexpr uint16_t XDI_LOG_IND = 222;
void xdiLogReq(XdiIoContext* io, uint8_t id, uint8_t ch, uint8_t req, uint8_t type);
void xdiLogRc(XdiIoContext* io, uint8_t id, uint8_t ch, uint8_t rc, uint8_t type, uint8_t delivery);
void xdiLogInd(XdiIoContext* io, uint8_t id, uint8_t ch, uint8_t ind, uint8_t type, uint8_t info, uint8_t state);

// ---- adding and removing boards ------------------------------------------------------------
// Card configuration of a board (registry values, later overridden by the
// configuration library).
struct CardCfg;

// Boards added so far.
extern uint32_t xdiBoardCount;

// Takes a board whose card type is `cardType` (a family's prepare function):
// fills the operation slots of the master (and, where the family links the
// controllers, of the others); 1 when it took the board.
using XdiFamilyPrepare = int (*)(IoAdapter* master);
// Installs `prepare` for one card type in place of the product family (null
// restores it); test boards and the lab use it until the families exist.
void xdiSetFamilyOverride(uint32_t cardType, XdiFamilyPrepare prepare);

IoAdapter* IoAdapterAlloc(CardCfg* cfg);
int prepare_functions(IoAdapter* master);
int xdiAddDevice(IdiRequestFunc* requests, IoAdapter** adapters, const char* deviceKey,
                 const CmResourceList* raw, const CmResourceList* translated, uint32_t adapterIndex);
int AddDevice(IdiRequestFunc* requests, IoAdapter** adapters, const char* deviceKey, const CmResourceList* raw,
              const CmResourceList* translated, uint32_t adapterIndex);
void xdiRemoveDevice(IoAdapter* a);
// The binding's form (handles: the controllers' IoAdapters; the resource
// lists are those of the miniport's device).
int xdiBindingAddDevice(void** handles, IdiRequestFunc* requests, const char* deviceKey, uint32_t adapterIndex);
void xdiBindingRemoveDevice(void* handle);
// The binding's form of xdiRequest (the controller handle it got from the add).
int xdiBindingRequest(void* handle, uint32_t adapterIndex, ENTITY* e);
void CleanupAdapter(IoAdapter* a);
// Applies every controller's management configuration texts (mgmtConfig2,
// then mgmtConfig) through the management entity.
void xdiApplyManagementConfig(IoAdapter* master);
void FreeAdapter(IoAdapter* a);

// ---- loading, stopping, resetting, supervising -------------------------------------------------
int LoadAdapter(IoAdapter* master, const char* deviceKey);
int ClearInterrupts(IoAdapter* a);
void xdiStopHardware(IoAdapter* master);
int ResetDeviceUnload(IoAdapter* a);
int ResetDeviceLoad(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated);
int ResetDevice(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated);

// The adapter layer's service connections, instances and polling timer.
uint32_t XdiServiceAdapterInit(const char* driverName);
uint32_t XdiServiceAdapterDeinit();
void xdiInstanceAdd(uint32_t adapterIndex, uint32_t intervalMs);
void xdiInstanceRemove(uint32_t adapterIndex);
uint32_t xdiInstanceCount();
// Instances without a miniport timer of their own (the virtual adapters).
uint32_t xdiInstanceInc();
uint32_t xdiInstanceDec();
int xdiCfglibConnected();
void xdiLogEnvironmentNote();
constexpr uint32_t XDI_SERVICE_OVAD = 0x10;
constexpr uint32_t XDI_SERVICE_CFGLIB = 0x20;
constexpr uint32_t XDI_SERVICE_POLLING = 0x100;
uint32_t xdiServiceFlags();
void xdiCheckIoAdapter(void* context);

int xdiRequest(IoAdapter* a, uint32_t adapterIndex, ENTITY* e);
int xdiFindAdapterFromInstanceName(const char* name, uint32_t length);

// ---- what a trapped card leaves ------------------------------------------------------------
// The processor's trap record (hardware format, 40 words).
struct XdiTrapRecord {
    uint32_t status;
    uint32_t cause;
    uint32_t epc;
    uint32_t badVaddr;
    uint32_t gpr[32]; // zero, at, v0, v1, a0-a3, t0-t7, s0-s7, t8, t9, k0, k1, gp, sp, s8, ra
    uint32_t mdLow;
    uint32_t mdHigh;
    uint32_t reserved;
    uint32_t trapClass;
};
static_assert(sizeof(XdiTrapRecord) == 160);

// The firmware's log ring as a family copied it: u16 words, each entry led
// by the byte offset of the next one (0: the ring goes on at its start).
struct XdiXlog {
    const uint16_t* words;
    uint32_t count; // entries
    uint32_t first; // byte offset of the first entry
};

const char* xdiTrapCause(uint32_t causeRegister);
void xdiDumpTrap(IoAdapter* a, const XdiTrapRecord* t);
// `size`: bytes of the array.
void xdiDumpXlog(IoAdapter* a, const XdiXlog* d, uint32_t size);
