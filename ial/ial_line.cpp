// Line state machine and call control of the real lines, first form: the
// signalling entity is assigned and put in listen, a line is shut down at
// halt, frames go out one at a time, and events reach the upper layer. Call
// set-up and release follow with the call handlers.
#include "ial/ial.h"

#include "ial/ial_trace.h"
#include "ial/idi_binding.h"

#include <cstdio>
#include <cstring>

namespace {

void put(uint8_t* buf, size_t& n, uint8_t code, const void* content, uint8_t len) {
    buf[n++] = code;
    buf[n++] = len;
    std::memcpy(buf + n, content, len);
    n += len;
}

} // namespace

void ialSigInitialize(iLnk* line) {
    if (line->state != ISDN_LINK_DOWN || line->sigId != IAL_ID_NONE || !queueIsEmpty(&line->reqQueue)) return;
    IAL_CONTEXT* a = line->adapter;
    const uint32_t adapter = ialAdapterIndex(a);
    const bool wide = ialWideId(line);
    std::memset(&line->sigEnt, 0, sizeof line->sigEnt);
    std::memset(&line->netEnt, 0, sizeof line->netEnt);
    line->sigEnt.Id = IDI_TYPE_SIG;
    line->sigEnt.user[0] = 1;
    line->sigEnt.callback = idiCallback;
    line->sigEnt.RIndex = 0xFF;
    line->netEnt.Id = IDI_TYPE_NET;
    line->netEnt.user[0] = 2;
    line->netEnt.callback = idiCallback;
    line->netEnt.RIndex = 0xFF;
    line->sigEnt.user[1] = line->netEnt.user[1] = static_cast<uint16_t>(line->lineIndex | (adapter << 10));
    if (wide) {
        line->sigEnt.e_no = 0x00;
        line->sigEnt.reserved2 = 0x00;
        line->netEnt.e_no = 0x00;
        line->netEnt.reserved2 = IDI_TYPE_NET;
    }
    if (!sys_IdiRunning(line)) return;

    Link* l = line->link ? line->link : &a->links[line->lineIndex];
    uint8_t buf[128];
    size_t n = 0;
    const uint8_t cai[] = {0xC0};
    put(buf, n, CAI, cai, 1);
    const uint8_t llp[] = {0x02, static_cast<uint8_t>(wide ? 0x06 : 0x00)};
    put(buf, n, LLP, llp, 2);
    char key[4] = {'D', static_cast<char>('0' + (line->ctrlIndex % 10)), 'F', 'F'};
    put(buf, n, KEY, key, 4);
    uint8_t g[4];
    std::memcpy(g, key, 4);
    g[0] |= 0x80;
    std::memcpy(&line->group, g, 4);
    // Own numbers come with the number readers: until then every line takes
    // all numbers.
    const uint8_t allNumbers[] = {0xFF};
    put(buf, n, OAD, allNumbers, 1);
    // The origin tag has eight characters: the adapter as one hex digit and
    // the line indexes as two each, cut to what those widths hold.
    char tag[9];
    std::snprintf(tag, sizeof tag, "WMP%1X%02X%02X", adapter & 0xF, l->lineIndex & 0xFF, line->lineIndex & 0xFF);
    put(buf, n, TAG, tag, 8);
    // The service indicator goes last: its locking shift to code set 6 would
    // otherwise move the elements behind it out of code set 0.
    buf[n++] = 0x96;
    const uint8_t sin[] = {0x00, 0x00};
    put(buf, n, SIN, sin, 2);
    l->group = line->group;
    IAL_L("ialSigInitialize - Line %d ==> Group=0x%x", line->lineIndex, line->group);
    idiSigEnque(line, ASSIGN, buf, static_cast<uint32_t>(n), ialIndIdle);
}

void ialIndIdle(iLnk* line, IalIndication* ind) {
    if (ind->error == ISDN_CAUSE_E_AGAIN) {
        IAL_L("ialIndIdle: Line %d ==> Change code from OK_FC to OK for Ind 0x%x iLnk->fcActive=0x%x", line->lineIndex,
              ind->ind, line->fcActive);
        ind->error = ISDN_CAUSE_OK;
    }
    Link* l = line->link ? line->link : &line->adapter->links[line->lineIndex];
    switch (line->state) {
    case ISDN_LINK_DOWN:
        if (ind->error == ISDN_CAUSE_ASSIGN_OK) {
            line->state = ISDN_LINK_IDLE;
            l->stats->state = HW_LINE_ASSIGNED;
            line->state = ISDN_LINK_LISTEN_REQ;
            idiSigEnque(line, INDICATE_REQ, nullptr, 0, ialIndIdle);
            return;
        }
        break;
    case ISDN_LINK_LISTEN_REQ:
        if (ind->error == ISDN_CAUSE_OK) {
            line->state = ISDN_LINK_LISTENING;
            l->stats->state = HW_LINE_IDLE;
            return;
        }
        break;
    default: break;
    }
    if (ind->ind == ISDN_IND_SIG_REMOVED) {
        line->state = ISDN_LINK_DOWN;
        line->sigId = line->netId = IAL_ID_NONE;
        l->stats->state = HW_LINE_DOWN;
        return;
    }
    IAL_L("ialIndIdle: Line %d ==> Ind 0x%x error 0x%x in state 0x%x", line->lineIndex, ind->ind, ind->error,
          line->state);
}

void ialSigShutdown(iLnk* line) {
    // The instance goes away: the entities are removed without waiting for
    // an answer that would arrive after the line is gone.
    // A request still out is given up with its entity.
    if (line->netId != IAL_ID_NONE) {
        line->netEnt.Req = UREMOVE;
        line->netEnt.XCount = 0;
        sys_IdiRequest(line, &line->netEnt);
        line->netEnt.Req = 0;
    }
    if (line->sigId != IAL_ID_NONE) {
        line->sigEnt.Req = UREMOVE;
        line->sigEnt.XCount = 0;
        sys_IdiRequest(line, &line->sigEnt);
        line->sigEnt.Req = 0;
    }
    line->curReq = nullptr;
    line->reqTimer = 0;
    queueReset(&line->reqQueue);
    line->sigId = line->netId = IAL_ID_NONE;
    if (line->state != ISDN_LINK_DEAD) line->state = ISDN_LINK_DOWN;
}

void ialSigHangup(iLnk* line) {
    IAL_E("ialSigHangup - Line %d ==> release in state 0x%x not handled here", line->lineIndex, line->state);
}

void ialSigReject(iLnk* line) {
    IAL_E("ialSigReject - Line %d ==> reject in state 0x%x not handled here", line->lineIndex, line->state);
}

int ialCallRequest(iLnk* line) {
    IAL_E("ialCallRequest - Line %d ==> outgoing calls not available", line->lineIndex);
    return 0;
}

void ialCallResponse(iLnk* line) {
    IAL_E("ialCallResponse - Line %d ==> answering not available", line->lineIndex);
}

void ialReassign(iLnk* line, const connAttr*) {
    IAL_E("ialReassign - Line %d ==> reassignment not available", line->lineIndex);
}

void TriggerSend(Link* link) {
    iLnk* il = link->ilnk;
    if (!il) return;
    IAL_CONTEXT* a = il->adapter;
    sys_AcquireLock(&a->lock);
    pktDesc* head = link->sendReady ? link->sendQueue : nullptr;
    if (head) link->sendReady = 0;
    sys_ReleaseLock(&a->lock);
    if (head) idiNetReqEnque(il, N_DATA, head->data, static_cast<int32_t>(head->dataLen), nullptr);
}

void ialPostEvent(Link* link, IsdnEvent* ev) {
    if (link && link->cb.cbHandler) link->cb.cbHandler(ev, link->cb.context);
}

void ialReturnPackets(Link* link, pktDesc* list, uint32_t event, uint32_t cause) {
    while (list) {
        pktDesc* p = list;
        list = list->next;
        p->next = nullptr;
        p->status = cause;
        IsdnEvent ev{};
        ev.event = event;
        ev.cause = cause;
        isdnEventSetPacket(&ev, p);
        ialPostEvent(link, &ev);
    }
}
