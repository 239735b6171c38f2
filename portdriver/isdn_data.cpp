// Data transfer and call release of the ISDN layer: sending and receiving
// with flow control, the modem's status indications, dropping a call, the
// hang-up and disconnect indications with their causes, entities removed by
// the adapter, and the handlers of both entities' return codes.
#include "portdriver/isdn.h"

#include "portdriver/trace.h"

#include <cstdio>
#include <cstring>

// Works between the port callbacks and a channel's two adapter entities, signalling and network.
// Requests wait on the channel's request queue, and SigRc and NetRc match each return code with
// the entry at its head, free that entry and move state or netState on. Indications come in
// through SigInd, NetCtlInd and NetDataInd, which expect the adapter lock held and let go of it
// around calls to the port. A release mostly runs from Drop or shut_link through isdnHangup to
// s_hup_ind, which makes the channel idle again. The table turns causes into the letters given to
// the port and ends at the entry whose letter is 0.
const IsdnCause kIsdnCauses[] = {
    {0x05, 'f'}, {0x08, 'f'}, {0x09, 'f'}, {0x0A, 'f'}, {0x81, 'E'}, {0x82, 'E'}, {0x83, 'E'}, {0x84, 'J'},
    {0x85, 'J'}, {0x86, 'J'}, {0x87, 'J'}, {0x90, '@'}, {0x91, 'A'}, {0x92, 'D'}, {0x93, 'D'}, {0x95, 'B'},
    {0x96, 'E'}, {0x9A, 'H'}, {0x9B, 'C'}, {0x9C, 'E'}, {0x9D, 'G'}, {0x9E, 'J'}, {0x9F, 'I'}, {0xA2, 'F'},
    {0xA6, 'F'}, {0xA9, 'F'}, {0xAA, 'F'}, {0xAB, 'F'}, {0xAC, 'F'}, {0xAF, 'F'}, {0xB1, 'G'}, {0xB2, 'G'},
    {0xB5, 'E'}, {0xB7, 'J'}, {0xB9, 'G'}, {0xBA, 'G'}, {0xBE, 'G'}, {0xBF, 'G'}, {0xC1, 'G'}, {0xC2, 'G'},
    {0xC5, 'G'}, {0xC6, 'G'}, {0xCF, 'G'}, {0xD1, 'f'}, {0xD2, 'f'}, {0xD3, 'f'}, {0xD4, 'f'}, {0xD5, 'f'},
    {0xD6, 'f'}, {0xD7, 'f'}, {0xD8, 'f'}, {0xDA, 'f'}, {0xDB, 'f'}, {0xDF, 'f'}, {0xE0, 'f'}, {0xE1, 'f'},
    {0xE2, 'f'}, {0xE3, 'f'}, {0xE4, 'f'}, {0xE5, 'f'}, {0xE6, 'f'}, {0xE7, 'f'}, {0xEE, 'f'}, {0xEF, 'f'},
    {0xFF, 'J'}, {0, 0},
};

namespace {

// Body of the requests that carry no parameters; they are queued with length 1, so the entry still
// holds one zero octet.
const uint8_t kNone[1] = {0};

// The slot's pointer is cast unchecked, so Fn must be the very type the slot was filled with. A
// machine without callbacks gives null, which unlocked() treats as nothing to call.
template <typename Fn> Fn callback(const ChannelRecord* c, int slot) {
    const PortCallbacks* cb = c->adapter->machine->callbacks;
    return cb ? reinterpret_cast<Fn>(cb->slot[slot]) : nullptr;
}

// A port callback with the adapter lock released around it.
template <typename Fn, typename... Args> void unlocked(ChannelRecord* c, int slot, Args... args) {
    auto fn = callback<Fn>(c, slot);
    // Port and adapter are read while the lock is still held. The channel may change during the
    // callback, so a caller must look at c->port and c->state afresh afterwards.
    PortContext* port = c->port;
    if (!fn || !port) return;
    AdapterRecord* a = c->adapter;
    sysQLockRelease(&a->lock);
    fn(c, port, args...);
    sysQLockAcquire(&a->lock);
}

const char* dataName(uint8_t ind) {
    switch (ind & 0x8F) {
    case N_DATA: return "data";
    case N_EDATA: return "edata";
    case N_UDATA: return "udata";
    case N_BDATA: return "bdata";
    default: return "?data";
    }
}

// Least significant octet first, whatever the host's byte order: 40 38 00 00 gives 0x3840, which
// is 14400.
uint32_t u32At(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// This channel is embedded in the machine record, so comparing addresses is enough to tell it from
// the others.
bool isOvadChannel(const ChannelRecord* c) {
    return c == &c->adapter->machine->ovad.channel;
}

void unblockDetach(ChannelRecord* c, const char* text) {
    PT(3, "[%s] %s: unblock", c->name, text);
    sysEventSet(&c->adapter->machine->detachEvent);
}

bool detaching(const ChannelRecord* c) {
    return c->adapter->machine->state == MACHINE_DETACHING;
}

// Both entities gone: the channel goes back to the pool.
void urmPortHandling(ChannelRecord* c) {
    // 'F' is above 0x3F and so reaches the port unchanged. If the port-down callback already led
    // to the port being forgotten, the release after it finds no port and does nothing.
    isdnPortDown(c, 'F');
    isdnReleasePort(c);
}

} // namespace

// Returns 0 for a cause that is not listed, and callers then fall back to 'f'. For example 0x91
// gives 'A', while 0x88 is missing and gives 0. The closing entry is never compared, so cause 0
// also gives 0.
uint8_t isdnCauseLetter(uint8_t cause) {
    for (const IsdnCause* p = kIsdnCauses; p->letter; ++p)
        if (p->cause == cause) return p->letter;
    return 0;
}

// ---- sending ---------------------------------------------------------------------------------------

int Xmit(PortContext* port, ChannelRecord* c, const uint8_t* data, uint16_t length, uint32_t code) {
    // The result is 1 when the frame is queued, 0 when it is refused for good and -1 when the
    // queue is full just now. After -1 the port can wait for CB_PORT_GO, which NetRc raises as
    // data requests complete.
    if (!c || c->port != port || !port) {
        PT(1, "Xmit: link?");
        return 0;
    }
    if (c->state != ST_TRANSFER) {
        PT(1, "[%s] Xmit: state?", c->name);
        return 0;
    }
    AdapterRecord* a = c->adapter;
    sysQLockAcquire(&a->lock);
    // Only plain data on V.120 gets the one-octet header: 100 bytes of data make a total of 101.
    // Other codes go out as they are.
    uint32_t header = (c->protocol == PROT_V120 && code == N_DATA) ? 1 : 0;
    uint32_t total = header + length;
    // This limit also keeps total below the size of frame, so the copy further down cannot run
    // past its end.
    if (sizeof(IsdnReqHead) + total > kIsdnRequestQueueSize - 2) {
        // Never fits the request queue: refused rather than retried.
        PT(1, "[%s] Xmit: len %d too long", c->name, int(length));
        sysQLockRelease(&a->lock);
        return 0;
    }
    // Room is checked first because the result of Enq is not looked at below.
    if (!msgqFits(&c->reqQueue, uint32_t(sizeof(IsdnReqHead)) + total)) {
        PT(25, "[%s] Xmit: Q full", c->name);
        sysQLockRelease(&a->lock);
        return -1;
    }
    uint8_t frame[kIsdnRequestQueueSize];
    // Set without a condition: with no header the data is copied over it from offset 0, and with
    // neither header nor data total is 0. Its top bit marks the last header octet, the same bit
    // NetDataInd looks for on receipt.
    frame[0] = 0x83;
    if (length && data) std::memcpy(frame + header, data, length);
    Enq(c, KIND_NET_DATA, uint8_t(code), frame, total);
    if (code == N_DATA) {
        PT(25, "[%s] Xmit: Data len %d", c->name, int(total));
        isdnDump(13, 25, frame, total);
    } else {
        PT(18, "[%s] Xmit: %s len %d", c->name, isdnNetCodeName(uint8_t(code)), int(total));
        isdnDump(13, 18, frame, total);
    }
    isdnPutReq(c);
    sysQLockRelease(&a->lock);
    return 1;
}

// ---- receiving ----------------------------------------------------------------------------------------

void NetDataInd(ChannelRecord* c, uint8_t ind, const uint8_t* data, uint32_t length) {
    PT(25, "[%s] %s ind:", c->name, dataName(ind));
    isdnDump(13, 25, data, length);
    // The masked code only chooses the branch; the port is given ind with all its bits at the end.
    uint8_t code = ind & 0x8F;
    // For the two modem protocols the first octet of an N_UDATA message is a status type. Types 1
    // to 4 are used up here, and other types go on through the checks below like received data.
    if (code == N_UDATA && length && c->port && (c->protocol == PROT_MODEM_RAW || c->protocol == PROT_MODEM_V42)) {
        switch (data[0]) {
        case 1:
            if (c->modemUp)
                unlocked<PortLineFn>(c, CB_PORT_DCD, uint32_t(0));
            else
                PT(2, "[%s]: Discard DCD off indication. Modem is not up.", c->name);
            return;
        case 2:
            // The first DCD on reports the modem connection itself, with its rates. Once modemUp
            // is set, later ones are passed to the port as line changes.
            if (c->modemUp) {
                unlocked<PortLineFn>(c, CB_PORT_DCD, uint32_t(1));
                return;
            }
            // The lengths guard the reads: the rate at offset 6 ends at octet 9 and needs 10
            // octets, the one at offset 16 ends at octet 19 and needs 20. A message of 12 octets
            // thus gives one rate for both directions, and one of 8 falls back to 14400.
            if (length < 10) {
                c->info.rxRate = c->info.txRate = 14400;
            } else if (length < 20) {
                c->info.rxRate = c->info.txRate = u32At(data + 6);
            } else {
                c->info.rxRate = u32At(data + 16);
                c->info.txRate = u32At(data + 12);
            }
            // A shorter message leaves norm and ecFlags as they were. The flags come low octet
            // first, so 02 01 reads as 0x0102.
            if (length >= 10) {
                c->info.norm = data[3];
                c->info.ecFlags = uint16_t(data[4] | data[5] << 8);
            }
            // Set in whatever state the channel is, while the port is told of the connection only
            // from ST_WAIT.
            c->modemUp = 1;
            if (c->state == ST_WAIT) isdnSignalUp(c, "NetDataInd[DCD]", &c->info);
            return;
        case 3:
            if (c->modemUp)
                unlocked<PortLineFn>(c, CB_PORT_CTS, uint32_t(0));
            else
                PT(2, "[%s]: Discard CTS off indication. Modem is not up.", c->name);
            return;
        case 4:
            // CTS on before the modem is up is dropped without a trace, unlike CTS off.
            if (c->modemUp) unlocked<PortLineFn>(c, CB_PORT_CTS, uint32_t(1));
            return;
        default: break;
        }
    }
    // This has to stand before the state check below, which discards whatever arrives in the two
    // dialling states; otherwise the next digits would never be sent.
    if (code == N_UDATA && length && data[0] == 0x10 && (c->state == ST_DIALDTMF || c->state == ST_UPDTMF)) {
        PT(18, "[%s] NetDataInd: DTMF digits sent", c->name);
        XmitNextDTMF(c);
        return;
    }
    if (!c->port) {
        PT(3, "[%s] NetDataInd: no port!", c->name);
        return;
    }
    if (!length) {
        PT(2, "[%s] NetDataInd: empty message!", c->name);
        return;
    }
    if (c->state != ST_TRANSFER) {
        // While the protocol is still open, the first frame decides it. A result other than 0 ends
        // the handling here; with 0 the same frame goes on to the port, and c->protocol is read
        // only after the detection.
        if (c->state == ST_WAIT && c->detection == DETECT_FIRST_FRAME) {
            if (isdnDetectProtocol(c, data, length) != 0) return;
        } else if (c->state == ST_DIALDTMF || c->state == ST_UPDTMF) {
            PT(3, "[%s] NetDataInd: Inband Dialing: discard data", c->name);
            return;
        } else {
            PT(3, "[%s] NetDataInd: state(%d) ?", c->name, c->state);
            return;
        }
    }
    if (c->protocol == PROT_V120) {
        // Header octets run up to and including the first one with bit 0x80 set. In 03 83 41 42
        // the loop stops at n = 1, so data moves on by 2 and two octets remain. A frame that is
        // all header still reaches the port, with length 0.
        uint32_t n = 0;
        while (n < length && !(data[n] & 0x80)) ++n;
        if (n == length) {
            PT(1, "[%s] NetDataInd: V.120 frame without a final header octet dropped", c->name);
            return;
        }
        data += n + 1;
        length -= n + 1;
    }
    unlocked<PortReceiveFn>(c, CB_RECEIVE, data, length, uint32_t(ind));
}

// ---- release ---------------------------------------------------------------------------------------------

void isdnNetRequest(ChannelRecord* c, uint8_t code) {
    // Entries still waiting for the network entity are superseded by this request. A nonzero
    // net.Req marks one already under way, whose return code NetRc has yet to see.
    ClearQueueNet(c, c->net.Req);
    if (c->netState == NS_DOWN) return;
    if (c->netState == NS_ASSIGN && c->net.Req == 0) {
        // Its assign was still queued and is gone now: nothing is assigned.
        c->netState = NS_DOWN;
        return;
    }
    // If an assign is under way, this request queues behind it and its turn comes after the
    // assign's return code.
    Enq(c, KIND_NET, code, kNone, 1);
}

// Queues the removal of the network entity ahead of the signalling HANGUP and returns the result
// of queueing the latter. The channel stays in ST_DISCX until the hang-up indication brings it to
// ST_IDLE in s_hup_ind. Drop calls isdnPutReq itself afterwards.
int isdnHangup(ChannelRecord* c) {
    c->state = ST_DISCX;
    sysTimerStop(&c->dialTimer);
    isdnNetRequest(c, REMOVE);
    return Enq(c, KIND_SIG, HANGUP, kNone, 1);
}

// Takes either a cause below 0x40, which is looked up, or a finished letter, which passes through:
// 0x08 becomes 'f' by the table, 0x01 becomes 'f' as unlisted, and 0x41 stays 'A'. The lock is
// released during the callback, so the channel may have changed on return.
void isdnPortDown(ChannelRecord* c, uint8_t reason) {
    PortContext* port = c->port;
    if (!port) return;
    uint8_t letter = reason;
    if (reason < 0x40) {
        letter = isdnCauseLetter(reason);
        if (!letter) letter = 'f';
    }
    AdapterRecord* a = c->adapter;
    sysQLockRelease(&a->lock);
    int kept = isdnCbPortDown(c, port, letter);
    sysQLockAcquire(&a->lock);
    // A result of 0 gives up the binding, but only if the channel still has the same port; one
    // bound during the callback is left alone. Any other result keeps the port until
    // isdnReleasePort.
    if (kept == 0 && c->port == port) isdnForgetPort(c);
}

void isdnReleasePort(ChannelRecord* c) {
    PortContext* port = c->port;
    if (!port) return;
    // The port is unbound before the lock is released, so whoever takes the lock during the
    // callback no longer finds it on the channel.
    isdnForgetPort(c);
    AdapterRecord* a = c->adapter;
    sysQLockRelease(&a->lock);
    isdnCbRelease(c, port);
    sysQLockAcquire(&a->lock);
}

void shut_link(ChannelRecord* c, uint8_t cause) {
    PT(1, "[%s] shut_link:", c->name);
    // The states that return at once have no call to end, and their port is not called either.
    switch (c->state) {
    case ST_DOWN:
    case ST_ASSIGN:
    case ST_IDLE:
    case ST_SHUT:
    case ST_PROFILE_ASSIGN:
    case ST_PROFILE_LAWREQ: return;
    // The hang-up is already queued; only the port remains to be told.
    case ST_DISCX: break;
    case ST_DISCX_NET:
        // Only the network disconnect's acknowledgement would start the
        // hang-up: a call shut down meanwhile is hung up now.
        isdnHangup(c);
        break;
    default: isdnHangup(c); break;
    }
    isdnPortDown(c, cause);
    isdnReleasePort(c);
}

// Returns 1 when there is no link or no call to clear, and 0 otherwise, when any clearing finishes
// later through indications. With forget set the port is unbound at once, so the later
// isdnPortDown finds none and it gets no callback.
int Drop(PortContext* port, ChannelRecord* c, uint8_t cause, int forget) {
    if (!c || c->port != port || !port) {
        PT(1, "Drop: link?");
        return 1;
    }
    AdapterRecord* a = c->adapter;
    sysQLockAcquire(&a->lock);
    int result = 0;
    if (forget) isdnForgetPort(c);
    switch (c->state) {
    case ST_DOWN:
    case ST_ASSIGN:
    case ST_IDLE:
        isdnForgetPort(c);
        result = 1;
        break;
    default:
        // These two protocols have their network connection cleared first: N_DISC goes out, and
        // the hang-up follows from n_disc_ack or n_disc_ind. Cause 'c' skips this step, as does a
        // network entity that is down and could not acknowledge.
        if ((c->state == ST_CONNX || c->state == ST_WAIT || c->state == ST_TRANSFER) && c->netState != NS_DOWN &&
            cause != 'c' && (c->protocol == PROT_FCLASS2 || c->protocol == PROT_MODEM_V42)) {
            c->state = ST_DISCX_NET;
            isdnNetRequest(c, N_DISC);
            isdnPutReq(c);
        } else if ((c->state >= ST_DIAL && c->state <= ST_UP) ||
                   (c->state >= ST_CONNX && c->state <= ST_TRANSFER) || c->state == ST_DIALDTMF ||
                   c->state == ST_UPDTMF) {
            isdnHangup(c);
            isdnPutReq(c);
        }
        break;
    }
    sysQLockRelease(&a->lock);
    return result;
}

// ---- indications ---------------------------------------------------------------------------------------------

static void s_hup_ind(ChannelRecord* c, const uint8_t* data, uint32_t length) {
    PT(18, "[%s] s_hup_ind:", c->name);
    isdnDump(13, 18, data, length);
    // These names index rows, so both must keep the same order.
    enum { CAUSE, ESC_CAUSE, CHARGES };
    FindInfoRow rows[] = {{0, CAU, 0, 0, nullptr}, {0x7F, CAU, 0, 0, nullptr}, {6, 0x02, 0, 0, nullptr},
                          {0, 0, 0, 0, nullptr}};
    findinfo(rows, data, length);
    const FindInfoRow& cause = rows[CAUSE];
    const FindInfoRow& esc = rows[ESC_CAUSE];
    uint8_t letter;
    bool q931 = false;
    uint8_t q931Cause = 0, tr6Cause = 0;
    // The pair E0 AA counts whether it comes in this indication or was kept in c->redial, and it
    // wins over the cause in the other element.
    bool restriction = cause.length == 2 && cause.content[0] == 0xE0 && cause.content[1] == 0xAA;
    if (restriction) PT(18, "[%s] s_hup_ind: cause redial restriction", c->name);
    if (restriction || (c->redialLength == 2 && c->redial[0] == 0xE0 && c->redial[1] == 0xAA)) {
        letter = 'h';
    } else if (esc.length == 2) {
        q931 = true;
        q931Cause = esc.content[0];
        tr6Cause = esc.content[1];
        // Values from 0x40 to 0x7F already are letters and stay as they are; others go through the
        // table. So 0x41 and 0x91 both end as 'A', and an unlisted 0x88 as 'f'.
        if (q931Cause >= 0x40 && q931Cause <= 0x7F) {
            letter = q931Cause;
        } else {
            letter = isdnCauseLetter(q931Cause);
            if (!letter) letter = 'f';
        }
    } else {
        // Without a two-octet cause the letter depends on how far the call got: 'f' while it was
        // still being dialled, 'I' after that.
        letter = (c->state == ST_DIAL || c->state == ST_DIALDTMF) ? 'f' : 'I';
    }
    char charges[64] = "unknown";
    const FindInfoRow& ch = rows[CHARGES];
    // At most 63 octets leave room for the closing zero; other lengths keep "unknown" in the
    // trace.
    if (ch.length >= 2 && ch.length <= 63) {
        std::memcpy(charges, ch.content, ch.length);
        charges[ch.length] = 0;
    }
    switch (c->state) {
    case ST_DOWN:
    case ST_ASSIGN: return;
    case ST_SHUT:
        // A channel being shut was only waiting for its hang-up; now its signalling entity goes,
        // and SigRc frees the record once REMOVE succeeds.
        Enq(c, KIND_SIG, REMOVE, kNone, 1);
        isdnPutReq(c);
        return;
    default: break;
    }
    // No call is left to end in these states, so the port is not called and only listening is
    // asked for again. The comparison relies on the order of the states.
    if (c->state == ST_IDLE || c->state > ST_UPDTMF) {
        if (c->listen) Enq(c, KIND_SIG, INDICATE_REQ, kNone, 1);
        return;
    }
    if (q931)
        PT(18, "[%s] hangup: cause Q931=%02x cause 1TR6=%02x charges=%s", c->name, q931Cause, tr6Cause, charges);
    else if (letter <= 0x3F)
        PT(18, "[%s] hangup: cause=%02x charges=%s", c->name, letter, charges);
    else
        PT(18, "[%s] hangup: cause=unavail charges=%s", c->name, charges);
    c->state = ST_IDLE;
    // A pause of in-band dialling still running belongs to the ended call.
    sysTimerStop(&c->dialTimer);
    if (detaching(c)) {
        // During a detach the pending requests are thrown away and the waiter is woken; no port
        // callback and no new listen request follow.
        msgqReset(&c->reqQueue);
        unblockDetach(c, "hangup");
        return;
    }
    // The network entity is removed and the port let go before INDICATE_REQ is queued, so
    // listening is asked for only after the old port is off the channel.
    isdnNetRequest(c, REMOVE);
    isdnPortDown(c, letter);
    isdnReleasePort(c);
    if (c->listen) Enq(c, KIND_SIG, INDICATE_REQ, kNone, 1);
}

// The two entities are removed in either order. Each handler marks its own side as down and frees
// the channel only if the other side is down already, so the second one does it.
static void s_urm_ind(ChannelRecord* c) {
    PT(18, "[%s] s_urm_ind: adapter %s removed", c->name, c->adapter->name);
    c->state = ST_DOWN;
    urmPortHandling(c);
    if (c->netState == NS_DOWN) isdnFreeChannel(c);
}

static void n_urm_ind(ChannelRecord* c) {
    PT(18, "[%s] n_urm_ind: adapter %s removed", c->name, c->adapter->name);
    c->netState = NS_DOWN;
    c->netConnected = 0;
    c->modemUp = 0;
    urmPortHandling(c);
    if (c->state == ST_DOWN) isdnFreeChannel(c);
}

void SigInd(ChannelRecord* c, uint8_t ind, const uint8_t* data, uint32_t length) {
    switch (ind) {
    case CALL_CONF: s_call_con(c, data, length); break;
    case CALL_IND: s_call_ind(c, data, length); break;
    case HANGUP: s_hup_ind(c, data, length); break;
    case INDICATE_IND:
    case UREMOVE:
        // On this channel the two codes announce adapters coming and going; on the others they
        // mean an incoming call and the loss of the entity.
        if (isOvadChannel(c)) {
            // Adapters are looked up and their request functions called
            // with no ISDN lock held; the event entry stays first meanwhile.
            AdapterRecord* a = c->adapter;
            sysQLockRelease(&a->lock);
            if (ind == INDICATE_IND)
                AddAdapter(a->machine, data, length);
            else
                RemoveAdapter(a->machine, data, length);
            sysQLockAcquire(&a->lock);
        } else if (ind == INDICATE_IND) {
            s_ring_ind(c, data, length);
        } else {
            s_urm_ind(c);
        }
        break;
    case INFO_IND: s_info_ind(c, data, length); break;
    case 21:
    case 26:
    case 33: break;
    default: PT(2, "[%s] SigInd: %x ?", c->name, ind); break;
    }
}

static void n_disc_ind(ChannelRecord* c) {
    c->netState = NS_IDLE;
    c->netConnected = 0;
    c->modemUp = 0;
    if (c->reassignStep == 2) {
        isdnReassign(c, 0, 0);
        return;
    }
    switch (c->state) {
    case ST_CONNX:
    case ST_WAIT:
    case ST_TRANSFER:
        PT(18, "[%s] n_disc_ind:", c->name);
        // The port hears of the loss at once with '@'. If its callback returns nonzero it stays
        // bound, and s_hup_ind calls it down again and releases it once the hang-up is indicated.
        if (PortContext* port = c->port) {
            AdapterRecord* a = c->adapter;
            sysQLockRelease(&a->lock);
            int kept = isdnCbPortDown(c, port, '@');
            sysQLockAcquire(&a->lock);
            if (kept == 0 && c->port == port) isdnForgetPort(c);
        }
        isdnHangup(c);
        break;
    case ST_DISCX_NET:
        // The far end cleared the network connection while ours was being
        // cleared: it is down all the same, and the hang-up that the
        // acknowledgement would have started follows now.
        PT(18, "[%s] n_disc_ind:", c->name);
        isdnHangup(c);
        break;
    case ST_DIALDTMF:
    case ST_UPDTMF:
        PT(18, "[%s] n_disc_ind: during Inband Dialing", c->name);
        shut_link(c, '@');
        break;
    default:
        PT(2, "[%s] n_disc_ind: state(%d) ?", c->name, c->state);
        shut_link(c, 'e');
        break;
    }
}

static void n_disc_ack(ChannelRecord* c) {
    PT(18, "[%s] n_disc_ack:", c->name);
    c->netState = NS_IDLE;
    c->netConnected = 0;
    c->modemUp = 0;
    // The reassign after in-band dialling cleared the network connection
    // itself: its acknowledgement, not a disconnect of the far end, ends it
    // (a call hung up meanwhile is left to its hang-up).
    if (c->reassignStep == 2 && (c->state == ST_DIAL || c->state == ST_ANSWER || c->state == ST_UP)) {
        isdnReassign(c, 0, 0);
        return;
    }
    // Second half of the two-step clearing begun in Drop. In other states the hang-up was queued
    // elsewhere, and only the network fields change.
    if (c->state == ST_DISCX_NET) isdnHangup(c);
}

void NetCtlInd(ChannelRecord* c, uint8_t ind, const uint8_t* data, uint32_t length) {
    // Compared in full before the mask below cuts bits off the code.
    if (ind == UREMOVE) {
        n_urm_ind(c);
        return;
    }
    switch (ind & 0x8F) {
    case N_CONNECT: n_conn_ind(c, data, length); break;
    case N_CONNECT_ACK: n_conn_ack(c, data, length); break;
    case N_DISC: n_disc_ind(c); break;
    case N_DISC_ACK: n_disc_ack(c); break;
    default: break;
    }
}

// ---- return codes -------------------------------------------------------------------------------------------

// The profile channel is done: ports bound while it held a B-channel get
// their channels now. A detach waiting for the channels to go learns of it.
// An entity the controller would not remove it still holds: it is taken away
// before the record goes, which the controller would otherwise still reach.
static void freeProfileChannel(ChannelRecord* c, bool removed = true) {
    // The adapter and the detach state are read first, because c must not be touched once it has
    // been freed.
    AdapterRecord* a = c->adapter;
    bool unblock = detaching(c);
    if (unblock) PT(3, "[%s] SigRc: unblock", c->name);
    if (removed)
        isdnFreeChannel(c);
    else
        isdnTakeAwayChannel(c, "SigRc");
    // Set only after the channel has gone, so that the woken detach does not find it still in
    // place.
    if (unblock) sysEventSet(&a->machine->detachEvent);
    if (a->present && a->machine->state == MACHINE_UP) isdnTopUpChannels(a);
}

void SigRc(ChannelRecord* c, uint8_t req, uint8_t rc) {
    c->sig.Req = 0;
    IsdnReqHead h{};
    uint32_t len = 0;
    uint8_t* e = msgqPeek(&c->reqQueue, &len);
    if (!e || len < sizeof h) {
        PT(1, "[%s] SigRc: Q empty", c->name);
        return;
    }
    // A request stays at the head of the queue until its return code comes, which is how the code
    // is matched. The head is copied out because queue bytes need not be aligned for the struct.
    // On a mismatch the entry stays queued.
    std::memcpy(&h, e, sizeof h);
    if (h.kind != KIND_SIG || h.code != req) {
        PT(1, "[%s] SigRc: Q garbled", c->name);
        return;
    }
    msgqFree(&c->reqQueue);
    if (c->state == ST_PROFILE_ASSIGN) {
        if (rc == ASSIGN_OK) {
            c->state = ST_PROFILE_LAWREQ;
            Enq(c, KIND_SIG, LAW_REQ, kNone, 1);
            // Limits the wait for the profile, which does not come with this return code.
            sysTimerStart(&c->dialTimer, kIsdnProfileWaitMs);
        } else if (rc >= ASSIGN_RC && rc < ASSIGN_OK) {
            // Nothing was assigned and no profile will come: the channel
            // would hold the adapter's B-channel for good.
            c->state = ST_DOWN;
            freeProfileChannel(c);
        }
        return;
    }
    if (c->state == ST_PROFILE_LAWREQ) {
        if (req == LAW_REQ && rc != OK) {
            // A refused query brings no profile: the entity goes now.
            isdnProfileRemove(c);
        } else if (req == REMOVE) {
            if (rc != OK) PT(1, "[%s] SigRc: Req %s failed with %d", c->name, isdnSigReqName(req), rc);
            freeProfileChannel(c, rc == OK);
        }
        return;
    }
    // Assign results form a range whose top value, ASSIGN_OK, is the only success; the rest leave
    // the channel in ST_DOWN.
    if (rc >= ASSIGN_RC && rc <= ASSIGN_OK) {
        if (c->state != ST_ASSIGN) {
            PT(2, "[%s] SigRc: got ASSIGN_RC in a wrong state: %d", c->name, c->state);
        } else if (rc == ASSIGN_OK) {
            c->state = ST_IDLE;
            if (c->sig.Id == 0xFF) PT(3, "[%s] SigRc: use WideID.", c->name);
            if (c->listen) Enq(c, KIND_SIG, INDICATE_REQ, kNone, 1);
        } else {
            c->state = ST_DOWN;
        }
        return;
    }
    if (rc == OK) {
        // The reassign after in-band dialling moves on with each completion: step 2 ends with the
        // network disconnect, 3 with the network REMOVE, 4 with RESOURCES here and 5 with the new
        // network assign.
        if (req == RESOURCES && c->reassignStep == 4) {
            isdnReassign(c, 0, 0);
        } else if (req == REMOVE) {
            c->state = ST_DOWN;
            bool unblock = detaching(c);
            AdapterRecord* a = c->adapter;
            if (unblock) PT(3, "[%s] SigRc: unblock", c->name);
            isdnFreeChannel(c);
            if (unblock) sysEventSet(&a->machine->detachEvent);
        }
        return;
    }
    PT(1, "[%s] SigRc: Req %s failed with %d", c->name, isdnSigReqName(req), rc);
    if (req != CALL_REQ) {
        // A refused CALL_REQ made no call, so from ST_DIAL the channel goes straight back to
        // ST_IDLE without a HANGUP, and the port gets 'A'. Any other refused request ends the link
        // with 'f'.
        shut_link(c, 'f');
    } else if (c->state == ST_DIAL) {
        c->state = ST_IDLE;
        isdnNetRequest(c, REMOVE);
        isdnPortDown(c, 'A');
        isdnReleasePort(c);
    }
}

void NetRc(ChannelRecord* c, uint8_t req, uint8_t rc) {
    c->net.Req = 0;
    IsdnReqHead h{};
    uint32_t len = 0;
    uint8_t* e = msgqPeek(&c->reqQueue, &len);
    if (!e || len < sizeof h) {
        PT(1, "[%s] NetRc: Q empty", c->name);
        return;
    }
    std::memcpy(&h, e, sizeof h);
    // Control and data requests of the network entity share the queue, so both kinds are accepted
    // here.
    if ((h.kind != KIND_NET && h.kind != KIND_NET_DATA) || h.code != req) {
        PT(1, "[%s] NetRc: Q garbled", c->name);
        return;
    }
    msgqFree(&c->reqQueue);
    if (rc >= ASSIGN_RC && rc <= ASSIGN_OK) {
        if (c->netState != NS_ASSIGN) {
            PT(2, "[%s] NetRc: got ASSIGN_RC in wrong state: %d", c->name, c->netState);
        } else if (rc == ASSIGN_OK) {
            c->netState = NS_IDLE;
            if (c->reassignStep == 5) isdnReassign(c, 0, 0);
        } else {
            // With NS_DOWN set, isdnNetRequest later queues no REMOVE for an entity that was never
            // assigned.
            c->netState = NS_DOWN;
        }
        return;
    }
    if (rc == OK) {
        if (req == REMOVE) {
            c->netState = NS_DOWN;
            c->netConnected = 0;
            c->modemUp = 0;
            // One REMOVE can serve three purposes, tested in this order: a detach, step 3 of the
            // reassign, or a change to the protocol found by detection. The last assigns a new
            // entity only while the call is still in ST_WAIT.
            if (detaching(c)) {
                unblockDetach(c, "NetRc");
            } else if (c->reassignStep == 3) {
                isdnReassign(c, 0, 0);
            } else if (c->detection == DETECT_REASSIGN) {
                if (c->state == ST_WAIT) {
                    const ProtocolDesc* d = isdnFindProtocol(c->info.protocol);
                    if (d) netassign(c, c->info.protocol, d, c->ec, c->proto);
                } else {
                    PT(1, "[%s] NetRc: Protocol reassign invalid in state %s", c->name, isdnStateName(c->state));
                }
            }
            return;
        }
        switch (req & 0x8F) {
        case N_MDATA:
        case N_CONNECT: break;
        case N_CONNECT_ACK:
            // This protocol is told to go on after the connect acknowledgement only if no further
            // request is waiting in the queue.
            if (c->state == ST_TRANSFER && c->port && c->protocol == PROT_FCLASS1 && !msgqPeek(&c->reqQueue, nullptr))
                unlocked<PortGoFn>(c, CB_PORT_GO);
            break;
        case N_DATA:
        case N_EDATA:
        case N_UDATA:
        case N_BDATA:
            // Completed data has freed its queue entry, so a port that got -1 from Xmit can try
            // again.
            if (c->state == ST_TRANSFER && c->port) unlocked<PortGoFn>(c, CB_PORT_GO);
            break;
        // Codes such as N_DISC end up here: the connection counts as gone at once, but netState
        // changes only with the disconnect indication or its acknowledgement.
        default:
            c->netConnected = 0;
            c->modemUp = 0;
            break;
        }
        return;
    }
    PT(1, "[%s] NetRc: Req %s failed with %d", c->name, isdnNetCodeName(req), rc);
    shut_link(c, 'f');
}
