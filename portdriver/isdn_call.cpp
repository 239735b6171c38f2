// Call setup of the ISDN layer: Dial and Answer, the offered call, the
// sequences until the connection is up, the protocol of the first frame,
// in-band DTMF dialling with its B-channel reassign, and the adapter profile.
#include "portdriver/framing.h"
#include "portdriver/isdn.h"

#include "portdriver/trace.h"

#include <cstdio>
#include <cstring>

namespace {

// Stands in as the parameter block of requests that carry nothing: enqNoData sends this one zero
// byte with length 1, so Enq gets a valid pointer and a nonzero length.
const uint8_t kNone[1] = {0};

bool enqNoData(ChannelRecord* c, uint8_t kind, uint8_t code) {
    return Enq(c, kind, code, kNone, 1) != 0;
}

// isdnDial and Answer take this count before they queue anything, so that dropNewest can cut the
// queue back to it if a later request fails.
uint32_t requestCount(ChannelRecord* c) {
    uint32_t n = 0;
    for (uint8_t* e = msgqNext(&c->reqQueue, nullptr); e; e = msgqNext(&c->reqQueue, e)) ++n;
    return n;
}

// Takes back the requests queued after the first `keep` ones.
void dropNewest(ChannelRecord* c, uint32_t keep) {
    // Each pass walks the queue to its last entry and removes that one, so the newest go first and
    // older requests keep their order. With 2 requests before and 4 now, two passes remove one
    // each and the third finds n equal to keep and returns.
    for (;;) {
        uint32_t n = 0;
        uint8_t* last = nullptr;
        for (uint8_t* e = msgqNext(&c->reqQueue, nullptr); e; e = msgqNext(&c->reqQueue, e)) {
            last = e;
            ++n;
        }
        if (n <= keep || !last) return;
        msgqRemove(&c->reqQueue, last);
    }
}

void namedForPort(ChannelRecord* c, const char* portName) {
    // The adapter index is followed by the channel index in at least two digits: port "P" on
    // adapter 1, channel 3 gives "P-103". A name that does not fit is cut at the size of c->name.
    snprintf(c->name, sizeof c->name, "%s-%d%02d", portName, c->adapter->index, c->index);
}

// Must be called with the adapter lock held. The lock is dropped around the callback and taken
// again afterwards, so the channel may have changed state by the time this returns. Without a
// callback table, a CB_PORT_UP entry or a port it returns 0 and keeps the lock throughout.
int callPortUp(ChannelRecord* c, const UpInfo* info) {
    PortContext* port = c->port;
    const PortCallbacks* cb = c->adapter->machine->callbacks;
    auto fn = cb ? reinterpret_cast<PortUpFn>(cb->slot[CB_PORT_UP]) : nullptr;
    if (!fn || !port) return 0;
    AdapterRecord* a = c->adapter;
    sysQLockRelease(&a->lock);
    int r = fn(c, port, info);
    sysQLockAcquire(&a->lock);
    return r;
}

// The network connection of an outgoing call: an EXT call is up at once,
// fax class 2 is up with the request, others wait in ConnX (a call still
// dialling in-band keeps its state).
void connectNetwork(ChannelRecord* c, const char* label, const char* extLabel, uint8_t dtmfState) {
    // An EXT call has no network connection to wait for, so no N_CONNECT is queued and the port
    // gets a null UpInfo.
    if (c->protocol == PROT_EXT) {
        isdnSignalUp(c, extLabel, nullptr);
        return;
    }
    if (!enqNoData(c, KIND_NET, N_CONNECT)) {
        shut_link(c, 'f');
        return;
    }
    // dtmfState is the in-band state the caller expects: ST_DIALDTMF before the call is answered,
    // ST_UPDTMF after. Keeping that state lets n_conn_ack recognise the channel and start the
    // digits; in ST_CONNX it would report the connection up instead.
    if (c->protocol == PROT_FCLASS2)
        isdnUp(c, label);
    else if (c->state != dtmfState)
        c->state = ST_CONNX;
}

// The flag is set before the request goes out, so that a later s_call_con sees the network side as
// already started and does not queue a second N_CONNECT.
void earlyConnect(ChannelRecord* c) {
    c->netConnected = 1;
    connectNetwork(c, "s_info_ind", "s_info_ind[EXT]", ST_DIALDTMF);
}

void adapterProfile(ChannelRecord* c, const FindInfoRow& profile) {
    AdapterRecord* a = c->adapter;
    // Lengths 255 and 128 mean there is no usable content, as with the cause element in
    // s_info_ind. The minimum of 63 bytes also covers the read of bytes 44 to 47.
    if (profile.length != 255 && profile.length != 128 && profile.length >= 63) {
        const uint8_t* p = profile.content + 44;
        // The feature word is stored low byte first and assembled bytewise, which works for any
        // host byte order and alignment. Bytes 0C 00 00 00 give 0x0000000C.
        a->profileFeatures = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        // Bit 0x4 wins over bit 0x8, so 0x0000000C selects PROT_DTMF. With neither bit the value
        // is 0, and isdnDial then refuses in-band digits on a digital line.
        a->dtmfProtocol = (a->profileFeatures & 0x4) ? PROT_DTMF : (a->profileFeatures & 0x8) ? PROT_XPARENT : 0;
        PT(0, "[%s] adapter profile: features: %08x", c->name, a->profileFeatures);
    }
    // The channel served just to fetch the profile, so it is given up even when the element was
    // missing or too short.
    isdnProfileRemove(c);
}

// The head is copied out of the queue entry because entries are plain bytes with no promise of
// alignment for IsdnReqHead.
bool sigRemoveQueued(ChannelRecord* c) {
    for (uint8_t* e = msgqNext(&c->reqQueue, nullptr); e; e = msgqNext(&c->reqQueue, e)) {
        IsdnReqHead h{};
        std::memcpy(&h, e, sizeof h);
        if (h.kind == KIND_SIG && h.code == REMOVE) return true;
    }
    return false;
}

} // namespace

// Reached both from the profile indication and from the dial timer. The timer is stopped first,
// and a REMOVE still waiting in the queue makes a second call do nothing. If the REMOVE cannot be
// queued, the channel is freed directly, so callers must not rely on it afterwards.
void isdnProfileRemove(ChannelRecord* c) {
    sysTimerStop(&c->dialTimer);
    if (sigRemoveQueued(c)) return;
    if (!enqNoData(c, KIND_SIG, REMOVE)) isdnFreeChannel(c);
}

uint8_t isdnDtmfCode(char digit) {
    // The code of a digit is its position in this string, so the order must not change: '1' gives
    // 0, '0' gives 7, '#' gives 11, and 'b' is raised to 'B' and gives 13. Any other character
    // gives 255.
    static const char keys[] = "147*2580369#ABCD";
    if (digit >= 'a' && digit <= 'd') digit = char(digit - 'a' + 'A');
    for (uint8_t i = 0; i < 16; ++i)
        if (keys[i] == digit) return i;
    return 255;
}

// ---- Dial ---------------------------------------------------------------------------------------

ChannelRecord* Dial(PortContext* port, CallParms* call, const uint8_t* ec, const uint8_t* proto) {
    return isdnDial(&isdnDriverMachine, port, call, ec, proto);
}

// Serves two kinds of request. If the port already owns a channel, the number is taken as further
// in-band digits for that call and no new call is made. Otherwise the first idle channel of a
// suitable adapter gets the call. The result is the channel, or null on failure; call->cause is
// written only on the new-call path.
ChannelRecord* isdnDial(IsdnMachine* m, PortContext* port, CallParms* call, const uint8_t* ec, const uint8_t* proto) {
    if (!call) return nullptr;
    // More digits for a call of this port.
    for (auto& a : m->adapters) {
        if (!a.index) continue;
        sysQLockAcquire(&a.lock);
        ChannelRecord* c = nullptr;
        // Slots are numbered from 1. A null port matches nothing here, since free channels also
        // have a null port.
        for (int n = 1; n <= kIsdnChannelSlots && !c; ++n)
            if (a.slot[n] && a.slot[n]->port == port && port) c = a.slot[n];
        if (!c) {
            sysQLockRelease(&a.lock);
            continue;
        }
        ChannelRecord* result = nullptr;
        if (c->state != ST_DIALDTMF && c->state != ST_UPDTMF) {
        } else if (c->dtmf[c->dtmfPos]) {
            // The character at dtmfPos is not the terminator, so part of the previous string is
            // still unsent. Overwriting it would lose digits, so the port is detached and the call
            // is shut down.
            PT(2, "[%s] isdnDialMore: old req is not completed", c->name);
            isdnForgetPort(c);
            shut_link(c, 'c');
            isdnPutReq(c);
        } else {
            c->dtmfPos = 0;
            c->stayInCommand = call->stayInCommand;
            sysStrNCpyZ(c->dtmf, call->number, sizeof c->dtmf);
            XmitNextDTMF(c);
            isdnPutReq(c);
            // XmitNextDTMF can move the state on: an empty string ends in-band dialling, and a
            // failed send shuts the link. The port gets its channel back only if the call is still
            // in one of these states.
            if (c->state == ST_DIAL || c->state == ST_UP || c->state == ST_DIALDTMF || c->state == ST_UPDTMF)
                result = c;
        }
        sysQLockRelease(&a.lock);
        return result;
    }

    const char* portName = isdnCbPortName(m, port);
    // Default for the refusals below, including those inside the adapter loop. It is replaced by
    // 'a' or 'g' only when the loop ends without finding a channel.
    call->cause = 'f';
    const ProtocolDesc* d = isdnFindProtocol(call->protocol);
    if (!d) {
        PT(2, "[%s] Dial: invalid protocol=%d", portName, call->protocol);
        return nullptr;
    }
    if ((call->protocol == PROT_V110S || call->protocol == PROT_V110A) && !isdnV110RateCode(call->speedCode)) {
        PT(2, "[%s] Dial: V.110%s %d bps not supported", portName, call->protocol == PROT_V110S ? "S" : "A",
           int(isdnSpeedOfIndex(call->speedCode)));
        return nullptr;
    }
    // Number and DTMF digits, from a copy of the dial string.
    char number[sizeof call->number];
    sysStrNCpyZ(number, call->number, sizeof number);
    bool soonUsable = false;
    bool featureMissing = false;
    AdapterRecord* named = nullptr;
    for (auto& a : m->adapters) {
        if (!a.index) continue;
        // An empty adapter name matches every adapter; otherwise the comparison ignores case.
        if (call->adapter[0] && sysStrICmp(a.name, call->adapter) != 0) continue;
        named = &a;
        if (d->feature && !(a.features & d->feature)) {
            featureMissing = true;
            continue;
        }
        sysQLockAcquire(&a.lock);
        ChannelRecord* c = nullptr;
        for (int n = 1; n <= kIsdnChannelSlots && !c; ++n) {
            ChannelRecord* x = a.slot[n];
            // An idle channel without a port can be used at once. One still being assigned or
            // disconnected cannot, but it is remembered so that the caller gets cause 'a' instead
            // of 'g'.
            if (!x || x->port) continue;
            if (x->state == ST_IDLE)
                c = x;
            else if (x->state == ST_ASSIGN || x->state == ST_DISCX)
                soonUsable = true;
        }
        if (!c) {
            sysQLockRelease(&a.lock);
            continue;
        }
        c->reassignStep = 0;
        c->channelMask = call->channelMask;
        c->direction = 1;
        c->reverse = call->reverse;
        c->protocol = call->protocol;
        c->speed = call->speedCode;
        std::memcpy(c->modem, &call->modem, sizeof c->modem);
        c->dtmf[0] = 0;
        c->dtmfPos = 0;
        c->pause = call->pause;
        c->toneDuration = call->tone[0];
        c->tonePause = call->tone[1];
        c->dtmfMode = 0;
        c->ec = nullptr;
        c->proto = nullptr;
        c->redialLength = 0;
        c->stayInCommand = call->stayInCommand;
        // The blocks are copied into the channel because c->ec and c->proto are read again by
        // isdnReassign, long after this call has returned and the caller's buffers may be gone.
        if (ec) {
            std::memcpy(c->ecBlock, ec, kEcBlockSize);
            c->ec = c->ecBlock;
        }
        if (proto) {
            std::memcpy(c->protoBlock, proto, kProtoBlockSize);
            c->proto = c->protoBlock;
        }
        const ProtocolDesc* use = d;
        char* pauseAt = sysStrPbrk(number, ",\\");
        // On a digital line the string is split at the first comma or backslash. "5551,23" dials
        // 5551 and keeps ",23" with dtmfMode 1; a backslash in that place gives mode 2, which lets
        // s_info_ind connect before the answer. With stayInCommand and no such character, c->dtmf
        // stays empty and the mode is 1.
        if (call->digitalLine && (pauseAt || call->stayInCommand)) {
            if (!a.dtmfProtocol) {
                PT(2, "[%s] Dial: adapter not support sending DTMF tones", portName);
                sysQLockRelease(&a.lock);
                return nullptr;
            }
            if (pauseAt) {
                sysStrNCpyZ(c->dtmf, pauseAt, sizeof c->dtmf);
                *pauseAt = 0;
            }
            c->dtmfMode = c->dtmf[0] == '\\' ? 2 : 1;
            // The channel first runs the tone-capable protocol of the adapter. The wanted protocol
            // stays in c->protocol and c->info, from where isdnReassign takes it once the digits
            // are out.
            use = isdnFindProtocol(a.dtmfProtocol);
            if (!use) {
                PT(2, "[%s] Dial: DTMF protocol not found", portName);
                sysQLockRelease(&a.lock);
                return nullptr;
            }
        }
        uint8_t assign = call->protocol;
        // Fax has several kinds of assignment, chosen from the protocol block; 0 means there is
        // none that fits and the dial is refused.
        if (call->protocol == PROT_FAX) {
            assign = isdnFaxKind(c->proto, "Dial");
            if (!assign) {
                sysQLockRelease(&a.lock);
                return nullptr;
            }
        }
        UpInfo& info = c->info;
        info = UpInfo{};
        info.protocol = call->protocol;
        info.frameSize = call->protocol == PROT_V120 ? 256 : call->frameLength;
        // Speed code 9 means 56000 bit/s and other codes 64000, except for V.110, where the next
        // lines put in the rate that belongs to the code.
        info.rxRate = info.txRate = call->speedCode == 9 ? 56000 : 64000;
        if (call->protocol == PROT_V110S || call->protocol == PROT_V110A)
            info.rxRate = info.txRate = isdnSpeedOfIndex(call->speedCode);
        // The request is built from a copy holding the shortened number, so the caller's dial
        // string keeps its pause characters and digits.
        CallParms req = *call;
        sysStrNCpyZ(req.number, number, sizeof req.number);
        uint8_t elements[kIsdnCallReqSize + kPortNameSize + 8];
        uint32_t n = isdnBuildCallReq(c, &req, use, assign, portName, elements, sizeof elements);
        PT(18, "[%s] Dial: %s %s", c->name, req.number, req.calledSub);
        isdnDump(13, 13, elements, n);
        // Taken before the first Enq: if CALL_REQ is queued but netassign then fails, everything
        // above this count is withdrawn again.
        uint32_t before = requestCount(c);
        c->detection = DETECT_OFF;
        if (!n || !Enq(c, KIND_SIG, CALL_REQ, elements, n) || !netassign(c, assign, use, c->ec, c->proto)) {
            // Nothing of the call may go out later on the idle channel.
            dropNewest(c, before);
            // The state is still ST_IDLE and no port has been set, so with the net state back at
            // NS_DOWN the channel can be picked by a later dial.
            c->netState = NS_DOWN;
            sysQLockRelease(&a.lock);
            return nullptr;
        }
        // The port is bound only after both requests are queued; a failed attempt therefore never
        // leaves a channel owned by a port.
        c->port = port;
        namedForPort(c, portName);
        c->netConnected = 0;
        c->modemUp = 0;
        c->state = c->dtmfMode ? ST_DIALDTMF : ST_DIAL;
        isdnPutReq(c);
        sysQLockRelease(&a.lock);
        return c;
    }
    if (call->adapter[0]) {
        if (named) {
            PT(2, "[%s] Dial: no free and suitable channel found on specific adapter", portName);
            if (featureMissing) PT(2, "[%s] Dial: adapter has not the requested feature", portName);
            // The loop above has released this lock, and the slots may change without it, so it is
            // taken again just to trace the channel states.
            sysQLockAcquire(&named->lock);
            for (int n = 1; n <= kIsdnChannelSlots; ++n)
                if (ChannelRecord* x = named->slot[n])
                    PT(3, "[%s] Dial: channel %s: State %s", portName, x->name, isdnStateName(x->state));
            sysQLockRelease(&named->lock);
        } else {
            PT(2, "[%s] Dial: specified adapter is unknown", portName);
        }
    } else {
        PT(2, "[%s] Dial: no free and suitable channel found on any adapters", portName);
    }
    // Tells the caller whether trying again soon makes sense: 'a' if some channel was on its way
    // to idle, 'g' if not.
    if (soonUsable) {
        call->cause = 'a';
        PT(18, "[%s] soon usable channel found", portName);
    } else {
        call->cause = 'g';
    }
    return nullptr;
}

// ---- Answer ---------------------------------------------------------------------------------------

int Answer(PortContext* port, ChannelRecord* c, CallParms* call, const uint8_t* ec, const uint8_t* proto) {
    // The machine is needed for the port name in the trace even when the arguments are bad, so a
    // null channel falls back to the global driver machine.
    IsdnMachine* m = c && c->adapter ? c->adapter->machine : &isdnDriverMachine;
    const char* portName = isdnCbPortName(m, port);
    // The channel must already belong to this port, which s_ring_ind arranges when the ring
    // callback returns one. Two null pointers would compare equal, hence the separate test of
    // port.
    if (!c || !call || c->port != port || !port) {
        PT(2, "[%s] Answer: link?", portName);
        return 0;
    }
    if (c->state != ST_OFFER && c->state != ST_ACCEPT) {
        PT(2, "[%s] Answer: state?", portName);
        return 0;
    }
    AdapterRecord* a = c->adapter;
    sysQLockAcquire(&a->lock);
    c->reassignStep = 0;
    c->direction = 0;
    c->reverse = call->reverse;
    c->protocol = call->protocol;
    c->speed = call->speedCode;
    c->ec = nullptr;
    c->proto = nullptr;
    c->redialLength = 0;
    if (ec) {
        std::memcpy(c->ecBlock, ec, kEcBlockSize);
        c->ec = c->ecBlock;
    }
    if (proto) {
        std::memcpy(c->protoBlock, proto, kProtoBlockSize);
        c->proto = c->protoBlock;
    }
    // Detection starts out as plain HDLC. isdnUp then holds back the up signal, and
    // isdnDetectProtocol decides from the first frame received.
    if (c->protocol == PROT_DETECT) {
        c->detection = DETECT_FIRST_FRAME;
        c->protocol = PROT_HDLC;
    }
    const ProtocolDesc* d = isdnFindProtocol(c->protocol);
    if (!d) {
        PT(2, "[%s] Answer: invalid protocol (%d)", c->name, c->protocol);
        sysQLockRelease(&a->lock);
        return 0;
    }
    if (d->feature && !(a->features & d->feature)) {
        PT(2, "[%s] Answer: %s (Protocol=%s) not supported", c->name, d->name, isdnProtocolName(c->protocol));
        sysQLockRelease(&a->lock);
        return 0;
    }
    UpInfo& info = c->info;
    info = UpInfo{};
    info.protocol = c->protocol;
    info.frameSize = call->frameLength;
    // Same rule as in isdnDial: code 9 gives 56000, others 64000, and V.110 overrides this below.
    info.rxRate = info.txRate = c->speed == 9 ? 56000 : 64000;
    uint8_t assign = c->protocol;
    if (c->protocol == PROT_V110S || c->protocol == PROT_V110A) info.rxRate = info.txRate = isdnSpeedOfIndex(c->speed);
    if (c->protocol == PROT_V120) info.frameSize = 256;
    if (c->protocol == PROT_FAX) {
        assign = isdnFaxKind(c->proto, "Answer");
        if (!assign) {
            sysQLockRelease(&a->lock);
            return 0;
        }
        // A fax call that names no frame length gets 256; for other protocols a 0 is passed on as
        // it is.
        if (!info.frameSize) info.frameSize = 256;
    }
    uint32_t before = requestCount(c);
    // Here the assignment is queued ahead of CALL_RES, the reverse of isdnDial. Either failure
    // cuts the queue back to the earlier count, so the call is not answered without a network
    // layer behind it.
    if (!netassign(c, assign, d, c->ec, c->proto)) {
        dropNewest(c, before);
        c->netState = NS_DOWN;
        sysQLockRelease(&a->lock);
        return 0;
    }
    // Holds the CAI element followed by TAG, one length byte and the port name without terminator.
    // strnlen limits the name to kPortNameSize, which keeps it within the second part of the size.
    uint8_t elements[64 + kPortNameSize];
    uint8_t* p = elements;
    isdnBuildCai(&p, d, &c->speed, info.frameSize, reinterpret_cast<const uint8_t*>(&call->modem));
    size_t nameLength = strnlen(portName, kPortNameSize);
    *p++ = TAG;
    *p++ = uint8_t(nameLength);
    std::memcpy(p, portName, nameLength);
    p += nameLength;
    uint32_t n = uint32_t(p - elements);
    PT(18, "[%s] Answer: Protocol %s, Detection %s, Baud %d", c->name, isdnProtocolName(c->protocol),
       isdnDetectionName(c->detection), c->speed);
    isdnDump(13, 13, elements, n);
    if (!Enq(c, KIND_SIG, CALL_RES, elements, n)) {
        dropNewest(c, before);
        c->netState = NS_DOWN;
        sysQLockRelease(&a->lock);
        return 0;
    }
    // s_call_ind accepts no other state, so it must be set before the lock is released and the
    // answer can be handled.
    c->state = ST_ANSWER;
    isdnPutReq(c);
    sysQLockRelease(&a->lock);
    return 1;
}

// ---- indications of a call ---------------------------------------------------------------------------

void s_call_con(ChannelRecord* c, const uint8_t*, uint32_t) {
    PT(18, "[%s] s_call_con:", c->name);
    switch (c->state) {
    case ST_DIAL: c->state = ST_UP; break;
    case ST_DIALDTMF: c->state = ST_UPDTMF; break;
    // After an early connect the channel may already be past dialling when the answer arrives, and
    // the indication is then ignored. Without netConnected these states are unexpected and fall
    // through to the shutdown.
    case ST_DISCX:
    case ST_CONNX:
    case ST_WAIT:
    case ST_TRANSFER:
    case ST_DISCX_NET:
        if (c->netConnected) {
            PT(18, "[%s] s_call_con: late?", c->name);
            return;
        }
        [[fallthrough]];
    default:
        PT(1, "[%s] s_call_con: state?", c->name);
        shut_link(c, 'e');
        return;
    }
    // Set by an early connect. isdnUp returns at once if the digits are still going out in
    // ST_UPDTMF.
    if (c->netConnected) {
        isdnUp(c, "s_call_con");
        return;
    }
    connectNetwork(c, "s_call_con", "s_call_con[EXT]", ST_UPDTMF);
}

// The call and network indications of an answered call may come in either order. Whichever is
// second signals up: here if n_conn_ind has already set netConnected, otherwise there when it
// finds ST_UP.
void s_call_ind(ChannelRecord* c, const uint8_t*, uint32_t) {
    if (c->state != ST_ANSWER) {
        PT(1, "[%s] s_call_ind: state?", c->name);
        shut_link(c, 'e');
        return;
    }
    PT(18, "[%s] s_call_ind:", c->name);
    if (c->netConnected) {
        isdnUp(c, "s_call_ind");
        return;
    }
    c->state = ST_UP;
    if (c->protocol == PROT_EXT) isdnSignalUp(c, "s_call_ind[EXT]", nullptr);
}

void n_conn_ind(ChannelRecord* c, const uint8_t*, uint32_t) {
    c->netState = NS_CONNECTED;
    c->netConnected = 1;
    // The acknowledge is queued only if a port owns the channel and the state fits. In ST_ANSWER
    // nothing more happens than the acknowledge, because s_call_ind is still to come.
    bool expected = c->port && (c->state == ST_ANSWER || c->state == ST_UP || c->state == ST_CONNX ||
                                c->state == ST_WAIT);
    if (!expected || !enqNoData(c, KIND_NET, N_CONNECT_ACK)) {
        PT(1, "[%s] n_conn_ind: state(%d) ?", c->name, c->state);
        shut_link(c, 'f');
        return;
    }
    if (c->state == ST_UP) {
        // The channel waited while its protocol was switched to the one found in the first frame.
        // Detection is turned off before the signal, and c->info carries the detected protocol to
        // the port.
        isdnUp(c, "n_conn_ind");
    } else if (c->state == ST_WAIT && c->detection == DETECT_REASSIGN) {
        c->detection = DETECT_OFF;
        const char* label = c->info.protocol == PROT_X75    ? "n_conn_ind[X.75]"
                            : c->info.protocol == PROT_V120 ? "n_conn_ind[V.120]"
                            : c->info.protocol == PROT_SDLC ? "n_conn_ind[SDLC]"
                                                            : "n_conn_ind[???]";
        isdnSignalUp(c, label, &c->info);
    }
}

void n_conn_ack(ChannelRecord* c, const uint8_t* data, uint32_t length) {
    PT(3, "[%s] n_conn_ack:", c->name);
    c->netState = NS_CONNECTED;
    // Fax class 2 was reported up as soon as N_CONNECT was queued, so the channel is already in
    // ST_TRANSFER. The acknowledge is handed to the port as received data, with the adapter lock
    // released during the callback.
    if (c->protocol == PROT_FCLASS2 && c->state == ST_TRANSFER && c->port) {
        const PortCallbacks* cb = c->adapter->machine->callbacks;
        auto fn = cb ? reinterpret_cast<PortReceiveFn>(cb->slot[CB_RECEIVE]) : nullptr;
        if (fn) {
            PortContext* port = c->port;
            sysQLockRelease(&c->adapter->lock);
            fn(c, port, data, length, 0x8003);
            sysQLockAcquire(&c->adapter->lock);
        }
        return;
    }
    if (c->state == ST_CONNX) {
        // In-band dialling does not report up here. The connection exists only to carry the tones,
        // so the first run of digits or the first pause starts now.
        isdnUp(c, "n_conn_ack");
    } else if (c->state == ST_DIALDTMF || c->state == ST_UPDTMF) {
        PT(3, "[%s] Inband Dialing Up: start send DTMF tones", c->name);
        XmitNextDTMF(c);
    } else {
        PT(2, "[%s] n_conn_ack: state=%d ?", c->name, c->state);
        shut_link(c, 'e');
    }
}

void s_info_ind(ChannelRecord* c, const uint8_t* data, uint32_t length) {
    PT(18, "[%s] s_info_ind:", c->name);
    isdnDump(13, 18, data, length);
    // These are indexes into rows, so both lists must keep the same order.
    enum { CAUSE, PROGRESS, CHANNEL, ESC7B, PROFILE };
    FindInfoRow rows[] = {{0, CAU, 0, 0, nullptr},    {0, PR_IND, 0, 0, nullptr},      {0, CHI, 0, 0, nullptr},
                          {0x7F, 0x7B, 0, 0, nullptr}, {0x7F, PROFILEIE, 0, 0, nullptr}, {0, 0, 0, 0, nullptr}};
    findinfo(rows, data, length);
    // Must come before the call handling below, and must return afterwards, since adapterProfile
    // may have freed the channel.
    if (c->state == ST_PROFILE_LAWREQ) {
        adapterProfile(c, rows[PROFILE]);
        return;
    }
    // Cleared on each call indication, so a restriction from an earlier one does not stay behind.
    c->redialLength = 0;
    const FindInfoRow& cause = rows[CAUSE];
    const FindInfoRow& progress = rows[PROGRESS];
    bool causeFound = cause.length != 255 && cause.length != 128;
    // Matches a cause whose first byte is 80 to 8F and whose second is F2, together with a
    // progress element of exactly 82 81. A cause of 82 F2 alone is not enough.
    if (causeFound && cause.length >= 2 && cause.content[0] >= 0x80 && cause.content[0] <= 0x8F &&
        cause.content[1] == 0xF2 && progress.length == 2 && progress.content[0] == 0x82 && progress.content[1] == 0x81) {
        PT(18, "[%s] s_info_ind: France Minitel detected", c->name);
        // The early connect suits an unanswered outgoing call that has not been connected yet. The
        // protocol test is a numeric range, so it depends on the order of the PROT_ values from
        // PROT_FCLASS1 to PROT_MODEM_V42.
        if ((c->state == ST_DIAL || c->state == ST_DIALDTMF) && !c->netConnected &&
            (c->protocol == PROT_EXT || (c->protocol >= PROT_FCLASS1 && c->protocol <= PROT_MODEM_V42))) {
            PT(18, "[%s] s_info_ind: start Early B Connect for France Minitel", c->name);
            earlyConnect(c);
        } else {
            PT(18, "[%s] s_info_ind: France Minitel not interested", c->name);
        }
        return;
    }
    if (causeFound && cause.length == 2 && cause.content[0] == 0xE0 && cause.content[1] == 0xAA) {
        PT(18, "[%s] s_info_ind: cause redial restriction", c->name);
        c->redialLength = 2;
        c->redial[0] = 0xE0;
        c->redial[1] = 0xAA;
    }
    // Once connected early, a later indication naming the channel (the call
    // proceeding after the set-up acknowledgement) connects nothing again.
    if (c->state == ST_DIALDTMF && c->dtmfMode == 2 && rows[CHANNEL].length != 255 && !c->netConnected) {
        // Mode 2 sends its digits before the other side answers: n_conn_ack starts them once this
        // connection stands. Mode 1 gets its N_CONNECT from s_call_con instead.
        PT(18, "[%s] s_info_ind: start Early B Connect for Inband Dialing", c->name);
        earlyConnect(c);
        return;
    }
    PT(3, "[%s] s_info_ind: not interesting", c->name);
}

void s_ring_ind(ChannelRecord* c, const uint8_t* data, uint32_t length) {
    PT(18, "[%s] s_ring_ind: info ", c->name);
    isdnDump(13, 13, data, length);
    AdapterRecord* a = c->adapter;
    switch (c->state) {
    case ST_DIAL:
        PT(3, "[%s] s_ring_ind: outgoing call collide with incoming call", c->name);
        // The outgoing call gives way. Its network requests are dropped and its port is told and
        // released before the channel is reused for the offer, so the old port does not receive
        // the new call.
        ClearQueueNet(c, c->net.Req);
        isdnPortDown(c, 'A');
        isdnReleasePort(c);
        [[fallthrough]];
    case ST_IDLE: {
        CallParms call;
        isdnReadOffer(c, data, length, &call);
        c->detection = DETECT_OFF;
        c->state = ST_OFFER;
        c->netConnected = 0;
        c->modemUp = 0;
        const PortCallbacks* cb = a->machine->callbacks;
        auto ring = cb ? reinterpret_cast<PortRingFn>(cb->slot[CB_RING]) : nullptr;
        PortContext* port = nullptr;
        if (ring) {
            // The ring callback runs without the adapter lock. It returns the port that takes the
            // call, or null to decline.
            sysQLockRelease(&a->lock);
            port = ring(c, &call);
            sysQLockAcquire(&a->lock);
        }
        // The call may have ended while the lock was free. Binding the port or queueing an alert
        // now would act on a channel that has moved on.
        if (c->state != ST_OFFER) {
            PT(2, "[%s] s_ring_ind: call gone while offered (state %s)", c->name, isdnStateName(c->state));
            return;
        }
        if (port) {
            // From ST_ACCEPT the port can call Answer; until then the caller is just alerted.
            c->port = port;
            namedForPort(c, isdnCbPortName(a->machine, port));
            c->state = ST_ACCEPT;
            enqNoData(c, KIND_SIG, CALL_ALERT);
        } else {
            if (call.cause == 'A') {
                // The length byte 3 counts CAU and the two bytes after it. The callback selects
                // this REJECT by leaving 'A' in call.cause; otherwise a declined call gets a plain
                // HANGUP.
                static const uint8_t busy[] = {ESC, 0x03, CAU, 0x91, 0x00};
                Enq(c, KIND_SIG, REJECT, busy, sizeof busy);
            } else {
                enqNoData(c, KIND_SIG, HANGUP);
            }
            c->state = ST_DISCX;
        }
        break;
    }
    case ST_DISCX:
    case ST_SHUT:
    case ST_DIALDTMF:
        PT(3, "[%s] s_ring_ind: incoming call in state disconnect => send a second hangup req", c->name);
        // The state is left unchanged; only the new incoming call is turned away.
        enqNoData(c, KIND_SIG, HANGUP);
        break;
    default: PT(2, "[%s] s_ring_ind: invalid state: %d", c->name, c->state); break;
    }
}

// ---- connection up ---------------------------------------------------------------------------------

void isdnUp(ChannelRecord* c, const char* label) {
    // While digits are pending the connection runs the tone protocol, so it is not reported to the
    // port. The up signal follows after isdnReassign has brought in the real protocol.
    if (c->state == ST_DIALDTMF || c->state == ST_UPDTMF) return;
    if (c->protocol == PROT_MODEM_RAW || c->protocol == PROT_MODEM_V42) {
        // A modem connection counts as up only once modemUp is set; until then the channel waits
        // in ST_WAIT.
        if (c->modemUp) {
            isdnSignalUp(c, label, &c->info);
        } else {
            PT(18, "[%s] %s: delay Up (modem negotiation)", c->name, label);
            c->state = ST_WAIT;
        }
        return;
    }
    // With first-frame detection the protocol is not known yet, so isdnDetectProtocol gives the
    // signal or begins the switch.
    if (c->detection != DETECT_FIRST_FRAME) {
        isdnSignalUp(c, label, &c->info);
    } else {
        PT(18, "[%s] %s: delay Up (inbound protocol detection)", c->name, label);
        c->state = ST_WAIT;
    }
}

void isdnSignalUp(ChannelRecord* c, const char* label, const UpInfo* info) {
    PT(18, "[%s] %s: signal Up", c->name, label);
    // The state is set before the callback because callPortUp drops the lock: the port may then
    // use the channel, and other code must already see ST_TRANSFER.
    c->state = ST_TRANSFER;
    callPortUp(c, info);
}

// Returns 1 if another protocol was recognised and the network layer must be replaced, 0 if the
// frame is taken as HDLC and up has been signalled, and -1 if it decides nothing, which leaves
// detection on for the next frame. Examples: 01 3F gives X.75, C1 BF gives SDLC, 08 01 7F gives
// V.120, and 01 AF or 08 01 AF gives -1.
int isdnDetectProtocol(ChannelRecord* c, const uint8_t* d, uint32_t n) {
    uint8_t detected = 0;
    if (n >= 2 && d[0] == 0x01) {
        if (d[1] == 0x3F || d[1] == 0x7F) detected = PROT_X75;
        if (d[1] == 0xAF) return -1;
    }
    if (!detected && n >= 2 && ((d[0] == 0xC1 && d[1] == 0xBF) || (n == 2 && (d[1] == 0x93 || d[1] == 0xDF))))
        detected = PROT_SDLC;
    if (!detected && n >= 3 && d[0] == 0x08 && d[1] == 0x01) {
        if (d[2] == 0x7F) {
            detected = PROT_V120;
            c->info.frameSize = 256;
        }
        if (d[2] == 0xAF) return -1;
    }
    if (detected) {
        c->info.protocol = detected;
        // No up signal is given yet. Waiting requests belong to the HDLC assignment, so they are
        // dropped before its removal is queued; n_conn_ind reports up later under DETECT_REASSIGN.
        c->detection = DETECT_REASSIGN;
        ClearQueueNet(c, c->net.Req);
        if (isdnNetHeld(c)) isdnQueueNetRemove(c);
        return 1;
    }
    c->info.protocol = c->protocol;
    c->detection = DETECT_OFF;
    // The protocol stays HDLC in both cases; detail 1 tells the port that the frame looked like
    // PPP link negotiation.
    bool ppp = isSyncLcp(d, n) != 0;
    c->info.detail = ppp ? 1 : 0;
    isdnSignalUp(c, ppp ? "NetDataInd[PPP]" : "NetDataInd[HDLC]", &c->info);
    return 0;
}

// ---- in-band dialling -------------------------------------------------------------------------------

int XmitDTMF(ChannelRecord* c, const char* digits, uint32_t count) {
    // The limit fits both buffers: 5 header bytes plus 59 codes in data, and 59 characters plus
    // the terminator in text.
    if (count > 59) count = 59;
    uint8_t data[5 + 59];
    data[0] = 0x10;
    data[1] = c->toneDuration;
    data[2] = 0;
    data[3] = c->tonePause;
    data[4] = 0;
    char text[60];
    for (uint32_t i = 0; i < count; ++i) {
        // For the digits "12" the block is 10, duration, 00, pause, 00, 00, 04, which makes 7
        // bytes.
        data[5 + i] = isdnDtmfCode(digits[i]);
        text[i] = digits[i];
    }
    text[count] = 0;
    PT(18, "[%s] Xmit DTMF: %s", c->name, text);
    isdnDump(13, 18, data, 5 + count);
    if (!Enq(c, KIND_NET_DATA, N_UDATA, data, 5 + count)) return 0;
    isdnPutReq(c);
    return 1;
}

// Each call does one thing and returns: it sends one run of digits, starts one pause, or finishes.
// With ",,12" and a pause of 2, the first call starts a 4000 ms timer, the call from isdnDialTimer
// sends "12", and the next one finds the end. The loop repeats only after a pause of zero length.
void XmitNextDTMF(ChannelRecord* c) {
    for (;;) {
        const char* s = c->dtmf + c->dtmfPos;
        if (!*s) {
            c->dtmf[0] = 0;
            c->dtmfPos = 0;
            // The port wants to send more digits, so the channel keeps its in-band state and
            // isdnDial can add them. The flag is cleared first, and the callback runs without the
            // lock.
            if (c->stayInCommand) {
                c->stayInCommand = 0;
                if (PortContext* port = c->port) {
                    AdapterRecord* a = c->adapter;
                    sysQLockRelease(&a->lock);
                    isdnCbPortGo(c, port);
                    sysQLockAcquire(&a->lock);
                }
                return;
            }
            // Leaving the in-band states comes before the reassign, because isdnReassign aborts in
            // them.
            if (c->state == ST_DIALDTMF) c->state = ST_DIAL;
            if (c->state == ST_UPDTMF) c->state = ST_UP;
            c->reassignStep = 1;
            isdnReassign(c, 0, 0);
            return;
        }
        if (*s == ',' || *s == '\\') {
            uint8_t sum = 0;
            while (c->dtmf[c->dtmfPos] == ',' || c->dtmf[c->dtmfPos] == '\\') {
                sum = uint8_t(sum + c->pause);
                ++c->dtmfPos;
            }
            if (sum) {
                sysTimerStart(&c->dialTimer, uint32_t(sum) * 1000);
                return;
            }
            // No timer is needed for a zero pause, so go straight on with the characters after it.
            continue;
        }
        uint32_t count = 0;
        while (s[count] && s[count] != ',' && s[count] != '\\') ++count;
        // The position moves before the send, so a nonzero character at dtmfPos means unsent
        // input. isdnDial uses this to see whether the previous string is finished.
        c->dtmfPos = uint16_t(c->dtmfPos + count);
        if (XmitDTMF(c, s, count) < 1) {
            PT(2, "[%s] XmitNextDTMF: send next digits failed", c->name);
            shut_link(c, 'c');
        }
        return;
    }
}

void isdnDialTimer(void* context) {
    auto* c = static_cast<ChannelRecord*>(context);
    AdapterRecord* a = c->adapter;
    if (!a) return;
    sysQLockAcquire(&a->lock);
    PT(12, "[%s] Dial Timer fired: ", c->name);
    // The call may have ended or lost its connection during the pause, so both are checked again
    // under the lock before digits go out.
    if ((c->state == ST_DIALDTMF || c->state == ST_UPDTMF) && c->netState == NS_CONNECTED) XmitNextDTMF(c);
    // A profile channel whose controller sent no profile in time: it would
    // hold the adapter's B-channel and the controller's entity for good.
    if (c->state == ST_PROFILE_LAWREQ && a->machine && a->machine->state == MACHINE_UP && c->index &&
        c->index <= kIsdnChannelSlots && a->slot[c->index] == c) {
        PT(2, "[%s] adapter profile: no answer, entity removed", c->name);
        isdnProfileRemove(c);
    }
    // The removal above may have freed the channel, so its slot is checked again before its
    // requests are sent.
    if (c->index && c->index <= kIsdnChannelSlots && a->slot[c->index] == c) isdnPutReq(c);
    sysQLockRelease(&a->lock);
}

// Replaces the network layer of a standing call in steps 1 to 5, kept in reassignStep. Each call
// goes as far as netState allows and returns while an answer of the controller is pending, so it
// has to be called again as that state changes. Step 0 means no reassign is running and the call
// does nothing. kind and type are only traced.
void isdnReassign(ChannelRecord* c, int kind, uint8_t type) {
    PT(3, "[%s] isdnReassign: Kind %d, Type 0x%02x", c->name, kind, type);
    auto abort = [c] {
        c->reassignStep = 0;
        shut_link(c, 'f');
    };
    auto callState = [c] { return c->state == ST_DIAL || c->state == ST_ANSWER || c->state == ST_UP; };
    // The target protocol comes from c->info, not from the tone protocol in use. It may be null,
    // which steps 3 and 4 check before using it.
    const ProtocolDesc* d = isdnFindProtocol(c->info.protocol);
    switch (c->reassignStep) {
    case 1:
        // A connected channel goes back to ST_UP, which passes callState and makes step 5 connect
        // again on the new layer.
        if (c->state == ST_CONNX || c->state == ST_WAIT || c->state == ST_TRANSFER) c->state = ST_UP;
        if (!callState()) return abort();
        PT(18, "[%s] Reassign start", c->name);
        // These two protocols are disconnected before they are removed. The others go on to step 2
        // in the same call.
        if ((c->netState == NS_CONNECTING || c->netState == NS_CONNECTED) &&
            (c->protocol == PROT_FCLASS2 || c->protocol == PROT_MODEM_V42)) {
            ClearQueueNet(c, c->net.Req);
            enqNoData(c, KIND_NET, N_DISC);
            isdnPutReq(c);
            c->reassignStep = 2;
            return;
        }
        c->reassignStep = 2;
        [[fallthrough]];
    case 2:
        if (!callState()) return abort();
        // An assignment or disconnect is still open, so wait in this step for its result.
        if (c->netState == NS_ASSIGN || c->netState == NS_DISCONNECTING) return;
        if (c->netState == NS_IDLE || c->netState == NS_CONNECTING || c->netState == NS_CONNECTED) {
            // Requests for the old layer must not reach the controller around its removal, so they
            // are dropped first.
            ClearQueueNet(c, c->net.Req);
            isdnQueueNetRemove(c);
            c->reassignStep = 3;
            isdnPutReq(c);
            return;
        }
        c->reassignStep = 3;
        [[fallthrough]];
    case 3:
        if (!callState()) return abort();
        if (c->netState == NS_REMOVING) return;
        // The old layer has to be gone before the hardware is switched; any state other than
        // NS_DOWN at this point ends the call.
        if (c->netState != NS_DOWN || !d) return abort();
        {
            uint8_t elements[48];
            uint8_t* p = elements;
            // The CAI element describes the target protocol to the B-channel hardware; RESOURCES
            // changes it while the call itself stays up.
            isdnBuildCai(&p, d, &c->speed, c->info.frameSize, c->modem);
            uint32_t n = uint32_t(p - elements);
            PT(18, "[%s] Reassign B channel hardware:", c->name);
            isdnDump(13, 18, elements, n);
            if (!Enq(c, KIND_SIG, RESOURCES, elements, n)) return abort();
        }
        c->reassignStep = 4;
        isdnPutReq(c);
        return;
    case 4:
        if (!callState() || c->netState != NS_DOWN || !d) return abort();
        // The stored ec and proto blocks are used again, which is why isdnDial and Answer keep
        // copies of them in the channel.
        if (!netassign(c, c->protocol, d, c->ec, c->proto)) return abort();
        c->reassignStep = 5;
        isdnPutReq(c);
        return;
    case 5:
        if (!callState()) return abort();
        if (c->netState == NS_ASSIGN) return;
        if (c->netState != NS_IDLE) return abort();
        c->reassignStep = 0;
        // Only an answered call connects now. One still in ST_DIAL just ends the reassign here
        // with its new layer idle.
        if (c->state == ST_UP) {
            if (!enqNoData(c, KIND_NET, N_CONNECT)) {
                shut_link(c, 'f');
                return;
            }
            // As in connectNetwork, fax class 2 is up with the request and the others wait in
            // ST_CONNX for n_conn_ack.
            if (c->protocol == PROT_FCLASS2)
                isdnUp(c, "isdnReassign");
            else
                c->state = ST_CONNX;
            isdnPutReq(c);
        }
        return;
    default: return;
    }
}
