// Dialling, answering, incoming calls, the ring cadence, the binding check
// and the connection reports of the ISDN layer.
#include "portdriver/at.h"

#include "portdriver/framing.h"
#include "portdriver/portfn.h"
#include "portdriver/trace.h"
#include "portdriver/vcomm.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kDialRetryMs = 20;
// The count covers the redials after the first attempt. At 20 ms apart, the tenth one comes about
// 200 ms after the ATD, and if it too finds no channel the dial has failed.
constexpr uint32_t kDialRetries = 10;
// What the parser lets through in a number. The two sets below are applied later, once the line
// type is known, so a string with w or ! parses for every line but loses those characters on a
// digital one.
constexpr char kDialChars[] = "#*0123456789abcd,\\ptwx!r@$&-()";
constexpr char kAnalogChars[] = "#*0123456789abcd,\\ptwx!";
constexpr char kDigitalChars[] = "#*0123456789abcd,\\";
constexpr int kMaxNumber = 106;
constexpr int kMaxSub = 22;

// May be null, so both users test it before they take a slot from the table.
const IsdnOps* ops() {
    return Vcomm.isdnOps;
}

// The system time counts units of 100 ns, which is why the intervals in seconds below are
// multiplied by 10000000.
uint64_t nowSystem() {
    uint64_t now = 0;
    KeQuerySystemTime(&now);
    return now;
}

// The test of c comes first because strchr also finds the terminating zero. Without it the
// scanning loops would run past the end of the string.
bool inSet(char c, const char* set) {
    return c && std::strchr(set, c);
}

// The subaddress field: type byte and the characters.
void setSub(char* field, const char* s, size_t n) {
    field[0] = char(kSubaddressType);
    // Cut so that the type byte, the characters and the terminating zero together fit into
    // kCallSubSize bytes.
    if (n > size_t(kCallSubSize - 2)) n = kCallSubSize - 2;
    std::memcpy(field + 1, s, n);
    field[n + 1] = 0;
}

// What parseDial takes out of the dial string. The number is still unfiltered, but the r has been
// removed from it and turned into the reverse flag.
struct DialString {
    char number[kMaxNumber + 1];
    char sub[kMaxSub + 1];
    bool hasSub;
    bool semicolon;
    bool reverse;
};

// Reads the number, then the suffixes, then an optional semicolon, and accepts the string only if
// nothing remains. The cursor moves on success alone, so after a failure the caller still stands
// at the start. The ^56k option goes into the caller's profile copy and so holds for this one
// dial.
bool parseDial(PortContext* p, AtProfile* copy, const char** cursor, DialString* d) {
    const char* c = *cursor;
    *d = DialString{};
    size_t n = 0;
    while (inSet(*c, kDialChars)) {
        // A number that is too long is refused, not cut, since a shortened number could reach
        // another subscriber.
        if (n >= size_t(kMaxNumber)) return false;
        if (*c == 'r')
            d->reverse = true;
        else
            d->number[n++] = *c;
        ++c;
    }
    // An empty number passes only at the end of the line or before a semicolon, so "/12" without a
    // number fails. A lone r moves the cursor and therefore does not count as empty.
    bool emptyNumber = c == *cursor;
    if (emptyNumber && *c && *c != ';') return false;
    // Suffixes may come in any order and may repeat. A second subaddress replaces the first.
    for (;;) {
        if (*c == '|' || *c == '/') {
            ++c;
            const char* s = c;
            while (*c && !inSet(*c, "^|/+;")) ++c;
            size_t len = size_t(c - s);
            if (len > size_t(kMaxSub)) return false;
            std::memcpy(d->sub, s, len);
            d->sub[len] = 0;
            d->hasSub = true;
        } else if (*c == '^') {
            ++c;
            if (c[0] == '5' && c[1] == '6' && c[2] == 'k') {
                copy->speedSel = 9;
                c += 3;
            } else if (c[0] == 's' && c[1] == 'p') {
                // Accepted without effect. Other text after the ^ is left in place and fails the
                // end check, unless it begins another suffix or the semicolon.
                c += 2;
            }
        } else if (*c == '+') {
            ++c;
            if (*c == 'i') {
                ++c;
                // The option needs at least one character after the i, and a value that atPlusI
                // refuses makes the whole dial fail.
                if (!*c || atPlusI(p, copy, &c) != RC_OK) return false;
            } else if (std::strncmp(c, "p=btx", 5) == 0) {
                c += 5;
                atLoadProfile(p, copy, 12);
                if (p->ModemState >= MS_COMMAND && p->ModemState <= MS_ANSWERED) p->portMode = copy->mode;
                faxCheckClass(p);
            } else {
                while (*c && *c != '+') ++c;
            }
        } else {
            break;
        }
    }
    if (*c == ';') {
        d->semicolon = true;
        ++c;
    }
    // The semicolon has to be the last character: "123;4" is refused because the 4 is left over.
    if (*c) return false;
    *cursor = c;
    return true;
}

// Carries the dollarF setting into the modem options. It ORs bits into LOpt, so it has to run
// after LOpt has been loaded from S[160]; the other way round the load would wipe them out.
void fastConnect(const AtProfile& f, ModemParms& m) {
    bool special = sysStrICmp(f.modName, "V22F") == 0 || sysStrICmp(f.modName, "V22BF") == 0 ||
                   sysStrICmp(f.modName, "V29F") == 0;
    // For these three modulation names only the value 1 counts, and it touches LOpt alone. The
    // modOption bits stay as the profile has them.
    if (special) {
        if (f.dollarF == 1) m.LOpt |= 0x18;
        return;
    }
    // The three bits are rebuilt from dollarF below, so bits from the stored modem settings do not
    // mix with them. With 0 or an unlisted value they stay clear.
    m.modOption &= uint8_t(~0x38);
    // Sets an option bit where the matching mask bit is clear. With modMask 0x4 only 0x10 is
    // added; with both 0x4 and 0x8 set nothing is added, and LOpt is then left alone too.
    auto asF1 = [&](bool lopt) {
        uint8_t add = 0;
        if (!(m.modMask & 0x4)) add |= 0x08;
        if (!(m.modMask & 0x8)) add |= 0x10;
        m.modOption |= add;
        if (lopt && add) m.LOpt |= 0x18;
    };
    switch (f.dollarF) {
    case 1: asF1(true); break;
    case 2: m.modOption |= 0x08; break;
    case 3: asF1(false); break;
    case 4:
        m.modOption |= 0x20;
        asF1(false);
        break;
    default: break;
    }
}

// Fills the two parameter blocks handed to the ISDN layer. Each is cleared first, so nothing from
// an earlier call remains, and a first byte of 0 afterwards means that there is no block for this
// protocol.
void buildBlocks(PortContext* p, const AtProfile& f, uint8_t protocol) {
    uint8_t* ec = p->at.ecBlock;
    std::memset(ec, 0, kEcBlockSize);
    if (protocol == 4 || protocol == 5) {
        uint8_t mode;
        switch (f.bsN) {
        case 0:
        case 1: mode = 0x43; break;
        case 2:
        case 8: mode = 0x41; break;
        case 4: mode = 0x46; break;
        case 5: mode = 0x45; break;
        case 6: mode = 0x44; break;
        case 7: mode = 0x42; break;
        default: mode = 0x40; break;
        }
        // Both settings add a bit when they are 0. With bsN 4, pctC 0 and dashJ 0 the mode goes
        // from 0x46 to 0x56 and then to 0x5E.
        if (f.pctC == 0) mode |= 0x10;
        if (f.dashJ == 0) mode |= 0x08;
        // The leading 10 is the number of bytes that follow it. Change it together with the array
        // size.
        const uint8_t block[11] = {10, 90, 8, 3, 1, 7, 7, 0, 0, mode, 0};
        std::memcpy(ec, block, sizeof block);
    }
    uint8_t* pb = p->at.protoBlock;
    std::memset(pb, 0, kProtoBlockSize);
    if (protocol == 7) {
        // The fax code fills the block itself. If it leaves the first byte 0, the ISDN layer gets
        // a null pointer instead of a block.
        faxDialParms(p, pb);
    } else if (protocol == 12) {
        // The leading 14 again counts the bytes after it. The two X.25 numbers go in low byte
        // first, so 0x0102 is stored as 2, 1.
        const uint8_t block[15] = {14,
                                   1,
                                   0,
                                   1,
                                   0,
                                   uint8_t(f.x25Num1),
                                   uint8_t(f.x25Num1 >> 8),
                                   uint8_t(f.x25Num2),
                                   uint8_t(f.x25Num2 >> 8),
                                   1,
                                   0,
                                   1,
                                   0,
                                   f.x25Modulus,
                                   f.x25Window};
        std::memcpy(pb, block, sizeof block);
    }
}

// A block starts with its length, so a first byte of 0 means an empty one and is passed on as
// null.
const uint8_t* blockOrNull(const uint8_t* b) {
    return b[0] ? b : nullptr;
}

// Calls Dial with the port lock released.
ChannelRecord* isdnDial(PortContext* p) {
    const IsdnOps* o = ops();
    if (!o) {
        // With no ISDN layer present the dial ends as NO DIALTONE, through atCauseResult.
        p->at.call.cause = 'f';
        return nullptr;
    }
    auto dial = reinterpret_cast<IsdnDialFn>(o->slot[kIsdnDial]);
    sysQLockRelease(&p->lock);
    // The call block is passed by address, and after a null return the callers read its cause
    // field to choose between a retry, the next binding and failure.
    ChannelRecord* ch = dial(p, &p->at.call, blockOrNull(p->at.ecBlock), blockOrNull(p->at.protoBlock));
    sysQLockAcquire(&p->lock);
    return ch;
}

// The port's descriptor to the head of the port list: the entries before it
// move one place down, so the list keeps its pages.
bool descToHead(PortContext* p) {
    PortDesc* head = Vcomm.ports;
    PortDesc* d = head;
    while (d && !(d->inUse && d->port == p)) d = d->next;
    if (!d) return false;
    // The copy is needed because the first step of the loop overwrites this entry. With A, B, C in
    // the list and C the port, the result is C, A, B; the next pointers do not change. The caller
    // must hold Vcomm.portLock.
    PortDesc moved = *d;
    for (PortDesc* cur = d; cur != head;) {
        // The list is linked forwards only, so the entry before cur is found by walking from the
        // head each time.
        PortDesc* prev = head;
        while (prev->next != cur) prev = prev->next;
        cur->inUse = prev->inUse;
        cur->port = prev->port;
        cur->mark = prev->mark;
        std::memcpy(cur->name, prev->name, sizeof cur->name);
        std::memcpy(cur->keyName, prev->keyName, sizeof cur->keyName);
        cur = prev;
    }
    head->inUse = moved.inUse;
    head->port = moved.port;
    head->mark = moved.mark;
    std::memcpy(head->name, moved.name, sizeof head->name);
    std::memcpy(head->keyName, moved.keyName, sizeof head->keyName);
    return true;
}

// Drops the characters that the line type cannot use, for example "0w12" becomes "012" on a
// digital line. It stops one character short of what the buffer could hold, so the p or t that
// atDial may put in front still fits.
void filterNumber(char* out, const char* in, const char* set) {
    size_t o = 0;
    for (; *in && o < size_t(kCallNumberSize - 2); ++in)
        if (inSet(*in, set)) out[o++] = *in;
    out[o] = 0;
}

void dialFailed(PortContext* p) {
    // A dial from DIALING_ESCAPE (more digits for the call under way) that
    // fails ends that call too: the port goes back to command mode, and a
    // channel it kept would stay its own while it takes no call on it.
    if (p->channel) {
        atDrop(p, 98);
        p->channel = nullptr;
    }
    p->ModemState = MS_COMMAND;
    p->callDirection = 0;
    // Both the callback window in atDial and the reuse delay in choosePort are measured from this
    // time.
    p->lastCallEnd = nowSystem();
}

void dialSucceeded(PortContext* p, ChannelRecord* ch) {
    // PortUp and PortDown compare the reporting channel with this field and ignore a report that
    // does not match, so a call without it could neither connect nor end.
    p->channel = ch;
    CallParms& call = p->at.call;
    if (call.service == 7) p->profile.speed = atSpeedOfCode(call.speedCode);
    // Stores the number as it was dialled: filtered for the line and with the p or t that was put
    // in front.
    sysStrNCpyZ(p->profile.lastDialled, call.number, sizeof p->profile.lastDialled);
}

// Remembers the dialling method in S[14] for later dials. A p sets 0x30 and a t leaves 0x10
// without 0x20, and the last letter wins. A number filtered for a digital line holds neither
// letter and changes nothing.
void dialMethodFromNumber(PortContext* p, const char* number) {
    for (const char* c = number; *c; ++c) {
        if (*c == 'p') p->profile.S[14] |= 0x30;
        if (*c == 't') p->profile.S[14] = uint8_t((p->profile.S[14] & ~0x20) | 0x10);
    }
}

const char* adapterText(const CallParms& c) {
    return c.adapter[0] ? c.adapter : "any";
}

// No channel free at the moment: the dial is tried again in 20 ms.
int startDialDelay(PortContext* p) {
    const CallParms& call = p->at.call;
    PT(18, "[%s] CALL on adapter %s O=%s, no channel, try again in 20ms", p->name, adapterText(call), call.ownNumber);
    p->ModemState = MS_DIAL_DELAY;
    p->at.dialRetries = 0;
    sysTimerStart(&p->at.dialDelayTimer, kDialRetryMs);
    // The ATD gets no result code now; atDialDelay sends one if the redials fail.
    return RC_NONE;
}

} // namespace

// Upper and lower case are different causes: 'F' is BUSY while 'f' is NO DIALTONE. Causes not
// listed, among them 'g' for no channel, end as ERROR.
int atCauseResult(uint8_t cause) {
    switch (cause) {
    case '@':
    case 'B':
    case 'G':
    case 'H':
    case 'I':
    case 'J': return RC_NOCARRIER;
    case 'A':
    case 'F':
    case 'a': return RC_BUSY;
    case 'C':
    case 'D':
    case 'E': return RC_NOANSWER;
    case 'f': return RC_NODIALTONE;
    case 'h': return RC_DELAYED;
    default: return RC_ERROR;
    }
}

// Prepares the port for a new call, from atDial and from atAnswer. Settings are read from prof,
// which for a dial is the changed copy, while the values for the running call go into the port's
// own profile. The port mode must be final before this, because it selects the branches below.
void atCallParms(PortContext* p, AtProfile* prof, CallParms* call) {
    AtProfile& f = p->profile;
    f.callProtocol = call->protocol;
    f.dialSemicolon = call->stayInCommand;
    p->firstWrite = 1;
    p->heldLength = 0; // nothing of the last call's data goes out on this one
    p->rxFresh = 1;
    if (p->portMode == PM_FAX) {
        p->flowMode = prof->ampK == 3 || prof->ampK == 6 ? 6 : 4;
        f.curRspDelay = 25;
        f.callDataAtConnect = 0;
        // A fax call goes out as service 1/2 whatever digital service the profile names; services
        // 1 and 2 are left alone.
        if (call->service > 2) {
            call->service = 1;
            call->subService = 2;
        }
    } else {
        p->flowMode = prof->ampK;
        f.curRspDelay = prof->rspDelay;
        f.callDataAtConnect = prof->dataAtConnect;
    }
    uint8_t proto = call->protocol;
    // A first value only. PortUp replaces it with the real rate when the ISDN layer reports one.
    f.speed = proto == 4 || proto == 5 || proto == 7 ? 14400 : atSpeedOfCode(call->speedCode);
    p->readDelay = 0;
    p->readThreshold16 = 0;
    p->splitSize = 0;
    p->txPacing = prof->pacing;
    switch (p->portMode) {
    case PM_MODEM:
    case PM_FAX:
    case PM_XPARENT:
        p->readDelay = prof->readDelay;
        p->readThreshold16 = prof->readThreshold;
        p->splitSize = prof->splitSize;
        // Protocol 6 in modem mode gets at most 256 bytes per piece. A 0 would mean the larger
        // default, so it is replaced as well: 0 and 300 become 256, while 100 stays.
        if (p->portMode == PM_MODEM && proto == 6 && (p->splitSize == 0 || p->splitSize > 256)) p->splitSize = 256;
        break;
    case PM_RNA:
        p->fr.rnaState = prof->rnaFraming;
        p->fr.rnaOptions = prof->rnaOptions;
        break;
    default: break;
    }
}

// Decides whether the port's bindings allow the call. The tests run from the adapter over the
// channel, the incoming policy and the number to the service, and the first one that fails refuses
// it.
int checkBinding(PortContext* p, const CallParms* call, int outgoing) {
    // A port without bindings takes calls on every adapter.
    if (p->bindingCount == 0) return 1;
    const PortBinding* b = nullptr;
    for (uint32_t i = 0; i < p->bindingCount && !b; ++i)
        if (sysStrICmp(p->bindings[i].BindTo, call->adapter) == 0) b = &p->bindings[i];
    if (!b) {
        PT(18, "[%s] checkBinding: no binding for adapter %s", p->name, call->adapter);
        return 0;
    }
    // A mask of 0 on either side means no restriction. Otherwise one common bit is enough: 0x4
    // passes against 0x6 but not against 0x3.
    if (call->channelMask && b->BindToChannels && !(call->channelMask & b->BindToChannels)) {
        PT(18, "[%s] checkBinding: no binding for physical channel: phys 0x%x, bind 0x%x", p->name, call->channelMask,
           b->BindToChannels);
        return 0;
    }
    if (!outgoing && b->CallPolicyIncoming == 1) return 0;
    const char* number = outgoing ? call->ownNumber : call->number;
    // An outgoing call is held to the numbers whenever the binding lists some, an incoming one
    // only under policy 3.
    if (b->numMSNs && (outgoing || b->CallPolicyIncoming == 3)) {
        size_t len = strnlen(number, kCallNumberSize);
        if (!len) {
            PT(18, "[%s] checkBinding: no binding: no Called Party Number specified", p->name);
            return 0;
        }
        bool ok = false;
        // In this mode the entries are a list, and the number has to end in one of them: the entry
        // 55 accepts 12355. Empty entries are passed over, since they would match everything.
        if (b->NumberModeMSN == 1) {
            for (uint32_t m = 0; m < b->numMSNs && !ok; ++m) {
                size_t ml = std::strlen(b->MSN[m]);
                ok = ml && ml <= len && std::strcmp(number + len - ml, b->MSN[m]) == 0;
            }
        } else {
            // Otherwise the first two entries are the ends of a range, both included. As many
            // trailing digits as the first entry has are compared as text: with 20 and 29, the
            // number 4925 passes and 4930 does not. Both ends should therefore have the same
            // length.
            size_t ml = std::strlen(b->MSN[0]);
            if (ml <= len) {
                const char* tail = number + len - ml;
                ok = std::strncmp(tail, b->MSN[0], ml) >= 0 && std::strncmp(tail, b->MSN[1], ml) <= 0;
            }
        }
        if (!ok) {
            PT(18, "[%s] checkBinding: no binding for MSN %s", p->name, number);
            return 0;
        }
    }
    PT(18, "[%s] checkBinding: service of call %d/%d, allowed services 0x%08x", p->name, call->service,
       call->subService, b->AcceptServicesMask);
    // Services up to 2 are allowed by the low 16 bits of the mask, the others by the high 16 bits.
    bool ok = call->service <= 2 ? (b->AcceptServicesMask & 0xFFFF) != 0 : (b->AcceptServicesMask >> 16) != 0;
    if (ok) {
        PT(18, "[%s] checkBinding: valid binding", p->name);
        return 1;
    }
    PT(18, "[%s] checkBinding: no binding for service %d", p->name, call->service);
    return 0;
}

// ---- ATD ---------------------------------------------------------------------------------------

int atDial(PortContext* p, const char** cursor) {
    if (p->ModemState != MS_COMMAND && p->ModemState != MS_DIALING_ESCAPE) {
        PT(18, "[%s] CALL failed: expect state %s, but is %s", p->name, atStateName(MS_COMMAND),
           atStateName(p->ModemState));
        return RC_ERROR;
    }
    // The dial works on a copy, so the options in the dial string and the protocol changes below
    // do not alter the stored profile.
    AtProfile local = p->profile;
    DialString d;
    const char* start = *cursor;
    if (!parseDial(p, &local, cursor, &d)) {
        PT(18, "[%s] CALL: bad args %s", p->name, start);
        return RC_ERROR;
    }
    AtProfile& f = local;
    // class check
    if (p->faxClass >= 1 && p->faxClass <= 5) {
        // A locked protocol may not be switched to suit the class, so the dial fails here. Without
        // the lock the class wins and the protocol follows it.
        if (f.protLock == 2 && f.protocol != 7) {
            PT(18, "[%s] CALL failed: expect prot Fax, but is %d", p->name, f.protocol);
            return RC_ERROR;
        }
        f.protocol = 7;
        p->portMode = PM_FAX;
    } else {
        if (f.protLock == 2 && f.protocol == 7) {
            PT(18, "[%s] CALL failed: prot=Fax, but invalid for Class=Data", p->name);
            return RC_ERROR;
        }
        // The fax protocol cannot serve a data class, so the call falls back to protocol 5 with
        // service 1/2.
        if (f.protocol == 7) {
            f.protocol = 5;
            f.service = 1;
            f.subService = 2;
        }
        if (p->portMode == PM_FAX) p->portMode = PM_MODEM;
    }
    CallParms& call = p->at.call;
    if (f.protocol == 0) {
        if (!(Vcomm.Fixes & 0x1)) {
            PT(18, "[%s] CALL: inbound only !", p->name);
            return RC_ERROR;
        }
        // The timeout is in seconds: 30 gives 300000000 units of 100 ns.
        uint64_t window = uint64_t(Vcomm.CallbackTimeout) * 10000000ull;
        // Protocol 0 can only call back. It needs the parameters that saveForCallback kept from an
        // answered call, and the port's last call must have ended within the window.
        if (!p->at.savedValid || nowSystem() - p->lastCallEnd > window) {
            PT(18, "[%s] CALL: no matching inbound call !", p->name);
            p->at.savedValid = 0;
            return RC_ERROR;
        }
        // The saved call supplies service, protocol and speed. Its numbers and subaddresses belong
        // to the incoming direction, so they are replaced below, or cleared where this dial has
        // none.
        call = p->at.saved;
        call.modem = f.modem;
        call.calledOctet = f.calledOctet;
        sysStrNCpyZ(call.number, d.number, sizeof call.number);
        if (d.hasSub)
            setSub(call.calledSub, d.sub, std::strlen(d.sub));
        else
            call.calledSub[0] = 0;
        call.callingOctets = f.callingOctets;
        sysStrNCpyZ(call.ownNumber, f.ownNumber, sizeof call.ownNumber);
        if (f.ownSub[0])
            setSub(call.ownSub, f.ownSub, std::strlen(f.ownSub));
        else
            call.ownSub[0] = 0;
        if ((Vcomm.Fixes & 0x2) && call.protocol == 9 && call.protocolDetail == 1) {
            p->portMode = PM_RNA;
            // Set in the local copy, from which atCallParms takes the framing for a port in PM_RNA
            // mode.
            f.rnaFraming = RNA_PPP_SYNC;
            f.rnaOptions = 0;
        }
    } else {
        // Starting from an empty block keeps the cause, subaddresses and adapter of an earlier
        // call out of this one.
        call = CallParms{};
        call.frameLength = f.frameLimit;
        call.calledOctet = f.calledOctet;
        sysStrNCpyZ(call.number, d.number, sizeof call.number);
        if (d.hasSub) setSub(call.calledSub, d.sub, std::strlen(d.sub));
        call.callingOctets = f.callingOctets;
        sysStrNCpyZ(call.ownNumber, f.ownNumber, sizeof call.ownNumber);
        if (f.ownSub[0]) setSub(call.ownSub, f.ownSub, std::strlen(f.ownSub));
        call.service = f.service;
        call.subService = f.subService;
        call.protocol = f.protocol;
        call.speedCode = atSpeedCode(f.speedSel);
        call.modem = f.modem;
        call.modem.MOpt = uint8_t(f.S[162] | (d.reverse ? 0x80 : 0));
        call.pause = f.S[8];
        call.tone[0] = call.tone[1] = f.S[11];
        call.modem.faxLOpt = f.S[140];
        call.modem.LOpt = f.S[160];
        call.modem.MOpt2 = f.S[172];
        std::memcpy(call.bc, f.sb, sizeof call.bc);
        std::memcpy(call.llc, f.sl, sizeof call.llc);
        std::memcpy(call.hlc, f.sh, sizeof call.hlc);
        call.reverse = d.reverse ? 1 : 0;
        fastConnect(f, call.modem);
    }
    // These three are set for both kinds of dial, after call.modem has been copied as a whole in
    // either branch.
    call.modem.CWait = f.S[7];
    call.modem.CLoss = f.S[10];
    call.modem.Async = f.S[23];
    call.stayInCommand = d.semicolon ? 1 : 0;
    atCallParms(p, &f, &call);
    PT(18, "[%s] <<DIAL>>: D=%s O=%s M=%s P=%s S=%d/%d B=%d N=0x%02x/0x%04x", p->name, call.number, call.ownNumber,
       modeName(p->portMode), protName(call.protocol), call.service, call.subService, call.speedCode,
       call.calledOctet, call.callingOctets);
    buildBlocks(p, f, call.protocol);
    p->callDirection = 1;
    // The state changes before the lock is given up further down. An incoming call that is offered
    // meanwhile then finds the port busy and does not take it.
    p->ModemState = d.semicolon ? MS_DIALING_ESCAPE : MS_DIALING;
    if (Vcomm.Fixes & 0x4) {
        // ring takes the list lock first and a port lock second. Taking the list lock while
        // holding the port's would reverse that order and could deadlock, so the port lock is
        // released first.
        sysQLockRelease(&p->lock);
        sysQLockAcquire(&Vcomm.portLock);
        bool found = descToHead(p);
        sysQLockRelease(&Vcomm.portLock);
        sysQLockAcquire(&p->lock);
        if (!found) {
            PT(1, "[%s] CALL: port descriptor not found! ", p->name);
            dialFailed(p);
            return RC_ERROR;
        }
    }
    ChannelRecord* ch = nullptr;
    char dialled[kCallNumberSize];
    // Each binding filters the number for its own line type, so the full text is kept aside.
    // Filtering an already filtered number would lose the w or p that a later analog line needs.
    sysStrNCpyZ(dialled, call.number, sizeof dialled);
    if (p->bindingCount) {
        // The cause that remains if checkBinding turns down every binding; it ends as ERROR.
        call.cause = 'g';
        bool ended = false;
        // Without an own number of the call's, each binding offers its own
        // first MSN, not the one a binding tried before it gave.
        const bool ownFromBinding = !call.ownNumber[0] && !(Vcomm.Fixes & 0x100);
        for (uint32_t i = 0; i < p->bindingCount && !ended; ++i) {
            const PortBinding& b = p->bindings[i];
            sysStrNCpyZ(call.adapter, b.BindTo, sizeof call.adapter);
            call.channelMask = b.BindToChannels;
            if (ownFromBinding) sysStrNCpyZ(call.ownNumber, b.numMSNs ? b.MSN[0] : "", sizeof call.ownNumber);
            if (!checkBinding(p, &call, 1)) {
                call.cause = 'g';
                continue;
            }
            bool analog = b.LineType == 2;
            call.digitalLine = analog ? 0 : 1;
            filterNumber(call.number, dialled, analog ? kAnalogChars : kDigitalChars);
            // Puts the stored dialling method in front unless the number already begins with one.
            // For "123", S[14] with 0x10 gives "t123" and with 0x30 gives "p123".
            if (analog && (f.S[14] & 0x10) && call.number[0] != 'p' && call.number[0] != 't' &&
                std::strlen(call.number) + 1 < sizeof call.number) {
                std::memmove(call.number + 1, call.number, std::strlen(call.number) + 1);
                call.number[0] = (f.S[14] & 0x20) ? 'p' : 't';
            }
            ch = isdnDial(p);
            if (ch) {
                PT(18, "[%s] CALL on adapter %s O=%s, success", p->name, adapterText(call), call.ownNumber);
                ended = true;
            } else if (call.cause == 'g') {
                PT(18, "[%s] CALL on adapter %s O=%s, no channel", p->name, adapterText(call), call.ownNumber);
            } else if (call.cause == 'a') {
                // The adapter, channel mask and filtered number stay in the call block, so the
                // timer repeats the dial on this binding. Only cause 'g' moves on to the next
                // binding; other failures end the search.
                return startDialDelay(p);
            } else {
                PT(18, "[%s] CALL on adapter %s O=%s, failure", p->name, adapterText(call), call.ownNumber);
                ended = true;
            }
        }
        if (!ch && !ended) PT(18, "[%s] CALL: no free b-channel available", p->name);
    } else {
        call.digitalLine = 1;
        filterNumber(call.number, dialled, kDigitalChars);
        ch = isdnDial(p);
        if (!ch && call.cause == 'a') return startDialDelay(p);
    }
    dialMethodFromNumber(p, call.number);
    if (ch) {
        dialSucceeded(p, ch);
        // The line stays silent here, because CONNECT or the failure is reported when the ISDN
        // layer calls PortUp or PortDown.
        return RC_NONE;
    }
    dialFailed(p);
    return atCauseResult(call.cause);
}

void atDialDelay(void* ctx) {
    auto* p = static_cast<PortContext*>(ctx);
    sysQLockAcquire(&p->lock);
    PT(12, "[%s] Dial Delay Timer fired", p->name);
    // The timer may fire just as something else ends the wait. The state, read under the lock,
    // decides whether there is still a dial to repeat.
    if (p->ModemState == MS_DIAL_DELAY) {
        CallParms& call = p->at.call;
        ++p->at.dialRetries;
        // The waiting state does not tell whether the dial ended in a semicolon, so the dialling
        // state is restored from the flag in the call block.
        p->ModemState = call.stayInCommand ? MS_DIALING_ESCAPE : MS_DIALING;
        PT(18, "[%s] <<DELAYED DIAL>>: D=%s ", p->name, call.number);
        ChannelRecord* ch = isdnDial(p);
        if (ch) {
            PT(18, "[%s] CALL on adapter %s O=%s, success", p->name, adapterText(call), call.ownNumber);
            dialSucceeded(p, ch);
        } else if (call.cause == 'a' && p->at.dialRetries < kDialRetries) {
            PT(18, "[%s] CALL on adapter %s O=%s, no channel, try again in 20ms (%d)", p->name, adapterText(call),
               call.ownNumber, int(p->at.dialRetries));
            p->ModemState = MS_DIAL_DELAY;
            sysTimerStart(&p->at.dialDelayTimer, kDialRetryMs);
        } else {
            // atCauseResult maps 'a' to BUSY. A dial that has used up its retries is reported like
            // one that found no channel, which is ERROR.
            if (call.cause == 'a') call.cause = 'g';
            if (call.cause == 'g')
                PT(18, "[%s] CALL on adapter %s O=%s, no channel", p->name, adapterText(call), call.ownNumber);
            else
                PT(18, "[%s] CALL on adapter %s O=%s, failure", p->name, adapterText(call), call.ownNumber);
            dialFailed(p);
            // The ATD command has long returned, so the result has to be sent from here.
            atResult(p, atCauseResult(call.cause));
        }
    }
    sysQLockRelease(&p->lock);
}

// ---- ATA ---------------------------------------------------------------------------------------

int atAnswer(PortContext* p) {
    // The ringing ends before the checks, so the timer is stopped and the ring line is low even if
    // the answer is refused.
    sysTimerStop(&p->at.ringTimer);
    if (*p->modemStatus & MSR_RI) portMsrUpdate(p, MSR_RI, 0);
    if (p->ModemState != MS_OFFERED) {
        PT(18, "[%s] ANSWER failed: invalid state: %s", p->name, atStateName(p->ModemState));
        return RC_NOCARRIER;
    }
    if (!p->channel) {
        PT(18, "[%s] ANSWER failed: no channel", p->name);
        p->ModemState = MS_COMMAND;
        return RC_ERROR;
    }
    AtProfile& f = p->profile;
    uint8_t proto = f.protocol;
    if (!p->faxClass) {
        if (f.protLock == 2 && proto == 7) {
            PT(18, "[%s] ANSWER failed: protlock: Class=Data, but Prot=Fax", p->name);
            return RC_ERROR;
        }
        if (proto == 7) {
            // Zero stands for the protocol of the offered call, which is filled in below.
            proto = 0;
            p->portMode = PM_MODEM;
        }
        if (p->portMode == PM_FAX) {
            p->portMode = PM_MODEM;
            // Looks for the first of the profile rows 0 to 15 with this protocol and takes its
            // mode. If there is none, the port stays in PM_MODEM.
            for (uint32_t i = 0; i <= 15; ++i)
                if (atProfileRow(i).protocol == proto) {
                    p->portMode = atProfileRow(i).mode;
                    break;
                }
        }
        if (proto == 0) proto = p->at.saved.protocol;
    } else {
        if (f.protLock == 2 && proto != 7) {
            PT(18, "[%s] ANSWER failed: protlock: Class=Fax, but Prot=%d", p->name, proto);
            return RC_ERROR;
        }
        p->portMode = PM_FAX;
        proto = 7;
    }
    CallParms& call = p->at.call;
    // Starts from the call that ring stored, then puts the port's own settings over it.
    call = p->at.saved;
    call.protocol = proto;
    call.frameLength = f.frameLimit;
    call.modem = f.modem;
    // 255 means that the call came without a speed, so the port's own choice is used.
    if (call.speedCode == 255) call.speedCode = atSpeedCode(f.speedSel);
    // The upper two bits come from ampG and the lower six are kept: Neg 0xC5 with ampG 1 becomes
    // 0x45.
    call.modem.Neg = uint8_t((call.modem.Neg & 0x3F) | (f.ampG == 1 ? 0x40 : f.ampG == 2 ? 0x80 : 0));
    call.modem.CWait = f.S[7];
    call.modem.CLoss = f.S[10];
    call.modem.Async = f.S[23];
    call.modem.faxLOpt = f.S[140];
    call.modem.LOpt = f.S[160];
    call.modem.MOpt = f.S[162];
    call.modem.MOpt2 = f.S[172];
    fastConnect(f, call.modem);
    atCallParms(p, &f, &call);
    PT(18, "[%s] <<ANSWER>> Mode=%s Protocol=%s Baud=%d", p->name, modeName(p->portMode), protName(proto),
       int(f.speed));
    buildBlocks(p, f, proto);
    // Set before the lock is released, because PortUp accepts the connection of an answered call
    // in this state and may run while the answer call is still in progress.
    p->ModemState = MS_ANSWERED;
    const IsdnOps* o = ops();
    ChannelRecord* ch = p->channel;
    // Stays 0 when there is no ISDN layer, so that case takes the same way out as a refused
    // answer.
    int ok = 0;
    if (o) {
        auto answer = reinterpret_cast<IsdnAnswerFn>(o->slot[kIsdnAnswer]);
        sysQLockRelease(&p->lock);
        ok = answer(p, ch, &call, blockOrNull(p->at.ecBlock), blockOrNull(p->at.protoBlock));
        sysQLockAcquire(&p->lock);
    }
    if (ok) return RC_NONE;
    PT(18, "[%s] ANSWER: fail, by dialer", p->name);
    atDrop(p, 99);
    atResetState(p);
    p->at.incoming = 0;
    EvNfy(p);
    p->ModemState = MS_COMMAND;
    return RC_ERROR;
}

void atAutoAnswer(void* ctx, SysDpc*, void*, void*) {
    auto* p = static_cast<PortContext*>(ctx);
    sysQLockAcquire(&p->lock);
    // The deferred call runs some time after it was queued. If the caller has hung up or the user
    // has answered by then, the state has changed and no result is sent.
    if (p->ModemState == MS_OFFERED) atResult(p, atAnswer(p));
    sysQLockRelease(&p->lock);
}

// ---- incoming calls ------------------------------------------------------------------------------

namespace {

// Caller or called number with "/" and the subaddress; the subaddress is
// left out when the text would not fit.
void numberWithSub(char* out, size_t size, const char* number, const char* sub) {
    sysStrNCpyZ(out, number, size);
    uint8_t type = uint8_t(sub[0]);
    // Only the two known type bytes count, and a subaddress without characters adds nothing, not
    // even the slash.
    if ((type != 0x50 && type != 0x51) || !sub[1]) return;
    // Sized for the worst case: a byte written as \x07 takes four characters, and the slash and
    // the terminating zero need two more.
    char text[kCallSubSize * 4 + 2];
    size_t o = 0;
    text[o++] = '/';
    for (size_t i = 1; i < size_t(kCallSubSize) && sub[i]; ++i) {
        uint8_t c = uint8_t(sub[i]);
        if (c < 0x20 || c > 0x7E)
            o += size_t(std::snprintf(text + o, sizeof text - o, "\\x%02X", c));
        else
            text[o++] = char(c);
    }
    text[o] = 0;
    size_t len = std::strlen(out);
    if (len + o < size) std::memcpy(out + len, text, o + 1);
}

// Services up to 2 form one kind and those above the other, the same split that checkBinding
// makes.
bool sameKind(uint8_t a, uint8_t b) {
    return (a <= 2) == (b <= 2);
}

// One half of the ring cadence. Each run turns the ring signal over and starts the timer for the
// next half, so RI itself remembers which half is next. The port lock must be held.
void ringStep(PortContext* p) {
    AtState& a = p->at;
    uint32_t period;
    // The timer is not started again here, so the ringing ends by itself once the call is answered
    // or gone.
    if (p->ModemState != MS_OFFERED && p->ModemState != MS_DISCONN) {
        if (*p->modemStatus & MSR_RI) portMsrUpdate(p, MSR_RI, 0);
        return;
    }
    if (*p->modemStatus & MSR_RI) {
        portMsrUpdate(p, MSR_RI, 0);
        period = Vcomm.RingOff;
        // The caller's data goes out once, in the pause after the first RING.
        if (a.ringCount == 1) atCidTexts(p);
    } else {
        portMsrUpdate(p, MSR_RI, MSR_RI);
        period = Vcomm.RingOn;
        ++a.ringCount;
        atResult(p, RC_RING);
        // The comparison is for equality, so the answer is queued at one ring only; S0 of 0 turns
        // it off. It is queued because atAnswer stops the ring timer, which the end of this step
        // starts again.
        if (p->profile.S[0] && a.ringCount == p->profile.S[0]) sysDpcQueue(&a.answerDpc);
    }
    // A configured length of 0 is raised to 1, which keeps the cadence going.
    sysTimerStart(&a.ringTimer, period ? period : 1);
}

} // namespace

void atRingTimer(void* ctx) {
    auto* p = static_cast<PortContext*>(ctx);
    sysQLockAcquire(&p->lock);
    ringStep(p);
    sysQLockRelease(&p->lock);
}

namespace {

// The port an offered call goes to, under the port-list lock: the best
// addressed port, else the Any candidate; none when no port fits. `busy`
// tells that a port that would fit is busy.
PortContext* choosePort(CallParms* call, bool* busy) {
    PortContext* best = nullptr;
    size_t bestLen = 0;
    PortContext* any = nullptr;
    uint64_t now = nowSystem();
    for (PortDesc* d = Vcomm.ports; d; d = d->next) {
        PortContext* p = d->inUse ? d->port : nullptr;
        if (!p) continue;
        sysQLockAcquire(&p->lock);
        const AtProfile& f = p->profile;
        bool take = true;
        // S0 of 255 takes the port out of the search altogether, besides its use as a ring count.
        if (!p->openFlag || p->ModemState == MS_IDLE || f.S[0] == 255) {
            PT(18, "ring: %s not usable - open %d, State %d, S0=%d", p->name, p->openFlag, p->ModemState, f.S[0]);
            take = false;
        } else if ((Vcomm.Fixes & 0x8) && now - p->lastCallEnd < uint64_t(Vcomm.ReuseDelay) * 10000000ull) {
            PT(18, "ring: %s delay reuse", p->name);
            take = false;
        } else if (!checkBinding(p, call, 0)) {
            take = false;
        } else if ((f.service == 1 || f.service == 2) && call->service > 2) {
            PT(18, "ring: %s digital call not accept by analog modem", p->name);
            take = false;
        } else if (f.service == 255 && call->service <= 2 && !(Vcomm.Fixes & 0x10)) {
            PT(18, "ring: %s accepting analog calls denied", p->name);
            take = false;
        }
        if (take) {
            // A port with an answer address takes a call whose number ends in it: 55 fits 12355. A
            // port that has an address which does not match is passed over and does not become the
            // Any candidate. Without an address or a called number the port can only be Any.
            size_t alen = std::strlen(f.answerAddr);
            size_t clen = strnlen(call->number, kCallNumberSize);
            bool addressed = clen && alen;
            if (addressed && (alen > clen || std::strcmp(call->number + clen - alen, f.answerAddr) != 0)) {
                PT(18, "ring: %s address not match", p->name);
            } else if (addressed) {
                if (p->ModemState != MS_COMMAND) {
                    PT(18, "ring: %s is a best but busy", p->name);
                    *busy = true;
                } else if (!best || alen > bestLen) {
                    PT(18, "ring: %s is the Best so far", p->name);
                    // The longest matching address wins, so 355 beats 55 for the number 12355. At
                    // equal length the port found first is kept.
                    best = p;
                    bestLen = alen;
                }
            } else if (p->ModemState != MS_COMMAND) {
                PT(18, "ring: %s wanted but busy", p->name);
                *busy = true;
            } else if (best) {
                PT(18, "ring: %s the best one is %s", p->name, best->name);
            } else if (!any) {
                PT(18, "ring: %s use as Any", p->name);
                any = p;
            } else {
                // A second candidate replaces the first if it suits the kind of service better.
                // When both suit equally, the Fixes bit 0x4 decides: with it the later port wins,
                // and as used ports move to the head of the list, the calls go round the ports.
                bool fitsNew = sameKind(f.service, call->service);
                bool fitsOld = sameKind(any->profile.service, call->service);
                if (fitsNew && !fitsOld) {
                    PT(18, "ring: %s is better as Any", p->name);
                    any = p;
                } else if (!fitsNew && fitsOld) {
                    PT(18, "ring: %s is not better as Any", p->name);
                } else if (Vcomm.Fixes & 0x4) {
                    PT(18, "ring: %s use as Any (round robin)", p->name);
                    any = p;
                } else {
                    PT(18, "ring: %s is equal to Any, but we keep Any", p->name);
                }
            }
        }
        // From here on the port is unlocked, so the choice may be out of date when the function
        // returns. That is why ring checks it again.
        sysQLockRelease(&p->lock);
    }
    return best ? best : any;
}

// A port that the scan chose is examined again under its lock: between its
// scan and now it was not locked, and an ATD or a close in that time must
// not be overwritten by the offered call.
bool stillFree(const PortContext* p) {
    return p->openFlag && p->ModemState == MS_COMMAND && p->profile.S[0] != 255;
}

} // namespace

PortContext* ring(ChannelRecord* ch, CallParms* call) {
    sysQLockAcquire(&Vcomm.portLock);
    bool busy = false;
    PortContext* p = nullptr;
    // A port found taken is busy at the next pass, so there are no more
    // passes than ports.
    uint32_t passes = 0;
    for (PortDesc* d = Vcomm.ports; d; d = d->next) ++passes;
    for (; passes; --passes) {
        // The busy flag is not reset between passes, so a port lost in one pass still makes the
        // final answer busy.
        p = choosePort(call, &busy);
        if (!p) break;
        sysQLockAcquire(&p->lock);
        // Leaves the loop with the port lock held, and the code below relies on that.
        if (stillFree(p)) break;
        PT(18, "ring: %s taken meanwhile - open %d, State %d", p->name, p->openFlag, p->ModemState);
        busy = true;
        sysQLockRelease(&p->lock);
        p = nullptr;
    }
    if (!p) {
        PT(18, "<<RING>> %s D=%s O=%s S=%d/%d", busy ? "all suitable ports are busy" : "no suitable port found",
           call->number, call->ownNumber, call->service, call->subService);
        call->cause = busy ? 'A' : 0x60;
        sysQLockRelease(&Vcomm.portLock);
        return nullptr;
    }
    AtProfile& f = p->profile;
    PT(18, "[%s] <<RING>> D=%s O=%s M=%s P=%s S=%d/%d B=%d", p->name, call->number, call->ownNumber,
       modeName(p->portMode), protName(call->protocol), call->service, call->subService, call->speedCode);
    if (Vcomm.Fixes & 0x4) descToHead(p);
    p->ModemState = MS_OFFERED;
    p->channel = ch;
    p->callDirection = 2;
    // A full copy, because atAnswer needs the parameters later, after this function has returned.
    p->at.saved = *call;
    // An offered call does not yet permit a callback. The flag is set in saveForCallback when the
    // call connects.
    p->at.savedValid = 0;
    numberWithSub(f.lastCaller, sizeof f.lastCaller, call->ownNumber, call->ownSub);
    sysStrNCpyZ(f.callingName, call->callingName, sizeof f.callingName);
    numberWithSub(f.lastCalled, sizeof f.lastCalled, call->number, call->calledSub);
    // The locks go in the order they were taken; the port's is taken again for the first ring.
    sysQLockRelease(&p->lock);
    sysQLockRelease(&Vcomm.portLock);
    sysQLockAcquire(&p->lock);
    p->at.ringCount = 0;
    sysTimerStop(&p->at.ringTimer);
    // The first RING comes at once, without waiting for the timer. If the call ended while the
    // port was unlocked, ringStep sees the changed state and stays quiet.
    ringStep(p);
    sysQLockRelease(&p->lock);
    return p;
}

// ---- connection up and down ------------------------------------------------------------------------

namespace {

// Keeps what was really negotiated, so that a later dial with protocol 0 can call back in the same
// way. Without info the parameters of the offered call stand.
void saveForCallback(PortContext* p, const UpInfo* info) {
    CallParms& s = p->at.saved;
    if (info) {
        s.frameLength = info->frameSize;
        s.protocol = info->protocol;
        s.protocolDetail = info->detail;
        if ((Vcomm.Fixes & 0x2) && info->protocol == 9 && info->detail == 1) {
            p->portMode = PM_RNA;
            p->fr.rnaState = RNA_PPP_SYNC;
            p->fr.rnaOptions = 0;
        }
        if (info->norm == 12) {
            // Transmit rates that are multiples of 2400 up to 33600 select V90A: 31200 does, 48000
            // selects V90.
            bool v90a = info->txRate >= 2400 && info->txRate <= 33600 && info->txRate % 2400 == 0;
            uint16_t number;
            msSelect(v90a ? "V90A" : "V90", !p->profile.automodeOff, &number, &s.modem);
        }
    }
    p->at.savedValid = 1;
}

void connect(PortContext* p, const UpInfo* info) {
    p->ModemState = p->profile.callDataAtConnect ? MS_DATA : MS_CONNECTED;
    p->lastActivityTick = Vcomm.watchdogTicks;
    // The fax code may return 0, and then no CONNECT is sent and the waiting application is only
    // notified.
    int announce = 1;
    switch (p->portMode) {
    case PM_FAX: announce = faxOnline(p); break;
    case PM_RNA: rnaInit(p); break;
    case PM_BTX: btxInit(p); break;
    default: break;
    }
    if (p->portMode == PM_MODEM && portV23s(p)) {
        // For this mode CTS stays low at first and DCD and DSR are not raised here. The transmit
        // path is then started with an empty write.
        p->adapterCts = 0;
        portMsrUpdate(p, MSR_CTS, 0);
        portXmit(p, nullptr, 0, kDataN);
    } else {
        p->adapterCts = 1;
        portMsrUpdate(p, MSR_DCD | MSR_DSR | MSR_CTS, MSR_DCD | MSR_DSR | MSR_CTS);
    }
    if (announce)
        RspConn(p, info);
    else
        EvNfy(p);
}

} // namespace

int PortUp(ChannelRecord* ch, PortContext* p, const UpInfo* info) {
    if (!p || !ch || p->channel != ch) {
        PT(18, "<<UP>> link ?");
        return 0;
    }
    sysQLockAcquire(&p->lock);
    AtProfile& f = p->profile;
    if (info) {
        // The application sees one speed, the higher of the two directions.
        f.speed = info->rxRate > info->txRate ? info->rxRate : info->txRate;
        // A split size of 0 stands for the default of 2048 bytes. A fax port
        // hands whole fax frames to the transmit path, which no default may
        // cut: there only a split size that was set is lowered.
        uint32_t split = p->splitSize || p->portMode == PM_FAX ? p->splitSize : 2048;
        // With no split size set, a frame size of 1500 lowers it to 1500, while 4096 leaves it at
        // the default.
        if (info->frameSize && info->frameSize < split) p->splitSize = info->frameSize;
        if (info->protocol == 4 || info->protocol == 5)
            PT(18, "[%s] <<UP>> %s --> %s - %s/%s/%d:TX/%d:RX", p->name, atStateName(p->ModemState),
               protName(info->protocol), normName(info->norm), ecName(info->ecFlags), int(info->txRate),
               int(info->rxRate));
        else
            PT(18, "[%s] <<UP>> %s --> %s - %s%d", p->name, atStateName(p->ModemState), protName(info->protocol),
               info->protocol == 9 && info->detail == 1 ? "SYNCPPP " : "", int(f.speed));
    } else {
        PT(18, "[%s] <<UP>> %s --> %s - %d", p->name, atStateName(p->ModemState), protName(f.callProtocol),
           int(f.speed));
    }
    int result = 0;
    switch (p->ModemState) {
    case MS_DIALING:
    case MS_DIALING_ESCAPE:
        // An outgoing connection uses up the saved call, so a further callback needs a new
        // incoming one.
        p->at.savedValid = 0;
        p->at.incoming = 0;
        connect(p, info);
        result = 1;
        break;
    case MS_ANSWERED:
        p->at.incoming = 1;
        // The parameters are kept for profile 14 alone, and before connect, which goes by the port
        // mode that may be changed here.
        if (f.number == 14) saveForCallback(p, info);
        connect(p, info);
        result = 1;
        break;
    case MS_DIAL_DELAY:
        sysTimerStop(&p->at.dialDelayTimer);
        p->ModemState = MS_COMMAND;
        p->channel = nullptr;
        break;
    case MS_OFFERED:
    case MS_DISCONN:
        // An offered call that nobody answered cannot come up. The port returns to command mode
        // and the 0 tells the ISDN layer that the connection was not taken.
        p->ModemState = MS_COMMAND;
        p->channel = nullptr;
        break;
    case MS_CONNECTED:
    case MS_DATA:
    // A repeated report on a running connection is accepted without a second CONNECT.
    case MS_ESCAPE: result = 1; break;
    default: p->channel = nullptr; break;
    }
    sysQLockRelease(&p->lock);
    return result;
}

int PortDown(ChannelRecord* ch, PortContext* p, uint8_t cause, uint32_t) {
    if (!p || !ch || p->channel != ch) {
        PT(18, "<<DOWN>> link?");
        return 0;
    }
    sysQLockAcquire(&p->lock);
    uint8_t st = p->ModemState;
    PT(18, "[%s] <<DOWN>> state %s", p->name, atStateName(st));
    if (st < MS_DIALING) {
        p->channel = nullptr;
    } else if (st == MS_DIAL_DELAY) {
        sysTimerStop(&p->at.dialDelayTimer);
        p->channel = nullptr;
    } else {
        int code = RC_NOCARRIER;
        // The cause is told in detail only while dialling. Once a call was answered or connected,
        // its end is NO CARRIER.
        if (st == MS_DIALING || st == MS_DIALING_ESCAPE) code = atCauseResult(cause);
        // For a connected fax call, a 0 from faxHangup means that no result code is to be sent.
        if ((st == MS_CONNECTED || st == MS_DATA || st == MS_ESCAPE) && p->portMode == PM_FAX && !faxHangup(p))
            code = RC_NONE;
        atResetState(p);
        atLinesDown(p);
        portCtsUpdate(p);
        // The result follows the fall of DCD, so an application that reads it finds the lines
        // already down.
        atResult(p, code);
    }
    sysQLockRelease(&p->lock);
    return 0;
}
