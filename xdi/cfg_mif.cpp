// Configuration through the management entity: the W and E lines of a
// controller's configuration texts become write and execute requests on the
// card's management tree.
#include "xdi/cfg_mif.h"

#include "xdi/man_element.h"

#include "sys/base/dbg.h"
#include "sys/base/drv_man.h"
#include "sys/base/drv_man_os.h"
#include "sys/base/sys_services.h"

#include <cstring>

namespace {

// Sends a configuration text to a controller one request at a time. ConfigureViaMIF claims an
// instance, which keeps its own copy of the text, and asks for a management entity; from then on
// the return codes arriving in MgmtCallback drive the work. Each one lets ScanBuffer turn the next
// usable line into a request, and at the end of the text the entity is removed and the instance
// becomes free again. Instances sit in a shared table, each with a lock that guards its state, and
// rcPending keeps a second request from starting before the first is answered.
constexpr uint32_t kFree = 0;
// The usual path is free, holding, assigning, configuring, removing, holding and free again.
// Holding means that a text is attached but no entity is in use, so the instance can be dropped at
// once.
constexpr uint32_t kHolding = 1;
constexpr uint32_t kAssigning = 2;
constexpr uint32_t kConfiguring = 3;
constexpr uint32_t kRemoving = 4;
// Entered when a normal removal was refused; reclaim leaves this state once the entity's Id is 0.
constexpr uint32_t kUnconditional = 6;

constexpr size_t kReceiveArea = 256;
constexpr size_t kValueBuffer = 64;
// Path and value share this room: a path of 20 bytes leaves 99 for the value.
constexpr size_t kMaxPathAndValue = kXdiManTransmitArea - kXdiManElementFrame; // 119

const uint8_t kAssignElement[4] = {0x19, 0x01, 0x02, 0x00};

// The entity points at the buffers in this block while a request runs, so the block may be
// released only in state kFree.
struct CfgMIF {
    IdiRequestFunc request;
    uint32_t instance;
    SysLock lock;
    char* text; // the instance's own copy of the configuration text
    // Start of the next unread line inside text; null once the text is dropped.
    const char* position;
    uint32_t state;
    ENTITY e;
    // 1 from just before a request until its return code is handled.
    uint32_t rcPending;
    IdiBuffer xbuf;
    uint8_t xarea[kXdiManTransmitArea];
    IdiBuffer rbuf;
    uint8_t rarea[kReceiveArea];
};

// The index of a slot is the instance number, which MgmtCallback finds in the entity's user[0]. A
// finished instance keeps its slot for reuse until FreeCfgMIF releases it.
CfgMIF* g_instances[kCfgMifInstances];
// Counts claimed instances: raised in AssignCfgMIF and lowered where an instance goes back to
// kFree.
uint32_t g_running;

// Clearing the request function as well makes ready() refuse any further request from this
// instance.
void dropText(CfgMIF* c) {
    if (c->text) {
        void* p = c->text;
        sys_FreeMem(&p, "CfgMIF");
    }
    c->text = nullptr;
    c->position = nullptr;
    c->request = nullptr;
}

// The line argument is the caller's __LINE__, so the log shows which transition was taken.
void setState(CfgMIF* c, uint32_t state, int line) {
    DBG_3("[CfgMIF %d]: State %d ==> %d (line=%d)", int(c->instance), int(c->state), int(state), line);
    c->state = state;
}

void MgmtCallback(ENTITY* e);

// ---- the line parser -------------------------------------------------------------------------

bool blank(char ch) {
    return ch == ' ' || ch == '\t';
}

struct Line {
    const char* p;   // current position
    const char* end; // the line's end (its LF or the text's end)
    void skipBlanks() {
        while (p < end && blank(*p)) ++p;
    }
};

// A number token: "0x" with hexadecimal digits or decimal digits; a token
// whose second character is x or X behind another first character counts
// as 0. False for anything else (or a value above 32 bits).
bool number(Line& l, uint32_t* out) {
    // The blanks stay skipped even if the token is then refused; the position moves past the token
    // only on success.
    l.skipBlanks();
    const char* s = l.p;
    const char* t = s;
    while (t < l.end && !blank(*t) && *t != '\r' && *t != '\n') ++t;
    // The whole token must be a number: "12ab" is refused rather than read as 12.
    size_t n = size_t(t - s);
    if (n == 0) return false;
    // With 64 bits the sum can pass the 32-bit limit by one digit without wrapping, so
    // "4294967296" is seen as too large and refused.
    uint64_t v = 0;
    if (n >= 2 && (s[1] == 'x' || s[1] == 'X')) {
        if (s[0] != '0') {
            l.p = t;
            *out = 0;
            return true;
        }
        // "0x" without a digit is not a number.
        if (n == 2) return false;
        for (size_t i = 2; i < n; ++i) {
            char ch = s[i];
            int d = ch >= '0' && ch <= '9' ? ch - '0'
                    : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                    : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                             : -1;
            if (d < 0) return false;
            v = v * 16 + uint64_t(d);
            if (v > 0xFFFFFFFFull) return false;
        }
    } else {
        for (size_t i = 0; i < n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + uint64_t(s[i] - '0');
            if (v > 0xFFFFFFFFull) return false;
        }
    }
    l.p = t;
    *out = uint32_t(v);
    return true;
}

// The text between the first quote from the current position and the last
// quote of the line.
bool quoted(const Line& l, const char** text, size_t* n) {
    if (l.p >= l.end) return false;
    const char* first = static_cast<const char*>(std::memchr(l.p, '"', size_t(l.end - l.p)));
    if (!first) return false;
    // Searching back from the end keeps inner quotes: "a"b" gives a"b. An empty pair gives length
    // 0 and true, while a single quote on the line gives false.
    const char* last = l.end;
    while (last > first + 1 && last[-1] != '"') --last;
    if (last <= first + 1) return false;
    *text = first + 1;
    *n = size_t(last - 1 - (first + 1));
    return true;
}

// A list of byte numbers into value[at..]; stops at the first token that is
// not a number or above 255, or when the buffer is full.
size_t byteList(Line& l, uint8_t* value, size_t at, uint32_t instance) {
    // Returns the index after the last byte stored, not the number of bytes, so a caller starting
    // at 1 gets its leading byte counted in.
    uint32_t v = 0;
    while (at < kValueBuffer) {
        // Parsing runs on a copy, so a token that ends the list is not consumed: "1 2 300" stores
        // 1 and 2 and leaves the position before 300.
        Line probe = l;
        if (!number(probe, &v) || v > 0xFF) break;
        l = probe;
        value[at++] = uint8_t(v);
        if (at == kValueBuffer) DBG_E("[CfgMIF %d]: Temporay buffersize %d reached", int(instance), int(kValueBuffer));
    }
    return at;
}

} // namespace

// Returns the length of the element built, or 0 if the line gives no request. For the line W=A\B D
// 258 the path is A\B and the value is the four bytes 2, 1, 0, 0. The element area must hold
// kXdiManTransmitArea bytes.
size_t cfgMifScanLine(const char* text, size_t length, size_t* taken, uint8_t* element, uint8_t* req,
                      uint32_t instance) {
    size_t at = 0;
    while (at < length && (text[at] == '\r' || text[at] == '\n')) ++at;
    const char* start = text + at;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', length - at));
    // The length taken includes skipped line ends and the LF: a CR, an LF, "E=A" and an LF make 6.
    // It is set before any refusal and is at least 1 for a text that is not empty, which lets
    // ScanBuffer move on past bad lines.
    const char* end = lf ? lf : text + length;
    *taken = size_t(end - text) + (lf ? 1 : 0);
    Line l{start, end};
    l.skipBlanks();
    if (l.p == l.end) return 0;
    char command = *l.p;
    bool write = command == 'W' || command == 'w';
    // A line starting with any other character is passed over without a log entry.
    if (!write && command != 'E' && command != 'e') return 0;
    // Whatever stands between the command letter and the equals sign is not looked at.
    const char* eq = static_cast<const char*>(std::memchr(l.p, '=', size_t(l.end - l.p)));
    if (!eq) return 0;
    l.p = eq + 1;
    l.skipBlanks();
    if (l.p == l.end) return 0;
    const char* path = nullptr;
    size_t pathLength = 0;
    // A path with blanks needs quotes; without them it ends at the first blank or CR.
    if (*l.p == '"') {
        const char* close = static_cast<const char*>(std::memchr(l.p + 1, '"', size_t(l.end - l.p - 1)));
        if (!close) return 0;
        path = l.p + 1;
        pathLength = size_t(close - path);
        l.p = close + 1;
    } else {
        path = l.p;
        while (l.p < l.end && !blank(*l.p) && *l.p != '\r') ++l.p;
        pathLength = size_t(l.p - path);
    }
    // This check must come before the copy, as shownPath has room for kMaxPathAndValue characters
    // and the terminator.
    if (pathLength == 0 || pathLength > kMaxPathAndValue) {
        if (pathLength) DBG_E("[CfgMIF %d]: path of %d bytes does not fit a request", int(instance), int(pathLength));
        return 0;
    }
    // Path as a terminated text for the log lines.
    char shownPath[kMaxPathAndValue + 1];
    std::memcpy(shownPath, path, pathLength);
    shownPath[pathLength] = 0;

    // Large enough for the longest B text: a count byte and 255 characters.
    uint8_t value[256];
    size_t valueLength = 0;
    // An execute request has no value, so the rest of the line after the path is ignored.
    if (!write) {
        *req = MAN_EXECUTE;
        DBG_R("[CfgMIF %d]: ==> Execute %s", int(instance), shownPath);
    } else {
        *req = MAN_WRITE;
        l.skipBlanks();
        if (l.p == l.end) return 0;
        char type = *l.p++;
        uint32_t v = 0;
        bool numeric = true;
        switch (type) {
        case 'B': case 'b': {
            const char* s = nullptr;
            size_t n = 0;
            // A copy is used to look ahead for a quote, which decides between a text and a list of
            // numbers.
            Line rest = l;
            rest.skipBlanks();
            if (rest.p < rest.end && *rest.p == '"') {
                numeric = false;
                if (!quoted(rest, &s, &n)) return 0;
                char shown[256];
                size_t k = n < 255 ? n : 255;
                std::memcpy(shown, s, k);
                shown[k] = 0;
                if (n > 255) {
                    DBG_E("[CfgMIF %d]: ==> Write %s (%d)=%s (%d) - only 255 Bytes are valid", int(instance),
                          shownPath, int(pathLength), shown, int(n));
                    return 0;
                }
                // The count goes in front of the characters: "abc" gives 3 and then the three
                // letters, 4 bytes in all.
                value[0] = uint8_t(n);
                std::memcpy(value + 1, s, n);
                valueLength = n + 1;
                DBG_R("[CfgMIF %d]: ==> Write %s (%d)=%s (%d)", int(instance), shownPath, int(pathLength), shown,
                      int(n));
            } else {
                // Filling starts at index 1 to leave room for the count: B 1 2 3 returns 4 and
                // gives 3, 1, 2, 3. At most 63 numbers fit behind the count.
                valueLength = byteList(l, value, 1, instance);
                value[0] = uint8_t(valueLength - 1);
                DBG_R("[CfgMIF %d]: ==> Write %s=...(%d)", int(instance), shownPath, int(valueLength));
            }
            break;
        }
        case 'H': case 'h':
            // Same list as for B but without a count byte; with no numbers the value stays empty.
            valueLength = byteList(l, value, 0, instance);
            DBG_R("[CfgMIF %d]: ==> Write %s=...(%d)", int(instance), shownPath, int(valueLength));
            break;
        case 'D': case 'd':
            if (!number(l, &v)) return 0;
            // Lowest byte first, whatever the byte order of the host.
            for (int i = 0; i < 4; ++i) value[i] = uint8_t(v >> (8 * i));
            valueLength = 4;
            DBG_R("[CfgMIF %d]: ==> Write %s=%d", int(instance), shownPath, int(v));
            break;
        case 'W': case 'w':
            // A number too large for the type drops the line instead of being cut; Y below does
            // the same above 255.
            if (!number(l, &v) || v > 0xFFFF) return 0;
            value[0] = uint8_t(v);
            value[1] = uint8_t(v >> 8);
            valueLength = 2;
            DBG_R("[CfgMIF %d]: ==> Write %s=%d", int(instance), shownPath, int(v));
            break;
        case 'Y': case 'y':
            if (!number(l, &v) || v > 0xFF) return 0;
            value[0] = uint8_t(v);
            valueLength = 1;
            DBG_R("[CfgMIF %d]: ==> Write %s=%d", int(instance), shownPath, int(v));
            break;
        case 'S': {
            numeric = false;
            const char* s = nullptr;
            size_t n = 0;
            l.skipBlanks();
            // Without a quoted text the rest of the line up to a CR is the value, trailing blanks
            // included. No count byte is added here.
            if (!quoted(l, &s, &n)) {
                s = l.p;
                const char* t = s;
                while (t < l.end && *t != '\r' && *t != '\n') ++t;
                n = size_t(t - s);
            }
            // Cutting to 120 lets both copies below fit their buffers and still leaves the length
            // above the limit, so the common check refuses the line.
            if (n > kMaxPathAndValue) n = kMaxPathAndValue + 1; // refused below
            std::memcpy(value, s, n);
            valueLength = n;
            char shown[kMaxPathAndValue + 2];
            std::memcpy(shown, s, n);
            shown[n] = 0;
            DBG_R("[CfgMIF %d]: ==> Write %s=%s (%d)=(%d)", int(instance), shownPath, shown, int(pathLength),
                  int(n));
            break;
        }
        default:
            return 0;
        }
        if (numeric && valueLength) DBG_B(value, uint32_t(valueLength));
    }
    // Each part may fit alone and the sum still be too long: a path of 100 and a value of 20 make
    // 120, one over the limit.
    if (pathLength + valueLength > kMaxPathAndValue) {
        DBG_E("[CfgMIF %d]: %s with %d value bytes does not fit a request - line skipped", int(instance), shownPath,
              int(valueLength));
        return 0;
    }
    return xdiManElement(element, kXdiManTransmitArea, path, pathLength, value, valueLength);
}

namespace {

// ---- instances -------------------------------------------------------------------------------

int allocInstance() {
    // Returns the slot number, or -1 if the table is full or memory is short. The new instance is
    // still unclaimed; AssignCfgMIF has to take it.
    uint32_t i = 0;
    while (i < kCfgMifInstances && g_instances[i]) ++i;
    if (i == kCfgMifInstances) {
        DBG_E("CfgMIF - %d instances already running!", int(g_running));
        return -1;
    }
    auto* c = static_cast<CfgMIF*>(sys_AllocMem(sizeof(CfgMIF), "CfgMIF"));
    if (!c) return -1;
    // Zeroing also sets the state to kFree, which is 0.
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    c->instance = i;
    vesk_os_lock_init(&c->lock, "CfgMIF");
    // The slot is filled last, because other functions enter the lock of any instance they find in
    // the table.
    g_instances[i] = c;
    DBG_V("[CfgMIF %d}: instance allocated", int(i));
    return int(i);
}

// The controller has let go of an entity whose unconditional removal was
// written (its Id is cleared then): the instance can be used again.
void reclaim(CfgMIF* c) {
    if (c->state != kUnconditional || c->e.Id != 0) return;
    dropText(c);
    c->rcPending = 0;
    if (g_running) --g_running;
    DBG_V("[CfgMIF %d]: - removed ==> %d instances running", int(c->instance), int(g_running));
    setState(c, kFree, __LINE__);
}

int SendMgmt(CfgMIF* c);

// Stops an instance by its state. After a refused removal the instance waits
// in its state until the controller has written the unconditional removal.
void stop(CfgMIF* c) {
    switch (c->state) {
    case kFree: break;
    case kHolding:
        dropText(c);
        if (g_running) --g_running;
        DBG_V("[CfgMIF %d]: - removed ==> %d instances running", int(c->instance), int(g_running));
        setState(c, kFree, __LINE__);
        break;
    case kUnconditional: reclaim(c); break;
    case kConfiguring:
        setState(c, kRemoving, __LINE__);
        // The state must be set first, since SendMgmt chooses the request from it.
        SendMgmt(c);
        break;
    // Assigning and removing are only logged here: their outstanding return code moves them on in
    // MgmtCallback.
    default: DBG_3("[CfgMIF %d]: State %d line=%d)", int(c->instance), int(c->state), __LINE__); break;
    }
}

// Null means that no instance was free or that the text could not be copied. A null text counts as
// empty, so its entity is assigned and then removed without a write.
CfgMIF* AssignCfgMIF(const char* text, IdiRequestFunc request) {
    for (CfgMIF* c : g_instances) {
        if (!c) continue;
        vesk_os_lock_enter(&c->lock, nullptr, "AssignCfgMIF");
        // Gives an instance waiting in kUnconditional the chance to become free before the state
        // is tested.
        reclaim(c);
        if (c->state == kFree) {
            size_t n = text ? std::strlen(text) : 0;
            c->text = static_cast<char*>(sys_AllocMem(uint32_t(n + 1), "CfgMIF"));
            if (!c->text) {
                vesk_os_lock_leave(&c->lock, nullptr, "AssignCfgMIF");
                return nullptr;
            }
            if (n) std::memcpy(c->text, text, n);
            c->text[n] = 0;
            c->position = c->text;
            ++g_running;
            DBG_V("[CfgMIF %d]: - assigned ==> %d instances running", int(c->instance), int(g_running));
            c->request = request;
            setState(c, kHolding, __LINE__);
            vesk_os_lock_leave(&c->lock, nullptr, "AssignCfgMIF");
            return c;
        }
        vesk_os_lock_leave(&c->lock, nullptr, "AssignCfgMIF");
    }
    return nullptr;
}

// Returns 1 once the request is handed over and 0 if nothing was sent. The caller holds the lock
// and has already set kAssigning.
int AssignMgmtEnt(CfgMIF* c) {
    if (!c) {
        DBG_E("CfgMIF - AssignMgmtEnt: parameter error");
        return 0;
    }
    if (c->state != kAssigning) {
        DBG_E("[CfgMIF %d] - AssignMgmtEnt: illegal State=%d", int(c->instance), int(c->state));
        return 0;
    }
    if (c->rcPending) {
        DBG_E("CfgMIF - AssignMgmtEnt: Entity busy, RC is pending!");
        return 0;
    }
    if (!c->request) {
        DBG_E("CfgMIF - AssignMgmtEnt: Request function is missing!");
        return 0;
    }
    std::memcpy(c->xarea, kAssignElement, sizeof kAssignElement);
    xdiManPrepareAssign(&c->e, MgmtCallback, c->instance, &c->xbuf, c->xarea, uint16_t(sizeof kAssignElement),
                        &c->rbuf, c->rarea, uint16_t(kReceiveArea - 1));
    DBG_B(c->xarea, uint32_t(sizeof kAssignElement));
    // Set before the call, so that a clearing by the callback is not overwritten afterwards.
    c->rcPending = 1;
    c->request(&c->e);
    return 1;
}

// Common gate of SendMgmt and ScanBuffer, which both reuse the instance's single entity and
// transmit area.
bool ready(CfgMIF* c, const char* site) {
    if (!c) {
        DBG_F("CfgMIF - %s parameter error", site);
        return false;
    }
    if (!c->request) {
        DBG_E("[CfgMIF %d]: %s - Request function is missing!", int(c->instance), site);
        return false;
    }
    if (c->rcPending) {
        DBG_V("[CfgMIF %d]: %s - Entity busy, RC is pending", int(c->instance), site);
        return false;
    }
    return true;
}

// Sends removals only: REMOVE in kRemoving, UREMOVE in kUnconditional. Returns -1 if nothing was
// sent.
int SendMgmt(CfgMIF* c) {
    if (!ready(c, "SendMgmt")) return -1;
    uint8_t req = 0;
    if (c->state == kRemoving)
        req = REMOVE;
    else if (c->state == kUnconditional)
        req = UREMOVE;
    else {
        DBG_E("[CfgMIF %d]: SendMgmt - Illegal State %d", int(c->instance), int(c->state));
        return -1;
    }
    // A removal carries no data, but the entity still gets one buffer, of length 0.
    c->xbuf = IdiBuffer{0, {}, c->xarea};
    c->e.XBufs = &c->xbuf;
    c->e.XCount = 1;
    c->e.Req = req;
    c->e.ReqCh = 0;
    DBG_V("[CfgMIF %d]: SendMgmt - %d Bytes", int(c->instance), 0);
    c->rcPending = 1;
    c->request(&c->e);
    return 0;
}

// Sends at most one request per call and returns; the return code of that request brings the next
// call.
void ScanBuffer(CfgMIF* c) {
    if (!ready(c, "ScanBuffer")) return;
    if (c->state != kConfiguring) {
        DBG_E("[CfgMIF %d]: ScanBuffer - illegal state %d", int(c->instance), int(c->state));
        return;
    }
    for (;;) {
        // The end of the text starts the removal; an empty text gets here on the first call.
        if (!c->position || !*c->position) {
            setState(c, kRemoving, __LINE__);
            SendMgmt(c);
            return;
        }
        size_t length = std::strlen(c->position);
        size_t taken = 0;
        uint8_t req = 0;
        size_t n = cfgMifScanLine(c->position, length, &taken, c->xarea, &req, c->instance);
        // Moving on before looking at n keeps a refused line from being scanned again.
        c->position += taken;
        if (!n) continue;
        DBG_V("[CfgMIF %d]: ScanBuffer - %d Bytes", int(c->instance), int(n));
        DBG_B(c->xarea, uint32_t(n));
        c->xbuf = IdiBuffer{uint16_t(n), {}, c->xarea};
        c->e.XBufs = &c->xbuf;
        c->e.XCount = 1;
        c->e.Req = req;
        c->e.ReqCh = 0;
        c->rcPending = 1;
        c->request(&c->e);
        return;
    }
}

void missing(int line) {
    DBG_F("%s: Missing implementation line %d", __FILE__, line);
}

// Serves return codes and indications alike, told apart by RState, and holds the instance's lock
// throughout.
void MgmtCallback(ENTITY* e) {
    uint32_t n = e->user[0];
    CfgMIF* c = n < kCfgMifInstances ? g_instances[n] : nullptr;
    if (!c) {
        DBG_E("CfgMIF - MgmtCallback: Illegal instance '%d'!", int(n));
        xdiManDiscard(e);
        return;
    }
    vesk_os_lock_enter(&c->lock, nullptr, "MgmtCallback");
    if (e->RState == IDI_RSTATE_RC) {
        DBG_3("[CfgMIF %d] - Return code received, RC=0x%x for Req=0x%x", int(n), e->Rc, e->Req);
        uint8_t rc = e->Rc;
        e->Rc = 0;
        // Must be cleared before the switch, because ScanBuffer and SendMgmt refuse to work while
        // a return code is pending.
        c->rcPending = 0;
        switch (c->state) {
        case kAssigning:
            if (rc == ASSIGN_OK) {
                setState(c, kConfiguring, __LINE__);
                ScanBuffer(c);
            } else {
                // No entity was assigned, so going back to kHolding lets stop() drop the text and
                // free the instance at once.
                setState(c, kHolding, __LINE__);
                DBG_E("[CfgMIF %d] - Failed to assign management entity", int(n));
                stop(c);
            }
            break;
        case kConfiguring:
            // A failed line is logged and the remaining lines are still sent.
            if (rc != OK) DBG_E("[CfgMIF %d]: Request failed with 0x%x", int(n), rc);
            ScanBuffer(c);
            break;
        case kRemoving:
            if (rc == OK) {
                setState(c, kHolding, __LINE__);
            } else {
                DBG_E("[CfgMIF %d]: Remove M-Entity failed", int(n));
                setState(c, kUnconditional, __LINE__);
                SendMgmt(c);
                // The unconditional removal is not answered: the request is
                // done for this instance once the controller took it.
                c->rcPending = 0;
            }
            // After a good removal this frees the instance. After a refused one it does so only if
            // the Id is already 0; otherwise a later AssignCfgMIF or FreeCfgMIF picks it up.
            stop(c);
            break;
        default: DBG_E("[CfgMIF %d] - Illegal State %d for rc callback", int(n), int(c->state)); break;
        }
        vesk_os_lock_leave(&c->lock, nullptr, "MgmtCallback");
        return;
    }
    DBG_3("[CfgMIF %d]: Receive Indication=0x%x, complete=%d", int(n), e->Ind, e->RState);
    uint8_t ind = e->Ind;
    e->Ind = 0;
    switch (e->RState) {
    case IDI_RSTATE_MORE:
        if (!xdiManOfferArea(e, &c->rbuf, c->rarea, kReceiveArea)) {
            DBG_E("[CfgMIF %d]: RxBuffer to small to receice %d Bytes", int(n), int(e->RDataLen));
            missing(__LINE__);
        }
        break;
    case IDI_RSTATE_COMPLETE: {
        if (e->RData) DBG_B(e->RData + 2, xdiManLookAheadLength(e));
        // The data is used for the log only, so no receive buffer is given and the indication is
        // discarded.
        e->RNum = 0;
        e->RNR = IDI_RNR_DISCARD;
        if (ind == MAN_INFO_IND)
            DBG_E("[CfgMIF %d]: Illegal State %d for MAN_INFO_IND indication callback", int(n), int(c->state));
        else
            missing(__LINE__);
        break;
    }
    case IDI_RSTATE_COPIED:
        if (ind == MAN_INFO_IND) DBG_B(c->rarea, uint32_t(kReceiveArea));
        missing(__LINE__);
        break;
    default:
        DBG_F("[CfgMIF %d]: Illegal complete info %d in State %d", int(n), e->RState, int(c->state));
        missing(__LINE__);
        break;
    }
    vesk_os_lock_leave(&c->lock, nullptr, "MgmtCallback");
}

} // namespace

// Returns 1 when the assign request was handed over; the result of the lines is not reported to
// the caller.
int ConfigureViaMIF(const char* text, IdiRequestFunc request) {
    if (!request) {
        DBG_E("ConfigureViaMIF - parameter empty");
        return 0;
    }
    CfgMIF* c = AssignCfgMIF(text, request);
    if (!c) {
        // If no instance could be claimed, one is added to the table and the claim is tried once
        // more.
        if (allocInstance() < 0) return 0;
        c = AssignCfgMIF(text, request);
        if (!c) return 0;
    }
    vesk_os_lock_enter(&c->lock, nullptr, "ConfigureViaMIF");
    // The lock was released after the claim, and CfgMifControllerGone may have freed the instance
    // in between.
    if (c->state != kHolding) {
        DBG_E("ConfigureViaMIF - [CfgMIF %d]: running in State %d", int(c->instance), int(c->state));
        vesk_os_lock_leave(&c->lock, nullptr, "ConfigureViaMIF");
        return 0;
    }
    // AssignMgmtEnt accepts no other state; on failure the step back to kHolding lets stop()
    // release the text.
    setState(c, kAssigning, __LINE__);
    if (!AssignMgmtEnt(c)) {
        DBG_E("ConfigureViaMIF - [CfgMIF %d]: assign M-Entity fails", int(c->instance));
        setState(c, kHolding, __LINE__);
        stop(c);
        vesk_os_lock_leave(&c->lock, nullptr, "ConfigureViaMIF");
        return 0;
    }
    vesk_os_lock_leave(&c->lock, nullptr, "ConfigureViaMIF");
    return 1;
}

// Finds the controller's instances by their request function and frees them in any state without
// sending a removal, as no answer would come. A null request matches none, but FreeCfgMIF still
// runs.
void CfgMifControllerGone(IdiRequestFunc request) {
    for (CfgMIF* c : g_instances) {
        if (!c || !request) continue;
        vesk_os_lock_enter(&c->lock, nullptr, "CfgMifControllerGone");
        if (c->state != kFree && c->request == request) {
            DBG_V("[CfgMIF %d]: controller gone in State %d", int(c->instance), int(c->state));
            dropText(c);
            c->rcPending = 0;
            if (g_running) --g_running;
            setState(c, kFree, __LINE__);
        }
        vesk_os_lock_leave(&c->lock, nullptr, "CfgMifControllerGone");
    }
    FreeCfgMIF();
}

// Returns how many instances are still running. Those not yet free keep their slot, so a later
// call can release them.
uint32_t FreeCfgMIF() {
    for (CfgMIF*& c : g_instances) {
        if (!c) continue;
        vesk_os_lock_enter(&c->lock, nullptr, "FreeCfgMIF");
        reclaim(c);
        uint32_t state = c->state;
        vesk_os_lock_leave(&c->lock, nullptr, "FreeCfgMIF");
        if (state != kFree) {
            DBG_V("[CfgMIF %d]: FreeCfgMIF - Don't freeable in state %d", int(c->instance), int(state));
            continue;
        }
        vesk_os_lock_free(&c->lock, "CfgMIF");
        void* block = c;
        sys_FreeMem(&block, "CfgMIF");
        // c refers to the table slot itself, so this opens the slot for allocInstance.
        c = nullptr;
    }
    DBG_V("FreeCfgMIF - %d instances running", int(g_running));
    return g_running;
}
