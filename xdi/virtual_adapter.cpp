// Virtual adapters and the multiplexer management.
#include "xdi/virtual_adapter.h"

#include "xdi/cfg.h"
#include "xdi/cfg_mif.h"
#include "xdi/firmware.h"
#include "xdi/io_adapter.h"
#include "xdi/man_element.h"
#include "xdi/ovad_client.h"

#include "platform/ndis.h"
#include "sys/base/dbg.h"
#include "sys/base/drv_man.h"
#include "sys/base/drv_man_os.h"
#include "sys/base/ovad.h"
#include "sys/base/sys_services.h"
#include "sys/wmp/cardtype.h"
#include "sys/wmp/cfg_readers.h"

#include <cctype>
#include <cstdio>
#include <cstring>

// Keeps a table of virtual adapters, each reaching a controller through an IDI request function. A
// multiplexed adapter is first created through the MTPXMGMT driver, then found in the device
// directory and given its combine names; any other is looked up by name. The management work is a
// chain of asynchronous requests: start or stop sends the first, and each return code, arriving in
// the callback, picks the next state and sends on. The record's busy word holds off a second
// chain, and its lock guards the state shared by callers and callback. A record with an unanswered
// request is released only from the callback.
constexpr size_t kCombineSize = 512;
constexpr size_t kNameSize = 32;
constexpr size_t kReceiveArea = 256;
// The 26 is the length of the path Cfg\AdaptersByName\Adapter, the longest one SendMgmt uses. A
// longer path there needs a smaller limit here, or names that pass this check no longer fit the
// transmit area.
constexpr size_t kMaxCombineName = kXdiManTransmitArea - kXdiManElementFrame - 26; // 93 with the path

struct VirtualAdapter {
    // Null until the adapter is bound; AddVirtualDevice polls this to see whether a start has
    // found the controller.
    IdiRequestFunc request;
    uint32_t state;
    uint32_t adapterIndex;
    char cardName[kNameSize];
    char bindTo[kNameSize];
    // Index of the record in g_table. The callback finds the record by this number, so it must not
    // change while an entity is assigned.
    uint32_t instance;
    SysLock lock;
    char* fileConfig;  // the file's text (xdiLoadFile)
    char* blockConfig; // the configuration block, lines ended by LF
    char* combine;     // 512 bytes: names ended by 0, the list by an empty name
    // Points into combine and owns nothing; null until firstName has run.
    char* current;
    // Step of the management chain. 0: no MTPXMGMT driver known; 2: ready to assign there; 3 to 6:
    // write the name, create, read back, remove. 7: no entity assigned, ready to assign for the
    // names; 8 and 9: add a name; 12 and 13: delete one; 16: remove the entity, which leads back
    // to 7.
    uint32_t mgmtState;
    // Where the management entity lives: first the MTPXMGMT driver, later the created adapter. It
    // must not change while an entity is assigned, since the removal has to go to the same place.
    IdiRequestFunc mgmtRequest;
    ENTITY e;
    // Set while a request waits for its return code. The entity carries one request at a time, so
    // AssignMgmtEnt and SendMgmt refuse to send while this is set.
    uint32_t rcPending;
    // 0 when idle, 1 while a chain runs, -1 when the answer to the read came before that read's
    // return code, which then has to send the removal.
    int32_t busy;
    uint32_t freeOnRc; // the record goes when its outstanding return code arrives
    uint32_t combined; // names were added and not deleted since
    uint32_t multiplexed; // card type 76: bound to its madapter, else by name to a controller
    IdiBuffer xbuf;
    uint8_t xarea[kXdiManTransmitArea];
    IdiBuffer rbuf;
    uint8_t rarea[kReceiveArea];
};

namespace {

// Must stay 0: a new record is cleared with memset and is in this state without further setup.
constexpr uint32_t kAllocated = 0;
constexpr uint32_t kStartRequested = 1;
constexpr uint32_t kBound = 10;
constexpr uint32_t kStopRequested = 11;

VirtualAdapter* g_table[kVirtualAdapters];
uint32_t g_count;

void MgmtCallback(ENTITY* e);

// Frees all the record owns and its slot. The caller must have left the record's lock, since the
// lock is freed here, and no return code may be outstanding.
void release(VirtualAdapter* v) {
    for (void* p : {static_cast<void*>(v->combine), static_cast<void*>(v->blockConfig)})
        if (p) sys_FreeMem(&p, "xdi");
    if (v->fileConfig) xdiFreeFile(v->fileConfig);
    // The slot number is saved first because the memset below wipes instance.
    uint32_t slot = v->instance;
    vesk_os_lock_free(&v->lock, "VirtualAdapterAlloc");
    std::memset(static_cast<void*>(v), 0, sizeof *v);
    void* p = v;
    sys_FreeMem(&p, "xdi");
    g_table[slot] = nullptr;
    if (g_count) --g_count;
    xdiInstanceDec();
    DBG_L("RemoveVirtualDevice - free Slot #%d/%d", int(slot), int(g_count));
}

void missing(int line) {
    DBG_F("%s: Missing implementation line %d", __FILE__, line);
}

// Assigns the management entity at mgmtRequest; 1 when the request went out, 0 when not. The
// outcome comes later as a return code, so 1 does not mean that the entity exists. Only states 2
// and 7 are accepted, the two in which no entity is assigned.
int AssignMgmtEnt(VirtualAdapter* v) {
    if (!v) {
        DBG_F("AddVirtualDevice - AssignMgmtEnt parameter error");
        return 0;
    }
    if (v->mgmtState != 2 && v->mgmtState != 7) {
        DBG_F("AddVirtualDevice - AssignMgmtEnt illegal MgmtState=%d", int(v->mgmtState));
        return 0;
    }
    if (v->rcPending) {
        DBG_E("[MtpxMgmt %d]: AssignMgmtEnt - Entity busy, RC is pending!", int(v->instance));
        return 0;
    }
    if (!v->mgmtRequest) {
        DBG_E("[MtpxMgmt %d]: AssignMgmtEnt - MgmtRequest function is missing!", int(v->instance));
        return 0;
    }
    v->xarea[0] = 0;
    xdiManPrepareAssign(&v->e, MgmtCallback, v->instance, &v->xbuf, v->xarea, 1, &v->rbuf, v->rarea,
                        uint16_t(kReceiveArea - 1));
    // Raised before the call: the answer may come before the call returns, and setting the word
    // afterwards would overwrite the callback's zero and leave the entity busy for good.
    v->rcPending = 1;
    v->mgmtRequest(&v->e);
    return 1;
}

// Sends the one request that belongs to the current mgmtState, so callers set the state first. The
// result is the element's length, which is 0 for a removal; success is therefore any value from 0
// up, and -1 means that nothing was sent.
int SendMgmt(VirtualAdapter* v) {
    if (!v) {
        DBG_F("SendMgmt - parameter error");
        return -1;
    }
    int n = int(v->instance);
    if (v->rcPending) {
        DBG_V("[MtpxMgmt %d]: SendMgmt - Entity busy, RC is pending", n);
        return -1;
    }
    if (!v->mgmtRequest) {
        DBG_E("[MtpxMgmt %d]: SendMgmt - MgmtRequest function is missing!", n);
        return -1;
    }
    const char* path = nullptr;
    const uint8_t* value = nullptr;
    size_t valueLength = 0;
    uint8_t req = 0;
    uint8_t zero[4] = {};
    // An absent name becomes an empty string, so the strlen calls below never see a null pointer.
    const char* name = v->current ? v->current : "";
    switch (v->mgmtState) {
    case 3: req = MAN_WRITE; path = "NameToUse"; value = reinterpret_cast<const uint8_t*>(v->cardName);
        valueLength = strnlen(v->cardName, kNameSize - 1); break;
    case 4: req = MAN_WRITE; path = "Create"; value = zero; valueLength = 4; break;
    case 5: req = MAN_READ; path = "Create"; break;
    // A removal has no path, so no element is built and an empty buffer goes out. State 6 ends the
    // entity at MTPXMGMT, state 16 the one used for the names.
    case 6: case 16: req = REMOVE; break;
    case 8: case 12: req = MAN_WRITE; path = "Cfg\\AdaptersByName\\Adapter";
        value = reinterpret_cast<const uint8_t*>(name); valueLength = std::strlen(name); break;
    case 9: req = MAN_EXECUTE; path = "Cfg\\AdaptersByName\\Add"; break;
    case 13: req = MAN_EXECUTE; path = "Cfg\\AdaptersByName\\Del"; break;
    default:
        DBG_E("[MtpxMgmt %d]: SendMgmt - Illegal MgmtState %d", n, int(v->mgmtState));
        return -1;
    }
    size_t length = 0;
    if (path) {
        length = xdiManElement(v->xarea, sizeof v->xarea, path, std::strlen(path), value, valueLength);
        if (!length) {
            DBG_E("[MtpxMgmt %d]: SendMgmt - element does not fit", n);
            return -1;
        }
    }
    DBG_V("[MtpxMgmt %d]: SendMgmt - %d Bytes", n, int(length));
    if (length) DBG_B(v->xarea, uint32_t(length));
    // The buffer descriptor is filled anew for each request, as its length differs from one
    // element to the next.
    v->xbuf = IdiBuffer{uint16_t(length), {}, v->xarea};
    v->e.XBufs = &v->xbuf;
    v->e.XCount = 1;
    v->e.Req = req;
    v->e.ReqCh = 0;
    v->rcPending = 1;
    v->mgmtRequest(&v->e);
    return int(length);
}

// The current name moves past its terminator; true while names are left.
// Names too long for a request are skipped.
bool firstName(VirtualAdapter* v) {
    // Starts from the head of the list each time, so that a stop deletes by walking the same names
    // that the start added. A missing or empty list gives false, and the caller goes straight to
    // the removal in state 16.
    v->current = v->combine;
    while (v->current && *v->current && std::strlen(v->current) > kMaxCombineName) {
        DBG_E("[MtpxMgmt %d]: Combine name of %d characters skipped", int(v->instance), int(std::strlen(v->current)));
        v->current += std::strlen(v->current) + 1;
    }
    return v->current && *v->current;
}
// With the list "A", "B" and the closing empty name, current moves 2 bytes from "A" to "B" and
// gives true, then 2 more to the empty name and gives false. On the empty name it stays put, so a
// further call cannot run off the list.
bool nextName(VirtualAdapter* v) {
    if (!v->current || !*v->current) return false;
    v->current += std::strlen(v->current) + 1;
    while (*v->current && std::strlen(v->current) > kMaxCombineName) {
        DBG_E("[MtpxMgmt %d]: Combine name of %d characters skipped", int(v->instance), int(std::strlen(v->current)));
        v->current += std::strlen(v->current) + 1;
    }
    return *v->current != 0;
}

// Moves the chain one step per return code and sends the next request; called with the record's
// lock held. Creating runs 2, 3, 4, 5, 6, 7. Adding two names runs 7, 8, 9, 8, 9, 16, 7, and
// deleting them is the same with 12 and 13. A branch that ends the chain has to clear busy, or no
// later start or stop can begin one.
void returnCode(VirtualAdapter* v, uint8_t rc) {
    int n = int(v->instance);
    bool ok = rc == OK;
    // Taken before nextName moves on, so that the messages show the name that failed.
    const char* name = v->current ? v->current : "";
    switch (v->mgmtState) {
    case 2:
        if (rc == ASSIGN_OK) {
            v->mgmtState = 3;
            SendMgmt(v);
        } else {
            // Back to 0, so that the next directory scan may pick up the MTPXMGMT driver again.
            v->mgmtState = 0;
            DBG_E("[MtpxMgmt %d]:Failed to assign MTPXMGMT management entity", n);
            v->busy = 0;
        }
        break;
    case 3:
        if (!ok) DBG_E("[MtpxMgmt %d]:Write NameToUse failed", n);
        // A failed step goes to 6 rather than ending here, because the entity is assigned by now
        // and has to be removed.
        v->mgmtState = ok ? 4 : 6;
        SendMgmt(v);
        break;
    case 4:
        if (!ok) DBG_E("[MtpxMgmt %d]:Create Mtpx failed", n);
        v->mgmtState = ok ? 5 : 6;
        SendMgmt(v);
        break;
    case 5:
        if (!ok) {
            DBG_E("[MtpxMgmt %d]:Read of created Mtpx failed", n);
            v->mgmtState = 6;
            SendMgmt(v);
        } else if (v->busy == -1) {
            v->mgmtState = 6;
            v->busy = 1;
            SendMgmt(v);
        }
        break;
    case 6:
        if (ok)
            v->mgmtState = 7;
        else
            DBG_E("[MtpxMgmt %d]:Remove MTPXMGMT Entity failed", n);
        // After a refused removal the state stays 6, and the next VirtualAdapterStart sends the
        // removal again.
        v->busy = 0;
        break;
    case 7:
        if (rc != ASSIGN_OK) {
            DBG_E("[MtpxMgmt %d]:Failed to assign MTPX management entity", n);
            // A stop that could not assign the entity has deleted nothing:
            // the adapter is bound again, so that a later stop tries again.
            if (v->state == kStopRequested) v->state = kBound;
            v->busy = 0;
            break;
        }
        // Both directions share state 7, and the adapter's state decides between them. A stop that
        // arrives while the assign is outstanding therefore turns the chain to deleting before any
        // name is added.
        if (v->state == kStopRequested) {
            v->combined = 0;
            v->mgmtState = firstName(v) ? 12 : 16;
        } else {
            v->mgmtState = firstName(v) ? 8 : 16;
            // Set before the first name is written, so a stop during the adding finds it and has
            // the names deleted.
            if (v->mgmtState == 8) v->combined = 1;
        }
        SendMgmt(v);
        break;
    case 8:
        if (ok) {
            v->mgmtState = 9;
        } else {
            DBG_E("[MtpxMgmt %d]:Failed to Set Idi adapter name [%s]", n, name);
            // A name that fails does not end the chain: the next one is tried, and the removal
            // follows when none is left.
            v->mgmtState = nextName(v) ? 8 : 16;
        }
        SendMgmt(v);
        break;
    case 9:
        if (!ok) DBG_E("[MtpxMgmt %d]:Failed to Add Idi adapter name =[%s]", n, name);
        v->mgmtState = nextName(v) ? 8 : 16;
        SendMgmt(v);
        break;
    case 12:
        if (ok) {
            v->mgmtState = 13;
        } else {
            DBG_E("[MtpxMgmt %d]:Failed to Del Idi adapter name[%s]", n, name);
            v->mgmtState = nextName(v) ? 12 : 16;
        }
        SendMgmt(v);
        break;
    case 13:
        if (!ok) DBG_E("[MtpxMgmt %d]:Failed to Del Idi adapter name =[%s]", n, name);
        v->mgmtState = nextName(v) ? 12 : 16;
        SendMgmt(v);
        break;
    case 16:
        if (ok) {
            v->mgmtState = 7;
            // A stop that came while the names were being added deletes
            // them now, before the record may go.
            if (v->combined && v->state == kStopRequested && AssignMgmtEnt(v)) break;
        } else {
            DBG_E("[MtpxMgmt %d]:Remove MGMT Entity failed", n);
            // Bound again with mgmtState still 16, so the next VirtualAdapterStop repeats the
            // removal instead of taking the adapter for stopped.
            if (v->state == kStopRequested) v->state = kBound;
        }
        v->busy = 0;
        break;
    default: DBG_E("[MtpxMgmt %d]:Illegal MgmtState %d for rc callback", n, int(v->mgmtState)); break;
    }
}

void indication(VirtualAdapter* v, ENTITY* e) {
    int n = int(v->instance);
    DBG_3("[MtpxMgmt %d]: Receive Indication=0x%x, complete=%d", n, e->Ind, e->RState);
    uint8_t ind = e->Ind;
    // The indication is taken over in the local ind and cleared in the entity before the answer
    // fields are set.
    e->Ind = 0;
    switch (e->RState) {
    case IDI_RSTATE_MORE:
        // More data is to follow than the entity shows at once, so the record's own area is
        // offered for it.
        if (!xdiManOfferArea(e, &v->rbuf, v->rarea, kReceiveArea)) {
            DBG_E("[MtpxMgmt %d]: RxBuffer to small to receice %d Bytes", n, int(e->RDataLen));
            missing(__LINE__);
        }
        break;
    case IDI_RSTATE_COMPLETE:
        if (e->RData) DBG_B(e->RData + 2, xdiManLookAheadLength(e));
        e->RNum = 0;
        e->RNR = IDI_RNR_DISCARD;
        if (ind != MAN_INFO_IND) {
            missing(__LINE__);
        } else if (v->mgmtState == 5) {
            // The adapter was created under cardName, so that name is what later directory scans
            // have to match. The indication's data is only logged.
            std::memcpy(v->bindTo, v->cardName, kNameSize);
            v->bindTo[kNameSize - 1] = 0;
            v->mgmtState = 6;
            // Fails while the read's return code is still pending. The state then goes back to 5
            // with busy at -1, and returnCode sends the removal when that code arrives.
            if (SendMgmt(v) < 0) {
                v->busy = -1;
                v->mgmtState = 5;
            }
        } else {
            DBG_E("[MtpxMgmt %d]: Illegal MgmtState %d for MAN_INFO_IND indication callback", n,
                  int(v->mgmtState));
        }
        break;
    case IDI_RSTATE_COPIED:
        if (ind == MAN_INFO_IND) DBG_B(v->rarea, uint32_t(kReceiveArea));
        missing(__LINE__);
        break;
    default:
        DBG_F("[MtpxMgmt %d]: Illegal complete info %d in MgmtState %d", n, e->RState, int(v->mgmtState));
        missing(__LINE__);
        break;
    }
}

// Entry for everything the management entity reports. It finds the record by the index in user[0],
// not by a pointer, so an index out of range or a freed slot is answered by clearing the entity's
// fields and discarding the data.
void MgmtCallback(ENTITY* e) {
    uint32_t n = e->user[0];
    VirtualAdapter* v = n < kVirtualAdapters ? g_table[n] : nullptr;
    if (!v) {
        DBG_E("[MtpxMgmt ?] Illegal instance '%d' in callback", int(n));
        e->Rc = e->Ind = e->RNum = 0;
        if (e->RState != IDI_RSTATE_COPIED) e->RNR = IDI_RNR_DISCARD;
        return;
    }
    vesk_os_lock_enter(&v->lock, nullptr, "MgmtCallback");
    if (e->RState == IDI_RSTATE_RC) {
        DBG_3("[MtpxMgmt %d]: Return code received, RC=0x%x for Req=0x%x", int(n), e->Rc, e->Req);
        uint8_t rc = e->Rc;
        // The code is consumed and rcPending cleared before returnCode runs, because the next
        // request is sent from there and would be refused otherwise.
        e->Rc = 0;
        v->rcPending = 0;
        if (v->freeOnRc) {
            // Removal gave up waiting for this answer. An entity the answer
            // leaves assigned is removed first (the peer would keep it with
            // this record's address); the record goes with that answer.
            bool assigned = e->Req == ASSIGN ? rc == ASSIGN_OK : e->Req != REMOVE;
            if (assigned) {
                // States up to 6 belong to the entity at MTPXMGMT, later ones to the entity for
                // the names. An answer in state 9, for example, gives 16. SendMgmt sends a removal
                // for either, and freeOnRc stays set, so the answer to that removal comes back
                // here and releases the record.
                v->mgmtState = v->mgmtState <= 6 ? 6 : 16;
                if (SendMgmt(v) >= 0) {
                    vesk_os_lock_leave(&v->lock, nullptr, "MgmtCallback");
                    return;
                }
            }
            // The lock has to be left before release, which frees the lock together with the
            // record.
            vesk_os_lock_leave(&v->lock, nullptr, "MgmtCallback");
            release(v);
            return;
        }
        returnCode(v, rc);
    } else {
        indication(v, e);
    }
    vesk_os_lock_leave(&v->lock, nullptr, "MgmtCallback");
}

// Looks for the adapter in the device directory and, until it is there, for the MTPXMGMT driver
// that can create it. True means only that the directory could be read; whether the adapter was
// found shows in request and state.
bool scanDirectory(VirtualAdapter* v, uint32_t* count) {
    OvadDescriptor list[80];
    uint32_t n = ovad_get_descriptors(list, sizeof list);
    if (!n) {
        DBG_F("AddVirtualDevice - GetDescriptorTable can't get descriptor table");
        return false;
    }
    *count = n;
    auto nameOf = [](const OvadDescriptor& d, char* out) {
        ENTITY s{};
        uint8_t* b = idiSyncBytes(&s);
        b[1] = IDI_SYNC_REQ_NAME;
        d.request(&s);
        // Copies the full 32 bytes and adds a terminator behind them, which is why callers pass a
        // buffer of 33.
        std::memcpy(out, b + IDI_SYNC_PARAM, kNameSize);
        out[kNameSize] = 0;
    };
    for (uint32_t i = 0; i < n; ++i) {
        const OvadDescriptor& d = list[i];
        char name[kNameSize + 1];
        if (d.type == 65 && d.request) {
            nameOf(d, name);
            bool match = v->bindTo[0] ? std::strncmp(v->bindTo, name, kNameSize) == 0
                                      : std::strncmp(v->cardName, name, kNameSize) == 0;
            if (!match) continue;
            v->state = kBound;
            v->request = d.request;
            // In state 6 an entity is still assigned at MTPXMGMT. Its removal must go there, so
            // mgmtRequest and the state are left alone until it is done.
            if (v->mgmtState != 6) {
                v->mgmtRequest = d.request;
                v->mgmtState = 7;
            }
            return true;
        }
        if (d.type == 128 && d.request) {
            DBG_L("VirtualAdapterStart - IDI_DRIVER found...");
            nameOf(d, name);
            // Taken only in state 0, so a scan during later steps does not throw the chain back to
            // its beginning. The scan goes on, since the adapter itself may come later in the list
            // and then replaces this choice with state 7.
            if (std::strcmp(name, "MTPXMGMT") == 0 && v->mgmtState == 0) {
                v->mgmtRequest = d.request;
                v->mgmtState = 2;
            }
            continue;
        }
        if (d.type == 0 || d.type >= 253) continue;
        if (!d.channels || !d.features || !d.request || d.type > 63)
            DBG_E("VirtualAdapterStart - Unsupported adapter type %d", d.type);
    }
    return true;
}

// Loads the virtual adapter's file configuration (MtpxAdapter.cfg) and its
// configuration block.
void loadConfiguration(VirtualAdapter* v, const char* deviceKey) {
    FileCfg f{};
    std::snprintf(f.pcCfgFile, sizeof f.pcCfgFile, "%s", "MtpxAdapter.cfg");
    // Called without a block, this tells the size needed; the second call below fills the block. A
    // failure only leaves the adapter without this configuration, as AddVirtualDevice gets no
    // result.
    if (!VeGetFileCfg(v->adapterIndex, deviceKey, "0", &f)) {
        DBG_F("GetConfig - VeGetFileCfg(%s) ==> failed", deviceKey);
        return;
    }
    if (!f.fileConfiguration) return;
    if (f.pcCfgFile[0]) {
        uint32_t length = 0;
        // A loaded file carries a zero byte behind its data.
        v->fileConfig = reinterpret_cast<char*>(xdiLoadFile(f.pcCfgFile, &length, 0));
    }
    if (!xdiCfglibConnected() && f.pcCfgSize && !f.pcCfg) {
        uint32_t size = f.pcCfgSize + 1; // room for the reader's terminator
        // One byte beyond the size given to the reader. With 100 reported, size is 101 and 102
        // bytes are allocated, so the closing zero at block[length] fits even when length is 101.
        auto* block = static_cast<char*>(sys_AllocMem(size + 1, "xdi"));
        if (block) {
            f.pcCfg = block;
            f.pcCfgSize = size;
            if (!VeGetFileCfg(v->adapterIndex, deviceKey, "0", &f)) {
                DBG_F("GetConfig - 2. VeGetFileCfg(%s) ==> failed", deviceKey);
                void* p = block;
                sys_FreeMem(&p, "xdi");
            } else {
                uint32_t length = f.pcCfgSize < size ? f.pcCfgSize : size;
                for (uint32_t i = 0; i < length; ++i)
                    if (block[i] == 0) block[i] = '\n';
                block[length] = 0;
                v->blockConfig = block;
            }
        }
    }
    // Both texts go through the adapter's request function, so request must be set before. The
    // block is applied first, then the file.
    if (v->blockConfig) ConfigureViaMIF(v->blockConfig, v->request);
    if (v->fileConfig) ConfigureViaMIF(v->fileConfig, v->request);
}

// The controller of the adapter's bind-to name, else of its card name.
IdiRequestFunc lookUp(const VirtualAdapter* v) {
    return ovad_get_request(v->bindTo[0] ? v->bindTo : v->cardName);
}

// Stops the adapter up to 20 times, 20 ms apart, until its stop sequence
// ended, and frees it; a record whose management request is outstanding
// goes when the answer comes.
void stopAndFree(VirtualAdapter* v) {
    bool ended = false;
    for (int i = 0; i < 20 && !ended; ++i) {
        // Once a stop is requested, further calls change nothing and the loop just waits. If the
        // chain failed and put the state back to kBound, the next call begins it again.
        VirtualAdapterStop(v);
        vesk_os_lock_enter(&v->lock, nullptr, "RemoveVirtualDevice");
        // An adapter that was never started has state 0 and busy 0, so it ends in the first round
        // without waiting.
        ended = v->busy == 0 && v->state != kBound;
        vesk_os_lock_leave(&v->lock, nullptr, "RemoveVirtualDevice");
        if (!ended) NdisMSleep(20000);
    }
    if (!ended) DBG_L("VirtualAdapterStop failed");
    // Frees even when the stop did not end in time, so the caller must not use the record after
    // this.
    VirtualAdapterFree(v);
}

} // namespace

// Takes the first free slot and returns a cleared record counted in g_count and in the instance
// count; release undoes both. Null when all slots are in use or memory is short.
VirtualAdapter* VirtualAdapterAlloc() {
    uint32_t i = 0;
    while (i < kVirtualAdapters && g_table[i]) ++i;
    if (i == kVirtualAdapters) {
        DBG_F("AddVirtualDevice - support only %d instances", int(kVirtualAdapters));
        return nullptr;
    }
    auto* v = static_cast<VirtualAdapter*>(sys_AllocMem(sizeof(VirtualAdapter), "xdi"));
    if (!v) return nullptr;
    std::memset(static_cast<void*>(v), 0, sizeof *v);
    v->instance = i;
    vesk_os_lock_init(&v->lock, "VirtualAdapterAlloc");
    g_table[i] = v;
    ++g_count;
    xdiInstanceInc();
    DBG_L("AddVirtualDevice - %d. of %d virtual devices", int(g_count), int(kVirtualAdapters));
    return v;
}

namespace {

// Start and stop run at passive level and call the device directory and the
// request functions without the record's lock (only the callback sends with
// it held); the busy word, set under the lock, keeps a second start or stop
// from beginning another sequence. A sequence that could not begin is idle.
void beginSequence(VirtualAdapter* v, bool assign) {
    // The two calls report success differently: AssignMgmtEnt with 1, SendMgmt with any value from
    // 0 up.
    bool sent = assign ? AssignMgmtEnt(v) != 0 : SendMgmt(v) >= 0;
    if (sent) return;
    vesk_os_lock_enter(&v->lock, nullptr, "VirtualAdapterStart");
    v->busy = 0;
    vesk_os_lock_leave(&v->lock, nullptr, "VirtualAdapterStart");
}

} // namespace

// Makes one step towards a running adapter and returns without waiting for the chain, so it is
// called repeatedly. A nonzero result means that a chain runs or the directory was read, not that
// the adapter is bound; callers check request for that.
int VirtualAdapterStart(VirtualAdapter* v) {
    if (!v) {
        DBG_F("AddVirtualDevice - VirtualAdapterStart parameter error");
        return 0;
    }
    int n = int(v->instance);
    vesk_os_lock_enter(&v->lock, nullptr, "VirtualAdapterStart");
    v->state = kStartRequested;
    if (v->busy) {
        DBG_V("[MtpxMgmt %d]:AddVirtualDevice - VirtualAdapterStart runs in MgmtState=%d", n, int(v->mgmtState));
        vesk_os_lock_leave(&v->lock, nullptr, "VirtualAdapterStart");
        return 1;
    }
    vesk_os_lock_leave(&v->lock, nullptr, "VirtualAdapterStart");
    uint32_t count = 0;
    if (!scanDirectory(v, &count)) {
        DBG_E("[Mtpx %d]:VirtualAdapterStart - Error Reading DescriptorTable", n);
        return 0;
    }
    vesk_os_lock_enter(&v->lock, nullptr, "VirtualAdapterStart");
    if (v->busy) { // a sequence begun while the directory was read runs on
        vesk_os_lock_leave(&v->lock, nullptr, "VirtualAdapterStart");
        return int(count);
    }
    int begin = 0; // 1 assign, 2 send
    switch (v->mgmtState) {
    case 0: DBG_F("[MtpxMgmt %d]:VirtualAdapterStart - The Managment Mtpx IDI_DRIVER is missing!", n); break;
    case 2:
    case 7:
        v->busy = 1;
        begin = 1;
        break;
    case 6:
    case 16:
        // A removal that was refused earlier left the entity assigned, so it is sent again before
        // anything new is assigned.
        v->busy = 1;
        begin = 2;
        break;
    default: DBG_F("[MtpxMgmt %d]:VirtualAdapterStart - illegal MgmtState=%d", n, int(v->mgmtState)); break;
    }
    vesk_os_lock_leave(&v->lock, nullptr, "VirtualAdapterStart");
    if (begin) beginSequence(v, begin == 1);
    return int(count);
}

// Asks for the combine names to be deleted and returns at once; stopAndFree does the waiting. An
// adapter never started, or already stopping, gives 1 with nothing sent.
int VirtualAdapterStop(VirtualAdapter* v) {
    if (!v) {
        DBG_F("RemoveVirtualDevice - VirtualAdapterStop parameter error");
        return 0;
    }
    int n = int(v->instance);
    vesk_os_lock_enter(&v->lock, nullptr, "VirtualAdapterStop");
    int result = 1;
    int begin = 0; // 1 assign, 2 send
    switch (v->state) {
    case kAllocated:
    case kStopRequested: break;
    case kStartRequested:
    case kBound:
        // Set even while a chain runs. That chain sees it in state 7 or at its end in state 16 and
        // then deletes the names itself, so nothing is sent from here in that case.
        v->state = kStopRequested;
        if (v->busy) {
            DBG_V("[MtpxMgmt %d]:RemoveVirtualDevice - VirtualAdapterStop runs in MgmtState=%d", n, int(v->mgmtState));
        } else if (v->mgmtState == 7) {
            v->busy = 1;
            begin = 1;
        } else if (v->mgmtState == 16) {
            // A refused removal left the entity assigned: remove it again.
            v->busy = 1;
            begin = 2;
        } else {
            DBG_E("[MtpxMgmt %d]:VirtualAdapterStop - illegal MgmtState %d", n, int(v->mgmtState));
        }
        break;
    default:
        DBG_E("[MtpxMgmt %d]:RemoveVirtualDevice - VirtualAdapterStop illegal State=%d", n, int(v->state));
        result = 0;
        break;
    }
    vesk_os_lock_leave(&v->lock, nullptr, "VirtualAdapterStop");
    if (begin) beginSequence(v, begin == 1);
    return result;
}

// Releases the record now or leaves it to the callback, with 1 in both cases. The caller gives up
// the pointer either way.
int VirtualAdapterFree(VirtualAdapter* v) {
    if (!v) {
        DBG_F("RemoveVirtualDevice - VirtualAdapterFree parameter error");
        return 0;
    }
    uint32_t slot = 0;
    while (slot < kVirtualAdapters && g_table[slot] != v) ++slot;
    if (slot == kVirtualAdapters) {
        DBG_F("RemoveVirtualDevice - unable to free VirtualAdapter #%d", int(v->instance));
        return 0;
    }
    vesk_os_lock_enter(&v->lock, nullptr, "VirtualAdapterFree");
    // The peer still refers to the entity inside this record, so the memory has to stay until the
    // return code has come.
    if (v->rcPending) {
        // The controller still holds the entity: its answer frees the record.
        v->freeOnRc = 1;
        DBG_L("RemoveVirtualDevice - Slot #%d freed when its request is answered", int(slot));
        vesk_os_lock_leave(&v->lock, nullptr, "VirtualAdapterFree");
        return 1;
    }
    vesk_os_lock_leave(&v->lock, nullptr, "VirtualAdapterFree");
    release(v);
    return 1;
}

int AddVirtualDevice(VirtualAdapter** out, IdiRequestFunc* request, const char* deviceKey, uint32_t a) {
    // Paired with the deinit on each failing path here, and with the one in RemoveVirtualDevice
    // after success.
    XdiServiceAdapterInit("TELBRIX");
    if (!out || !request || !deviceKey) {
        DBG_F("AddVirtualDevice - NULL arg");
        XdiServiceAdapterDeinit();
        return 0;
    }
    VirtualAdapter* v = VirtualAdapterAlloc();
    if (!v) {
        XdiServiceAdapterDeinit();
        return 0;
    }
    v->adapterIndex = a;
    DBG_L("AddVirtualDevice - WMP Adapter %d", int(a));
    auto fail = [&] {
        stopAndFree(v);
        XdiServiceAdapterDeinit();
        return 0;
    };
    // The reader is told 512 bytes, and the 2 behind them stay zero. A list that fills the whole
    // area still ends with a terminator and the empty name at which nextName stops.
    v->combine = static_cast<char*>(sys_AllocMem(kCombineSize + 2, "xdi"));
    if (!v->combine) return fail();
    std::memset(v->combine, 0, kCombineSize + 2);
    VirtualCfg cfg{};
    cfg.combine = v->combine;
    cfg.combineSize = kCombineSize;
    if (!VeGetVirtualCfg(a, deviceKey, &cfg) || !VeGetCfglibVirtual(a, &cfg)) return fail();
    cfg.cardName[sizeof cfg.cardName - 1] = 0;
    cfg.bindTo[sizeof cfg.bindTo - 1] = 0;
    xdiLogEnvironmentNote();
    size_t len = std::strlen(cfg.cardName);
    // A name that is empty, just "Mtpx", begins with "#0" or ends in an unprintable character is
    // replaced by one made from the last four characters of the device key: a key ending in 0007
    // gives "Mtpx+0007".
    if (!len || std::strcmp(cfg.cardName, "Mtpx") == 0 || (cfg.cardName[0] == '#' && cfg.cardName[1] == '0') ||
        !std::isprint(static_cast<unsigned char>(cfg.cardName[len - 1]))) {
        size_t k = std::strlen(deviceKey);
        std::snprintf(cfg.cardName, sizeof cfg.cardName, "Mtpx+%s", k > 4 ? deviceKey + k - 4 : deviceKey);
        DBG_L("AddVirtualDevice - new CardName %s is assigned", cfg.cardName);
    }
    std::memcpy(v->cardName, cfg.cardName, kNameSize);
    if (cfg.bindTo[0]) std::memcpy(v->bindTo, cfg.bindTo, kNameSize);

    v->multiplexed = cfg.cardType == CARD_TYPE_MTPX;
    if (v->multiplexed) {
        // The first rounds create the adapter through MTPXMGMT, and a later one finds it in the
        // directory and sets request. That allows about 400 ms in all. The names may still be
        // being added when the loop ends, as only request is awaited.
        for (int i = 0; i < 20 && !v->request; ++i) {
            if (!VirtualAdapterStart(v)) return fail();
            if (!v->request) NdisMSleep(20000);
        }
        if (!v->request) return fail();
        *request = v->request;
        loadConfiguration(v, deviceKey);
    } else {
        // This kind is never started: its state stays kAllocated, so a later stop has nothing to
        // undo.
        IdiRequestFunc f = lookUp(v);
        if (!f) {
            DBG_F("AddVirtualDevice - Request function missing");
            return fail();
        }
        v->request = f;
        *request = f;
    }
    *out = v;
    VeSetVirtualCfg(a, deviceKey, v->cardName);
    return 1;
}

// Blocks for up to about 400 ms in stopAndFree, so it has to be called where sleeping is allowed.
void RemoveVirtualDevice(VirtualAdapter* v) {
    if (v) stopAndFree(v);
    // Configuration instances that finished are freed as a board's removal does.
    FreeCfgMIF();
    XdiServiceAdapterDeinit();
}

int xdiBindingAddVirtualDevice(void** handles, IdiRequestFunc* requests, const char* deviceKey, uint32_t adapterIndex) {
    VirtualAdapter* v = nullptr;
    int ok = AddVirtualDevice(&v, requests, deviceKey, adapterIndex);
    // The handle is written only on success; after a failure the caller's slot keeps its old
    // value.
    if (ok && handles) handles[0] = v;
    return ok;
}

void xdiBindingRemoveVirtualDevice(void* handle) {
    RemoveVirtualDevice(static_cast<VirtualAdapter*>(handle));
}

IdiRequestFunc xdiBindingRebindVirtualDevice(void* handle) {
    auto* v = static_cast<VirtualAdapter*>(handle);
    if (!v) return nullptr;
    if (v->multiplexed) return v->request;
    // A controller bound by name may have come back with another request function, so it is looked
    // up again. Null means that it is not in the directory now; the record then keeps its old
    // function.
    IdiRequestFunc f = lookUp(v);
    if (f && f != v->request) {
        DBG_L("RebindVirtualDevice - WMP Adapter %d bound again to %s", int(v->adapterIndex),
              v->bindTo[0] ? v->bindTo : v->cardName);
        v->request = f;
    }
    return f;
}

// These read-outs take no lock, so a value may be outdated as soon as it is returned while a chain
// runs.
uint32_t virtualAdapterState(const VirtualAdapter* v) {
    return v ? v->state : 0;
}
uint32_t virtualAdapterMgmtState(const VirtualAdapter* v) {
    return v ? v->mgmtState : 0;
}
int32_t virtualAdapterBusy(const VirtualAdapter* v) {
    return v ? v->busy : 0;
}
const char* virtualAdapterBindTo(const VirtualAdapter* v) {
    // Points into the record itself and is valid only until the record is released.
    return v ? v->bindTo : "";
}
uint32_t virtualAdapterCount() {
    return g_count;
}
