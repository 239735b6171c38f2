// Line state machine of the real lines: the signalling entity is assigned
// and listens, calls are released in order (network disconnect, network
// entity removal, signalling hang-up) and the line listens again, frames move
// between the upper layer's send queue and the network entity, and events go
// up to the bound Link.
#include "ial/ial.h"

#include "ial/ial_call.h"
#include "ial/ial_decode.h"
#include "ial/ial_trace.h"
#include "ial/idi_binding.h"
#include "sys/wmp/slots.h"
#include "records/le_bytes.h"

#include <cstdio>
#include <cstring>

namespace {

void put(uint8_t* buf, size_t& n, uint8_t code, const void* content, size_t len) {
    buf[n++] = code;
    buf[n++] = static_cast<uint8_t>(len);
    std::memcpy(buf + n, content, len);
    n += len;
}

HwLineStats* statsOf(iLnk* line) {
    if (line->link && line->link->stats) return line->link->stats;
    return &line->adapter->hwInfo->lineStats[line->lineIndex];
}

void postSimple(Link* l, uint32_t event, uint32_t cause, uint32_t value) {
    IsdnEvent ev{};
    ev.event = event;
    ev.cause = cause;
    ev.value = value;
    ialPostEvent(l, &ev);
}

uint32_t linkCause(const Link* l) { return l && l->cause ? l->cause : ISDN_CAUSE_NORMAL; }

void postDisconnect(iLnk* line) {
    if (Link* l = line->link) postSimple(l, ISDN_EVENT_DISCONNECT, linkCause(l), 0);
}

// Converts an indication, takes its cause for the Link when it has none yet.
void takeCause(iLnk* line, IalIndication* ind) {
    IsdnEvent ev{};
    idiIndConvert(ind, &ev, line);
    if (line->link && !line->link->cause) line->link->cause = ev.cause;
}

// The hang-up's facility element (if any) goes up as a FACILITY event.
void postHangupFacility(iLnk* line, IalIndication* ind) {
    if (!line->link) return;
    IsdnEvent ev{};
    ev.event = ISDN_EVENT_FACILITY;
    IalIndication copy = *ind;
    copy.ind = ISDN_IND_CHARGEFAC;
    idiIndConvert(&copy, &ev, line);
    if (ev.cause) ialPostEvent(line->link, &ev);
}

// IDLE after the signalling hang-up: the converted record carries the
// network's cause and text, and its cause becomes the Link's.
void postHangupIdle(iLnk* line, IalIndication* ind) {
    IsdnEvent ev{};
    idiIndConvert(ind, &ev, line);
    if (!line->link) return;
    line->link->cause = ev.cause;
    ev.event = ISDN_EVENT_IDLE;
    ialPostEvent(line->link, &ev);
}

const char* modulationName(uint32_t m) {
    static const char* const names[] = {"unknown", "V.21", "V.23", "V.22", "V.22_bis", "V.32_bis", "V.34",
                                        "V.8", "BELL_212A", "BELL_103", "V.29_LEASED_LINE", "V.33_LEASED_LINE",
                                        "V.90", "V.21_ch2", "V.27_ter", "V.29", "V.33", "V.17"};
    return m < sizeof names / sizeof names[0] ? names[m] : "unknown";
}

// Text of a listen key: the first byte without the group bit, the controller
// digit, then "FF" or the line's index within its controller (three digits,
// so that no controller size makes two lines share a key by accident).
void keyText(uint32_t group, char* out, size_t* len) {
    uint8_t g[4];
    std::memcpy(g, &group, 4);
    out[0] = static_cast<char>(g[0] & 0x7F);
    out[1] = static_cast<char>(g[1]);
    if (g[2] == 'F' && g[3] == 'F') {
        out[2] = out[3] = 'F';
        *len = 4;
        return;
    }
    const unsigned idx = static_cast<unsigned>(g[2] | (g[3] << 8));
    std::snprintf(out + 2, 4, "%03u", idx % 1000);
    *len = 5;
}

uint32_t makeGroup(uint16_t ctrl, bool all, uint16_t indexInCtrl, bool groupBit) {
    uint8_t g[4];
    g[0] = static_cast<uint8_t>('D' | (groupBit ? 0x80 : 0));
    g[1] = static_cast<uint8_t>('0' + (ctrl % 10));
    if (all) {
        g[2] = g[3] = 'F';
    } else {
        g[2] = static_cast<uint8_t>(indexInCtrl & 0xFF);
        g[3] = static_cast<uint8_t>(indexInCtrl >> 8);
    }
    uint32_t v;
    std::memcpy(&v, g, 4);
    return v;
}

// A data indication still queued for a line whose Link is being unbound
// holds a receive buffer of that Link; once unbound, nothing could give it
// back. It is taken off its record (which is dropped), as are a reserved copy
// buffer and what is left in the pool, so that the unbind hands them up.
struct LentBuffers {
    iLnk* line;
    pktDesc** tail;
};

void takeQueuedRecvBuf(MsgQueue* q, void* payload, uint32_t, void* context) {
    auto* rec = static_cast<IalIndication*>(payload);
    auto* lent = static_cast<LentBuffers*>(context);
    if (rec->line != lent->line || !rec->data || !ialIsDataInd(rec->ind)) return;
    auto* p = reinterpret_cast<pktDesc*>(rec->data);
    rec->data = nullptr;
    p->next = nullptr;
    *lent->tail = p;
    lent->tail = &p->next;
    queueFreeMsg(q, payload);
}

// Under the adapter lock, while the line still holds its Link.
pktDesc* takeBackLent(IAL_CONTEXT* a, iLnk* line) {
    Link* l = line->link;
    if (!l) return nullptr;
    pktDesc* list = l->recvPool;
    l->recvPool = nullptr;
    pktDesc** tail = &list;
    while (*tail) tail = &(*tail)->next;
    if (line->copyBuf) {
        line->copyBuf->next = nullptr;
        *tail = line->copyBuf;
        tail = &line->copyBuf->next;
        line->copyBuf = nullptr;
        line->copyDesc = IdiBuffer{};
    }
    LentBuffers lent{line, tail};
    queueVisitMsgs(&a->indQueue, takeQueuedRecvBuf, &lent);
    return list;
}

// What the upper layer lent the line for the call (frames to send, receive
// buffers) goes back before the line listens again. The hang-up's IDLE does
// it as a rule; a release that reaches the listen without that IDLE (the
// hang-up indication timed out, our HANGUP refused) does it here.
void handBackBeforeListen(iLnk* line) {
    Link* l = line->link;
    if (!l || (!l->sendQueue && !l->recvPool && !line->copyBuf)) return;
    const uint32_t keep = line->state;
    line->state = ISDN_LINK_IDLE;
    postSimple(l, ISDN_EVENT_IDLE, l->cause ? l->cause : ISDN_CAUSE_NORMAL, 0);
    line->state = keep;
}

void sendIndicate(iLnk* line) {
    line->state = ISDN_LINK_LISTEN_REQ;
    if (line->relistenOad) {
        line->relistenOad = 0;
        const uint8_t oad[] = {OAD, 1, 0xFF};
        idiSigEnque(line, INDICATE_REQ, oad, sizeof oad, ialIndIdle);
    } else {
        idiSigEnque(line, INDICATE_REQ, nullptr, 0, ialIndIdle);
    }
}

// The call of the line has been released: its signalling entity hangs up or
// listens again.
bool callReleased(const iLnk* line) {
    switch (line->state) {
    case ISDN_LINK_HANGUP_REQ:
    case ISDN_LINK_HANGUP_IND:
    case ISDN_LINK_IDLE:
    case ISDN_LINK_LISTEN_REQ:
    case ISDN_LINK_LISTENING: return true;
    default: return false;
    }
}

// An ASSIGN_OK of the network entity that came in after its call was
// released (the call ended while the ASSIGN was still out, so the release
// went straight to HANGUP). Left assigned, the entity would take the next
// call's N_ASSIGN, which the controller never answers: it is removed on its
// own now, and the line's release goes on beside it.
bool lateNetAssign(iLnk* line, IalIndication* ind) {
    if (ind->error != ISDN_CAUSE_ASSIGN_OK || !callReleased(line) || line->netId == IAL_ID_NONE ||
        ind->ind != line->netId)
        return false;
    IAL_L("Line %d ==> remove NL entity %d of the ended call in state 0x%lx", line->lineIndex, line->netId,
          static_cast<unsigned long>(line->state));
    idiNetReqEnque(line, REMOVE, nullptr, 0, ialIndIdle);
    return true;
}

// The answer to that removal. A REMOVE of the signalling entity gives it up
// when its answer comes in, so an answer that finds the signalling entity
// still assigned is the network entity's: it must not take the line down as
// the signalling entity's own removal does in the listen states.
bool lateNetRemoved(iLnk* line, IalIndication* ind) {
    if (ind->error != ISDN_CAUSE_REMOVE_OK && ind->error != ISDN_CAUSE_REMOVE_KO) return false;
    if (!callReleased(line) || line->sigId == IAL_ID_NONE) return false;
    if (ind->error == ISDN_CAUSE_REMOVE_OK)
        IAL_L("Line %d ==> N_REMOVE of the ended call's NL entity OK", line->lineIndex);
    else
        IAL_E("Line %d ==> N_REMOVE of the ended call's NL entity failed", line->lineIndex);
    return true;
}

// The connected call ends from below: DISCONNECT up, then N_DISC_ACK.
void transferDisconnect(iLnk* line) {
    line->state = ISDN_LINK_DISCONNECTING;
    postDisconnect(line);
    line->state = ISDN_LINK_NDISC_IND;
    ialSigHangup(line);
}

} // namespace

// A request of the line that its controller never answered holds the entity
// there: the instance is reset, which starts the controller afresh. A
// virtual adapter's reset does not: it would zero the entity and assign it
// again beside the request still out at the shared controller, which then
// holds the entity twice and answers the old request to the new one. The
// line waits for the controller's answer instead.
void ialResetForUnanswered(iLnk* line, const char* request) {
    if (!sys_IdiResetRestartsController(line)) {
        IAL_E("Line %d ==> %s still out at a shared controller, no reset", line->lineIndex, request);
        return;
    }
    IAL_E("Line %d ==> reset instance 0x%x", line->lineIndex, static_cast<unsigned>(line->lineId));
    ialReset(line, line->adapter, IAL_WORK_RESET);
}

// ---- assign and listen ------------------------------------------------------------------------------

void ialSigInitialize(iLnk* line) {
    if (line->state != ISDN_LINK_DOWN || line->sigId != IAL_ID_NONE || !queueIsEmpty(&line->reqQueue)) return;
    // The entity records are zeroed below: not while the controller still
    // holds an ASSIGN of them (the network ASSIGN of a call that a virtual
    // adapter's reset ended), or it would answer into the new entities. The
    // check sets the line up once the answer came and its entity went.
    if (ialAssignOut(line)) return;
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
    uint8_t buf[160];
    size_t n = 0;
    const uint8_t cai[] = {0xC0};
    put(buf, n, CAI, cai, 1);
    const uint8_t llp[] = {0x02, static_cast<uint8_t>(wide ? 0x06 : 0x00)};
    put(buf, n, LLP, llp, 2);

    // Line index within its controller.
    uint16_t indexInCtrl = 0;
    for (uint32_t i = 0; i < line->lineIndex; ++i)
        if (a->ilinks[i].ctrlIndex == line->ctrlIndex) ++indexInCtrl;
    const bool check = l->flag_range_check != 0;
    const bool hasOad = l->oadLen != 0;
    bool sendOad = false;
    bool allNumbers = false;
    if (!hasOad) {
        line->group = makeGroup(line->ctrlIndex, true, 0, true);
        allNumbers = true;
        IAL_L("ialSigInitialize - Line %d ==> %s", line->lineIndex,
              check ? "number check empty" : "protocol code takes all numbers");
    } else if (check) {
        line->group = makeGroup(line->ctrlIndex, true, 0, false);
        IAL_L("ialSigInitialize - Line %d ==> number check configured", line->lineIndex);
    } else {
        line->group = makeGroup(line->ctrlIndex, false, indexInCtrl, false);
        sendOad = true;
        IAL_L("ialSigInitialize - Line %d ==> number check in protocol code", line->lineIndex);
    }
    if (hasOad) {
        // Lines with equal numbers share one key and form one group.
        for (uint32_t i = 0; i < line->lineIndex; ++i) {
            iLnk* other = &a->ilinks[i];
            if (other->ctrlIndex != line->ctrlIndex) continue;
            Link* ol = &a->links[i];
            if (ol->oadLen == l->oadLen && ol->osaLen == l->osaLen && std::strcmp(ol->oad, l->oad) == 0 &&
                std::strcmp(ol->osa, l->osa) == 0) {
                uint32_t g = other->group & ~0x80u;
                line->group = g | 0x80u;
                other->group = line->group;
                ol->group = line->group;
                break;
            }
        }
    }
    char key[8];
    size_t keyLen = 0;
    keyText(line->group, key, &keyLen);
    put(buf, n, KEY, key, keyLen);
    if (allNumbers) {
        const uint8_t all[] = {0xFF};
        put(buf, n, OAD, all, 1);
    } else if (sendOad) {
        uint8_t oad[1 + sizeof l->oad];
        oad[0] = 0xFF;
        std::memcpy(oad + 1, l->oad, l->oadLen);
        put(buf, n, OAD, oad, 1u + l->oadLen);
        IAL_L("ialSigInitialize - Line %d ==> set OAD '%s'", line->lineIndex, l->oad);
    }
    if (l->osaLen) {
        uint8_t osa[1 + sizeof l->osa];
        osa[0] = 0xFF;
        std::memcpy(osa + 1, l->osa, l->osaLen);
        put(buf, n, OSA, osa, 1u + l->osaLen);
    }
    char tag[16];
    size_t tagLen = ialOriginTag(ialAdapterIndex(a), l->lineIndex, line->lineIndex, tag);
    put(buf, n, TAG, tag, tagLen);
    // The service indicator goes last and behind a non-locking shift: it is
    // a code-set-6 element, and nothing behind it may move out of code set 0.
    buf[n++] = 0x9E;
    const uint8_t sin[] = {0x00, 0x00};
    put(buf, n, 0x01, sin, 2);
    l->group = line->group;
    IAL_L("ialSigInitialize - Line %d ==> Group=0x%x", line->lineIndex, line->group);
    idiSigEnque(line, ASSIGN, buf, static_cast<uint32_t>(n), ialIndIdle);
}

// ---- idle-side handler --------------------------------------------------------------------------------

void ialIndIdle(iLnk* line, IalIndication* ind) {
    IAL_CONTEXT* a = line->adapter;
    if (ind->error == ISDN_CAUSE_E_AGAIN) {
        IAL_L("ialIndIdle: Line %d ==> Change code from OK_FC to OK for Ind 0x%x iLnk->fcActive=0x%x", line->lineIndex,
              ind->ind, line->fcActive);
        ind->error = ISDN_CAUSE_OK;
    }
    Link* l = line->link;
    if (l && l->ilnk != line)
        IAL_E("ialIndIdle: Adapter %d Line %d ==> Link/iLnk failure %d %d", static_cast<int>(ialAdapterIndex(a)),
              line->lineIndex, l->lineIndex, l->ilnk ? l->ilnk->lineIndex : -1);
    const uint32_t err = ind->error;
    const uint32_t code = ind->ind;
    if (lateNetRemoved(line, ind)) return;
    switch (line->state) {
    case ISDN_LINK_DOWN:
        if (err == ISDN_CAUSE_ASSIGN_OK && line->sigId == IAL_ID_NONE && line->netId != IAL_ID_NONE &&
            code == line->netId) {
            // The late answer to the network ASSIGN of a call that a reset
            // ended: the line is down, and the entity is removed again.
            IAL_L("Line %d ==> remove NL entity %d of the call the reset ended", line->lineIndex, line->netId);
            line->state = ISDN_LINK_LISTEN_REQ; // a down line has nothing to shut down
            ialSigShutdown(line);
            return;
        }
        if (err == ISDN_CAUSE_ASSIGN_OK) {
            Link* own = &a->links[line->lineIndex];
            own->stats->state = HW_LINE_ASSIGNED;
            IAL_L("Line %d ==> Signaling Entity %d assigned", line->lineIndex, line->sigId);
            line->state = ISDN_LINK_IDLE;
            ialSigHangup(line);
            return;
        }
        if (err == ISDN_CAUSE_ASSIGN_KO && !code) {
            IAL_E("Line %d ==> ASSIGN of Signaling Entity failed", line->lineIndex);
            // A refusal leaves nothing out, and the check assigns again. An
            // ASSIGN still out here was not answered at all (this is its
            // time-out): the controller holds the entity and refuses any
            // other request for it as busy, so the line could never be
            // assigned again. Only a reset makes the controller let go.
            if (line->sigEnt.Req == ASSIGN && line->sigId == IAL_ID_NONE) ialResetForUnanswered(line, "ASSIGN");
            return;
        }
        if (err == ISDN_CAUSE_REMOVE_OK || err == ISDN_CAUSE_REMOVE_KO) {
            line->sigId = IAL_ID_NONE;
            return;
        }
        break;
    case ISDN_LINK_LISTEN_REQ:
        if (err == ISDN_CAUSE_OK && !code) {
            IAL_L("Line %d ==> LISTEN enabled", line->lineIndex);
            line->state = ISDN_LINK_LISTENING;
            statsOf(line)->state = HW_LINE_IDLE;
            if (l) postSimple(l, ISDN_EVENT_IDLE, ISDN_CAUSE_OK, 0);
            return;
        }
        if (err == ISDN_CAUSE_REMOVE_OK) {
            line->state = ISDN_LINK_DOWN;
            return;
        }
        // Refused for good or for the moment (out of resources): nothing is
        // out for the line any more, and the check asks to listen again.
        if ((err == ISDN_CAUSE_FAILURE || err == ISDN_CAUSE_E_RETRY) && !code) {
            line->listenRefused = 1;
            if (l) {
                IAL_E("Line %d ==> LISTEN failed", line->lineIndex);
                line->state = ISDN_LINK_LISTENING;
                postSimple(l, ISDN_EVENT_IDLE, ISDN_CAUSE_OK, 0);
                line->state = ISDN_LINK_LISTEN_REQ;
            } else {
                IAL_E("Line %d ==> ISDN_LINK_DOWN", line->lineIndex);
                line->state = ISDN_LINK_DOWN;
            }
            return;
        }
        if (err == ISDN_CAUSE_TIMEOUT && !code) {
            ialTraceMissing(line, 0);
            ialResetForUnanswered(line, "LISTEN");
        }
        break;
    case ISDN_LINK_LISTENING:
        if (code == ISDN_IND_INDICATE) {
            IsdnEvent ev{};
            ialSetDefaultProto(&ev.attr, ialAdapterIndex(a));
            idiIndConvert(ind, &ev, line);
            connAttr* at = &ev.attr;
            // The decoder's cause (INCOMPATIBLE for a bearer it does not know)
            // does not decide: the PIAFS replacement may make the call a data
            // call, and the offer itself finds no listener for a bearer none
            // of them takes.
            if (ialReplaceAttributs(line->lineId, at) == 0 && ialVerifyAttributs(line->lineId, at) == 0) {
                ialOfferCall(line, &ev);
            } else {
                IAL_L("Line %d ==> incoming call BC 0x%x refused", line->lineIndex, at->bearerCaps);
                line->state = ISDN_LINK_REJECTING;
                ialSigHangup(line);
            }
            return;
        }
        if (code == ISDN_IND_HANGUP) {
            IAL_L("Line %d ==> Ind->error=0x%x, HANGUP indication in Listen State, Resent indicate", line->lineIndex,
                  err);
            idiSigEnque(line, INDICATE_REQ, nullptr, 0, ialIndIdle);
            return;
        }
        if (code == ISDN_IND_INFO) {
            IsdnEvent ev{};
            idiIndConvert(ind, &ev, line);
            return;
        }
        if (err == ISDN_CAUSE_OK && !code) {
            IAL_L("Line %d ==> Return Code Ok for resent Listen", line->lineIndex);
            return;
        }
        if ((err == ISDN_CAUSE_FAILURE || err == ISDN_CAUSE_E_RETRY) && !code) {
            // The resent listen refused: no call would be offered any more.
            IAL_E("Line %d ==> LISTEN failed", line->lineIndex);
            line->listenRefused = 1;
            return;
        }
        if (err == ISDN_CAUSE_REMOVE_OK) {
            IAL_L("Line %d ==> Signaling Entity removed", line->lineIndex);
            line->state = ISDN_LINK_DOWN;
            return;
        }
        break;
    case ISDN_LINK_NDISC_IND:
    case ISDN_LINK_DISC_REQ:
        if (code == ISDN_IND_N_SEND_DONE || code == ISDN_IND_N_DISC) {
            ialTransfer(line, ind);
            return;
        }
        if (err == ISDN_CAUSE_OK && !code) {
            IAL_L("Line %d ==> N_DISC request OK", line->lineIndex);
            line->state = ISDN_LINK_DISC_ACK;
            ialAwaitInd(line, ISDN_IND_N_DISC_ACK, static_cast<int32_t>(line->reqTimeout));
            return;
        }
        if (err == ISDN_CAUSE_FAILURE && !code) {
            // Refused: no N_DISC_ACK follows, and the removal of the network
            // entity ends the connection all the same. Left here, the line
            // and its Link were never free again.
            IAL_E("Line %d ==> N_DISC request failed", line->lineIndex);
            line->state = ISDN_LINK_DISC_ACK;
            ialSigHangup(line);
            return;
        }
        break;
    case ISDN_LINK_HANGUP_REQ:
        if (err == ISDN_CAUSE_OK && !code) {
            IAL_L("Line %d ==> HANGUP request OK", line->lineIndex);
            line->state = ISDN_LINK_IDLE;
            ialAwaitInd(line, ISDN_IND_HANGUP, static_cast<int32_t>(line->reqTimeout + 20000));
            return;
        }
        if (code == ISDN_IND_HANGUP && !err) {
            line->state = ISDN_LINK_HANGUP_IND;
            postHangupFacility(line, ind);
            IAL_L("Line %d ==> HANGUP IND, while HANGUP REQ pending.", line->lineIndex);
            return;
        }
        if (err == ISDN_CAUSE_FAILURE && !code) {
            IAL_E("Line %d ==> HANGUP REQ request fails", line->lineIndex);
            ialSigHangup(line);
            return;
        }
        break;
    case ISDN_LINK_HANGUP_IND:
        if (err == ISDN_CAUSE_OK && !code) {
            IAL_L("Line %d ==> HANGUP request OK (Ind before RC)", line->lineIndex);
            IalIndication empty{line, ISDN_IND_HANGUP, 0, 0, nullptr};
            postHangupIdle(line, &empty);
            ialSigHangup(line);
            return;
        }
        break;
    case ISDN_LINK_DISC_ACK:
        if ((err == ISDN_CAUSE_OK && !code) || (code == ISDN_IND_N_DISC_ACK && !err)) {
            IAL_L(code ? "Line %d ==> N_DISC_ACK indication" : "Line %d ==> N_DISC_ACK request OK", line->lineIndex);
            ialSigHangup(line);
            return;
        }
        if (err == ISDN_CAUSE_TIMEOUT && code == ISDN_IND_N_DISC_ACK) {
            IAL_E("Todo:Line %d ==> N_DISC_ACK indication timed out", line->lineIndex);
            if (l) {
                // Posted as in NDISC_IND: the queues are flushed now, not
                // only once the line listens again.
                line->state = ISDN_LINK_NDISC_IND;
                postSimple(l, ISDN_EVENT_IDLE, ISDN_CAUSE_TIMEOUT, 0);
                line->state = ISDN_LINK_DISC_ACK;
            }
            ialSigHangup(line);
            return;
        }
        if (err == ISDN_CAUSE_FAILURE && !code) {
            // Our N_DISC_ACK refused: the release goes on with the removal.
            IAL_E("Line %d ==> N_DISC_ACK request failed", line->lineIndex);
            ialSigHangup(line);
            return;
        }
        break;
    case ISDN_LINK_REMOVE:
        // A removal refused at once (FAILURE) is a failed removal too: the
        // controller does not know the entity any more (a virtual adapter's
        // board powered off under its call, its controller gone from the
        // directory), nothing else will answer it, and left here the call
        // the client hung up stayed open until the board came back.
        if (err == ISDN_CAUSE_REMOVE_OK || err == ISDN_CAUSE_ASSIGN_KO || err == ISDN_CAUSE_REMOVE_KO ||
            (err == ISDN_CAUSE_FAILURE && !code)) {
            if (err == ISDN_CAUSE_REMOVE_OK)
                IAL_L("Line %d ==> N_REMOVE netId %d OK", line->lineIndex, line->netId);
            else
                IAL_E("Line %d ==> N_REMOVE netId %d failed", line->lineIndex, line->netId);
            line->netId = IAL_ID_NONE;
            ialSigHangup(line);
            return;
        }
        break;
    case ISDN_LINK_IDLE:
        if (err == ISDN_CAUSE_OK && !code) return;
        if ((err == ISDN_CAUSE_FAILURE || err == ISDN_CAUSE_E_RETRY) && !code) {
            // The controller refused our LAW_REQ (the only request out in
            // this state): no profile follows, and the line listens without
            // it. Left here, it never took a call.
            IAL_E("Line %d ==> LAW_REQ request failed", line->lineIndex);
            ialSigHangup(line);
            return;
        }
        if (code == ISDN_IND_HANGUP && !err) {
            IAL_L("Line %d ==> HANGUP indication", line->lineIndex);
            postHangupFacility(line, ind);
            postHangupIdle(line, ind);
            ialSigHangup(line);
            return;
        }
        if (code == ISDN_IND_INFO) {
            IsdnEvent ev{};
            idiIndConvert(ind, &ev, line);
            ialSigHangup(line);
            return;
        }
        break;
    default: break;
    }

    // Common tail.
    if (ialDiscardData(line, ind) || lateNetAssign(line, ind)) return;
    if (err) {
        if (err == ISDN_CAUSE_ASSIGN_KO) {
            IAL_E("Line %d ==> ASSIGN of Network Layer Entity failed", line->lineIndex);
        } else if (err == ISDN_CAUSE_TIMEOUT) {
            IAL_E("Line %d ==> ialIndIdle: timeout in state 0x%x", line->lineIndex, line->state);
            ialTraceMissing(line, code);
            if (l) l->cause = ISDN_CAUSE_TIMEOUT;
            ialSigHangup(line);
            return;
        } else {
            if (line->state == ISDN_LINK_REMOVE)
                IAL_E("Line %d ==> ialIndIdle: state REMOVE - unexpected `ISDN_CAUSE_0x%lx`", line->lineIndex,
                      static_cast<unsigned long>(err));
            else
                IAL_E("Line %d ==> ialIndIdle: state 0x%lx - unexpected `ISDN_CAUSE_0x%lx`", line->lineIndex,
                      static_cast<unsigned long>(line->state), static_cast<unsigned long>(err));
            return;
        }
    }
    switch (code) {
    case ISDN_IND_HANGUP:
        takeCause(line, ind);
        switch (line->state) {
        case ISDN_LINK_LISTEN_REQ: IAL_L("Line %d ==> HANGUP in IDLE state", line->lineIndex); break;
        case ISDN_LINK_LISTENING:
        case ISDN_LINK_DISC_ACK: ialSigHangup(line); break;
        case ISDN_LINK_REMOVE: IAL_L("Line %d ==> HANGUP in REMOVE state", line->lineIndex); break;
        case ISDN_LINK_DISC_REQ:
            IAL_L("FFS8 Line %d ==> HANGUP (0x%lx) unexpected", line->lineIndex, static_cast<unsigned long>(err));
            ialTransfer(line, ind);
            break;
        case ISDN_LINK_ALERTING:
            // The offered call went before the CALL_ALERT's return code: no
            // Link has it yet and no network entity will report its end.
            // The return code must not offer it (the Link would answer a
            // call that no longer exists and wait for it for good): the
            // line releases it instead.
            IAL_L("Line %d ==> HANGUP before CALL_ALERT completed, offer withdrawn", line->lineIndex);
            line->state = ISDN_LINK_REJECTING;
            break;
        case ISDN_LINK_REJECTING: ialTransfer(line, ind); break;
        default:
            IAL_L("Line %d ==> State 0x%lx - HANGUP (0x%lx) unexpected", line->lineIndex,
                  static_cast<unsigned long>(line->state), static_cast<unsigned long>(err));
            ialTransfer(line, ind);
            break;
        }
        return;
    case ISDN_IND_SIG_REMOVED: ialCardRemoved(line); return;
    case ISDN_IND_INFO: {
        IsdnEvent ev{};
        idiIndConvert(ind, &ev, line);
        if (ev.event == ISDN_EVENT_DISCONNECT && l && !l->cause) l->cause = ev.cause;
        return;
    }
    default:
        if (code) ialTraceSkipped("ialIndIdle", line, 2, code);
        IAL_L("Line %d ==> ialIndIdle: default action in state 0x%8x", line->lineIndex, line->state);
        return;
    }
}

// ---- release ---------------------------------------------------------------------------------------------------

void ialSigHangup(iLnk* line) {
    Link* l = line->link;
    IAL_CONTEXT* a = line->adapter;
    switch (line->state) {
    case ISDN_LINK_DOWN: return;
    case ISDN_LINK_LISTENING: IAL_L("Line %d ==> ialSigHangup in state ISDN_LINK_LISTENING", line->lineIndex); return;
    case ISDN_LINK_DIALING:
    case ISDN_LINK_CALL_REQ:
    case ISDN_LINK_CALL_RES:
        line->state = ISDN_LINK_CALL_RES;
        postDisconnect(line);
        line->state = ISDN_LINK_HANGUP_REQ;
        idiSigEnque(line, HANGUP, nullptr, 0, ialIndIdle);
        return;
    case ISDN_LINK_OFFERING:
    case ISDN_LINK_ALERTING:
    case ISDN_LINK_REJECTING:
    case ISDN_LINK_REMOVE:
        line->state = ISDN_LINK_HANGUP_REQ;
        idiSigEnque(line, HANGUP, nullptr, 0, ialIndIdle);
        return;
    case ISDN_LINK_CONNECTED:
    case ISDN_LINK_N_CONN_ACK:
        if (l && l->cause == ISDN_CAUSE_OUT_OF_SERVICE) {
            ialCardRemoved(line);
            return;
        }
        line->state = ISDN_LINK_DISC_REQ;
        idiNetReqEnque(line, N_DISC, nullptr, 0, ialIndIdle);
        return;
    case ISDN_LINK_NDISC_IND:
        if (l && l->cause == ISDN_CAUSE_OUT_OF_SERVICE) {
            postSimple(l, ISDN_EVENT_IDLE, ISDN_CAUSE_OUT_OF_SERVICE, 0);
            line->state = ISDN_LINK_LISTENING;
            postSimple(l, ISDN_EVENT_IDLE, ISDN_CAUSE_OUT_OF_SERVICE, 0);
            line->state = ISDN_LINK_DOWN;
            return;
        }
        line->state = ISDN_LINK_DISC_ACK;
        idiNetReqEnque(line, N_DISC_ACK, nullptr, 0, ialIndIdle);
        return;
    case ISDN_LINK_PROCEED:
        if (line->netId == IAL_ID_NONE) {
            IAL_E("Line %d ==> HANGUP ind - N_ASSIGN req failed", line->lineIndex);
            if (l) {
                postDisconnect(line);
                line->state = ISDN_LINK_HANGUP_REQ;
                idiSigEnque(line, HANGUP, nullptr, 0, ialIndIdle);
            } else {
                IAL_E("Adapter %d Line %d ==> Link structure is missing", static_cast<int>(ialAdapterIndex(a)),
                      line->lineIndex);
            }
            return;
        }
        [[fallthrough]];
    case ISDN_LINK_N_CONNECT_WAIT:
    case ISDN_LINK_N_CONNECT:
    case ISDN_LINK_CONN_ACK_WAIT:
        postDisconnect(line);
        line->state = ISDN_LINK_REMOVE;
        idiNetReqEnque(line, REMOVE, nullptr, 0, ialIndIdle);
        return;
    case ISDN_LINK_DISC_ACK:
        line->state = ISDN_LINK_REMOVE;
        idiNetReqEnque(line, REMOVE, nullptr, 0, ialIndIdle);
        return;
    case ISDN_LINK_IDLE:
        ialClearAwait(line);
        // A controller that has not told its profile yet is asked once per
        // return to idle; a second ask without answer is not repeated.
        if (line->card && line->card->manufacturer_features == 0 && line->lawAsks < 2) {
            ++line->lawAsks;
            line->card->manufacturer_features = 0x80000000;
            idiSigEnque(line, LAW_REQ, nullptr, 0, ialIndIdle);
            return;
        }
        [[fallthrough]];
    case ISDN_LINK_HANGUP_REQ:
    case ISDN_LINK_HANGUP_IND:
        // No wait of the call that ended (a HANGUP indication can overtake
        // the return code of ours) may time out over the next one.
        ialClearAwait(line);
        handBackBeforeListen(line);
        sendIndicate(line);
        return;
    default: IAL_L("Line %d ==> entered in state 0x%lx", line->lineIndex, static_cast<unsigned long>(line->state)); return;
    }
}

// A listen request the controller refused is asked for again (from the
// check): the signalling entity is still assigned, and without it the line
// took no call again.
void ialSigRelisten(iLnk* line) {
    if (!line->listenRefused) return;
    if (line->state != ISDN_LINK_LISTEN_REQ && line->state != ISDN_LINK_DOWN && line->state != ISDN_LINK_LISTENING) {
        line->listenRefused = 0;
        return;
    }
    if (line->sigId == IAL_ID_NONE || line->sigEnt.Req || line->netEnt.Req || !queueIsEmpty(&line->reqQueue))
        return;
    line->listenRefused = 0;
    IAL_L("Line %d ==> LISTEN again", line->lineIndex);
    if (line->state == ISDN_LINK_LISTENING)
        idiSigEnque(line, INDICATE_REQ, nullptr, 0, ialIndIdle); // as after a hang-up while listening
    else
        sendIndicate(line);
}

void ialSigReject(iLnk* line) {
    line->state = ISDN_LINK_HANGUP_REQ;
    const uint8_t esc[] = {ESC, 0x03, CAU, 0x95, 0x00};
    idiSigEnque(line, REJECT, esc, sizeof esc, ialIndIdle);
}

void ialSigShutdown(iLnk* line) {
    switch (line->state) {
    case ISDN_LINK_DOWN:
    case ISDN_LINK_DEAD: return;
    case ISDN_LINK_LISTEN_REQ:
    case ISDN_LINK_LISTENING: break;
    default:
        IAL_L("Line %d ==> IAL - shutdown non idle (0x%x) line", line->lineIndex, line->state);
        ialSigHangup(line);
        break;
    }
    // The instance goes away: the entities are removed without waiting for
    // an answer that would arrive after the line is gone. The request stays
    // in the entity until the controller has written it (it clears the
    // entity's Id then); the entity's memory must last that long.
    IAL_L("Line %d ==> REMOVE Signaling Entity %d", line->lineIndex, line->sigId);
    // A controller may refuse a removal while the entity's request before it
    // is out; the answer to that request has it asked for again.
    line->removeAfterReq = 0;
    if (line->sigId != IAL_ID_NONE && line->sigEnt.Req) line->removeAfterReq |= 1;
    if (line->netId != IAL_ID_NONE && line->netEnt.Req) line->removeAfterReq |= 2;
    // An active controller takes a second request of an entity whose
    // request is still in its hands as a sign that the card stopped
    // answering, and traps. An instance whose reset restarts its controller
    // brings it back; a virtual adapter's removal would take down for good
    // a controller of a board that another instance owns (and checks
    // through its first controller only). There the entity keeps the
    // removal in its record: the controller writes it in place of the
    // request it has not written yet, or the answer to the one it has asks
    // for it again.
    const bool shared = !sys_IdiResetRestartsController(line);
    if (line->netId != IAL_ID_NONE) {
        line->netEnt.Req = UREMOVE;
        line->netEnt.XCount = 0;
        if (!shared || !(line->netEnt.More & IDI_MORE_OUTSTANDING)) sys_IdiRequest(line, &line->netEnt);
    }
    if (line->sigId != IAL_ID_NONE) {
        line->sigEnt.Req = UREMOVE;
        line->sigEnt.XCount = 0;
        if (!shared || !(line->sigEnt.More & IDI_MORE_OUTSTANDING)) sys_IdiRequest(line, &line->sigEnt);
    }
    line->curReq = nullptr;
    line->reqTimer = 0;
    queueReset(&line->reqQueue);
    line->sigId = line->netId = IAL_ID_NONE;
    line->state = ISDN_LINK_DOWN;
    if (line->link) line->link->sendInFlight = nullptr;
}

// ---- card removal --------------------------------------------------------------------------------------

void ialCardRemoved(iLnk* line) {
    IAL_CONTEXT* a = line->adapter;
    Link* l = line->link ? line->link : ialGetLink(line->lineId);
    if (!l) IAL_E("Line %d ==> unknown Link structure", line->lineIndex);
    IAL_L("Line %d ==> PCMCIA card removed", line->lineIndex);
    bool post = false;
    switch (line->state) {
    case ISDN_LINK_DIALING: case ISDN_LINK_OFFERING: case ISDN_LINK_CALL_REQ: case ISDN_LINK_PROCEED:
    case ISDN_LINK_N_CONNECT_WAIT: case ISDN_LINK_N_CONNECT: case ISDN_LINK_CONN_ACK_WAIT: case ISDN_LINK_ALERTING:
    case ISDN_LINK_CALL_RES: case ISDN_LINK_N_CONN_ACK:
        if (line->link) {
            line->state = ISDN_LINK_CALL_RES;
            l->cause = ISDN_CAUSE_OUT_OF_SERVICE;
            postDisconnect(line);
        }
        line->state = ISDN_LINK_NDISC_IND;
        post = true;
        break;
    case ISDN_LINK_CONNECTED:
        if (line->link) {
            sys_AcquireLock(&a->lock);
            pktDesc* q = l->sendQueue;
            l->sendQueue = nullptr;
            l->sendInFlight = nullptr;
            sys_ReleaseLock(&a->lock);
            // The controller is gone: nothing of the queue is still held below.
            ialReturnPackets(l, q, ISDN_EVENT_SEND_DONE, ISDN_CAUSE_OUT_OF_SERVICE);
            l->cause = ISDN_CAUSE_OUT_OF_SERVICE;
            postSimple(l, ISDN_EVENT_DISCONNECT, ISDN_CAUSE_OUT_OF_SERVICE, 0);
        }
        line->state = ISDN_LINK_NDISC_IND;
        post = true;
        break;
    case ISDN_LINK_NDISC_IND: post = true; break;
    default: break;
    }
    if (post && line->link) {
        postSimple(line->link, ISDN_EVENT_IDLE, ISDN_CAUSE_OUT_OF_SERVICE, 0);
        // Delivered from the listening state, which also unbinds the Link.
        line->state = ISDN_LINK_LISTENING;
        postSimple(line->link, ISDN_EVENT_IDLE, ISDN_CAUSE_OUT_OF_SERVICE, 0);
    }
    line->state = ISDN_LINK_DOWN;
    statsOf(line)->state = HW_LINE_DOWN;
    line->sigId = line->netId = IAL_ID_NONE;
    ialClearAwait(line);
}

// ---- data phase -------------------------------------------------------------------------------------------

void ialTransfer(iLnk* line, IalIndication* ind) {
    Link* l = line->link;
    IAL_CONTEXT* a = line->adapter;
    const uint32_t code = ind->ind;
    switch (code) {
    case ISDN_IND_HANGUP:
        if (l && !l->cause) {
            IsdnEvent ev{};
            idiIndConvert(ind, &ev, line);
            l->cause = ev.cause;
            IAL_L("Line %d ==> HANGUP `ISDN_CAUSE_0x%08lx`", line->lineIndex, static_cast<unsigned long>(ev.cause));
        }
        if (l) l->sendBroken = 1;
        ialAwaitInd(line, ISDN_IND_N_DISC, static_cast<int32_t>(line->reqTimeout + 20000));
        return;
    case ISDN_IND_N_UDATA:
        if (l && (l->attr.bearerCaps == ISDN_BC_MODEM || isdnProtocolIsPiafs(l->attr.protocol))) {
            ialModemSignal(l, ind);
            return;
        }
        if (!l || !(l->attr.protocol & 0x4))
            IAL_E("ialTransfer:Line %d Card %d Instance %d ==> protocol / frame mismatch !!", line->lineIndex,
                  line->ctrlIndex, static_cast<int>(ialAdapterIndex(a)));
        [[fallthrough]];
    case ISDN_IND_N_EDATA:
    case ISDN_IND_N_BDATA:
        if (l && l->attr.bearerCaps == ISDN_BC_MODEM) {
            ialRecvBufBack(line, ind);
            return;
        }
        [[fallthrough]];
    case ISDN_IND_N_DATA: {
        auto* buf = reinterpret_cast<pktDesc*>(ind->data);
        if (!l || !buf) return;
        buf->status = ind->error;
        IsdnEvent ev{};
        ev.event = ISDN_EVENT_RECV_DONE;
        ev.cause = ind->error;
        isdnEventSetPacket(&ev, buf);
        ialPostEvent(l, &ev);
        return;
    }
    case ISDN_IND_N_SEND_DONE: {
        const uint32_t err = ind->error;
        if (!l) return;
        // The send queue's head is read under the lock below: its line is
        // asked for while the lock is taken.
        ialPrefetch(&l->sendQueue);
        // A frame the controller refused for good (FAILURE: a return code
        // other than OK, OK_FC, a retry or a time-out) is over as well: it
        // goes back up with that cause and the next one is sent. Left at the
        // head, it held every later frame of the call.
        if (err == ISDN_CAUSE_OK || err == ISDN_CAUSE_TIMEOUT || err == ISDN_CAUSE_FAILURE) {
            if (err == ISDN_CAUSE_TIMEOUT) {
                IAL_E("Line %d ==> send timeout, card %d needs reboot", line->lineIndex, line->ctrlIndex);
                l->sendBroken = 1;
            }
            sys_AcquireLock(&a->lock);
            if (line->state == ISDN_LINK_CONNECTED) l->sendReady = l->sendBroken ? 0 : 1;
            pktDesc* head = l->sendQueue;
            const bool match = head && head->data == ind->data;
            if (match) {
                l->sendQueue = head->next;
                head->next = nullptr;
                l->sendInFlight = nullptr;
            }
            if (match && l->ilnk && l->ilnk->adapter == a) {
                // The same hold hands the next frame on.
                ialTriggerSendHeld(l);
            } else {
                sys_ReleaseLock(&a->lock);
                if (match) TriggerSend(l);
            }
            if (match) {
                head->status = err;
                IsdnEvent ev{};
                ev.event = ISDN_EVENT_SEND_DONE;
                ev.cause = err;
                isdnEventSetPacket(&ev, head);
                ialPostEvent(l, &ev);
                if (err == ISDN_CAUSE_TIMEOUT && line->state == ISDN_LINK_CONNECTED) {
                    l->cause = ISDN_CAUSE_NORMAL;
                    transferDisconnect(line);
                }
            } else if (err == ISDN_CAUSE_FAILURE) {
                IAL_E("Line %d ==> unexpected `ISDN_CAUSE_0x%lx`", line->lineIndex, static_cast<unsigned long>(err));
            } else {
                IAL_E("Line %d ==> inconsistent IAL send queue", line->lineIndex);
                l->cause = ISDN_CAUSE_NORMAL;
                if (line->state == ISDN_LINK_CONNECTED) transferDisconnect(line);
            }
            return;
        }
        if (err == ISDN_CAUSE_HARDWARE || err == ISDN_CAUSE_CABLE || err == ISDN_CAUSE_SWITCH) {
            l->cause = err;
            IAL_E("ialTransfer - Line %d ==> CABLE/SWITCH/HARDWARE `ISDN_CAUSE_0x%lx`", line->lineIndex,
                  static_cast<unsigned long>(err));
            sys_AcquireLock(&a->lock);
            // The frame came back from the controller: it may be handed up.
            if (l->sendInFlight && l->sendInFlight->data == ind->data) l->sendInFlight = nullptr;
            sys_ReleaseLock(&a->lock);
            if (line->state == ISDN_LINK_CONNECTED) transferDisconnect(line);
            return;
        }
        if (err == ISDN_CAUSE_E_AGAIN || err == ISDN_CAUSE_E_RETRY) {
            sys_AcquireLock(&a->lock);
            l->sendReady = 1;
            l->sendInFlight = nullptr;
            sys_ReleaseLock(&a->lock);
            IAL_L("ialTransfer - Line %d ==> send blocked, try later", line->lineIndex);
            return;
        }
        if (err == ISDN_CAUSE_SHUTDOWN) {
            sys_AcquireLock(&a->lock);
            pktDesc* head = l->sendQueue;
            const bool match = head && head->data == ind->data;
            if (match) {
                l->sendQueue = head->next;
                head->next = nullptr;
                l->sendInFlight = nullptr;
            }
            sys_ReleaseLock(&a->lock);
            if (match) ialReturnPackets(l, head, ISDN_EVENT_SEND_DONE, ISDN_CAUSE_SHUTDOWN);
            return;
        }
        if (err == 0) return;
        IAL_E("Line %d ==> unexpected `ISDN_CAUSE_0x%lx`", line->lineIndex, static_cast<unsigned long>(err));
        return;
    }
    default: transferDisconnect(line); return;
    }
}

void TriggerSend(Link* link) {
    iLnk* il = link->ilnk;
    if (!il) return;
    sys_AcquireLock(&il->adapter->lock);
    ialTriggerSendHeld(link);
}

void ialTriggerSendHeld(Link* link) {
    iLnk* il = link->ilnk;
    IAL_CONTEXT* a = il->adapter;
    if (!link->sendQueue) {
        sys_ReleaseLock(&a->lock);
        return;
    }
    if (il->state == ISDN_LINK_CONNECTED && !link->sendBroken) {
        pktDesc* head = nullptr;
        if (link->sendReady && !link->sendInFlight) {
            link->sendReady = 0;
            head = link->sendQueue;
            link->sendInFlight = head;
        }
        if (!head) {
            sys_ReleaseLock(&a->lock);
            return;
        }
        IAL_V("TriggerSend - Line %d, Que 0x%lx len %ld", link->lineIndex,
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(head)), static_cast<long>(head->dataLen));
        // The hold that took the frame queues its request (the line's
        // adapter is this one) and releases the lock.
        idiNetDataEnqueHeld(il, link->attr.protocol == ISDN_PROTO_X75_UI ? N_UDATA : N_DATA, head->data,
                            static_cast<int32_t>(head->dataLen));
        return;
    }
    // No sending any more: every frame not held by the controller goes back;
    // a frame sent by reference stays until its completion returns it.
    pktDesc* keep = link->sendInFlight;
    pktDesc* back = nullptr;
    pktDesc** tail = &back;
    pktDesc* rest = nullptr;
    for (pktDesc* p = link->sendQueue; p;) {
        pktDesc* next = p->next;
        p->next = nullptr;
        if (p == keep) {
            rest = p;
        } else {
            *tail = p;
            tail = &p->next;
        }
        p = next;
    }
    link->sendQueue = rest;
    sys_ReleaseLock(&a->lock);
    ialReturnPackets(link, back, ISDN_EVENT_SEND_DONE, ISDN_CAUSE_FAILURE);
}

void ialModemSignal(Link* link, IalIndication* ind) {
    iLnk* line = link->ilnk;
    IAL_CONTEXT* a = line ? line->adapter : nullptr;
    auto* buf = reinterpret_cast<pktDesc*>(ind->data);
    if (!buf) return;
    uint8_t d[24] = {};
    const uint32_t n = buf->dataLen;
    std::memcpy(d, buf->data, n < sizeof d ? n : sizeof d);
    // Parsed from the copy above, then the buffer goes back to the pool.
    if (a) sys_AcquireLock(&a->lock);
    ialRecvBufFree(link, buf);
    if (a) sys_ReleaseLock(&a->lock);
    if (n == 0) return;
    uint32_t modulation = 5, tx = 14400, rx = 14400;
    switch (d[0]) {
    case 1: IAL_L("Line %d ==> DCD off signaled", link->lineIndex); return;
    case 2:
        if (n > 9) return;
        break;
    case 4:
        if (n >= 10) {
            modulation = d[3];
            tx = rx = le::rd32(d + 6);
        }
        break;
    case 128: {
        const uint16_t r = le::rd16(d + 1);
        IAL_L("Line %d ==> PIAFS DCD on - CONNECT at %ld/%ld bit/s", link->lineIndex, static_cast<long>(r),
              static_cast<long>(r));
        ialSetSpeed(r, &link->attr);
        IsdnEvent ev{};
        ev.event = ISDN_EVENT_REASSIGN_HW;
        ev.cause = ISDN_CAUSE_OK;
        isdnEventSetReassign(&ev, &link->attr, &link->number);
        ialPostEvent(link, &ev);
        return;
    }
    default:
        IAL_E("Line %d ==> illegal signalisation 0x%x %d Bytes", link->lineIndex, d[0], static_cast<int>(n));
        return;
    }
    if (n >= 20) {
        tx = le::rd32(d + 12);
        rx = le::rd32(d + 16);
    }
    // The line monitor of the trace tool reads the connect text in this class.
    DBG_c("Line %d ==> DCD on - CONNECT %s at %ld/%ld bit/s", link->lineIndex, modulationName(modulation),
          static_cast<long>(tx), static_cast<long>(rx));
    const uint32_t txCode = ialSpeedCodeForRate(tx);
    if (!txCode) {
        IAL_L("Line %d ==> unknown connection speed %ld/%ld", link->lineIndex, static_cast<long>(tx),
              static_cast<long>(rx));
        link->attr.speed = link->attr.speedBack = 0x05000025;
    } else {
        ialSetSpeed(tx, &link->attr);
        ialSetSpeed(rx, &link->attr);
        link->attr.speed = txCode;
    }
    IsdnEvent ev{};
    ev.event = ISDN_EVENT_REASSIGN_HW;
    ev.cause = ISDN_CAUSE_OK;
    isdnEventSetReassign(&ev, &link->attr, &link->number);
    ialPostEvent(link, &ev);
}

// ---- records the call handlers leave over ------------------------------------------------------------------------

// Data that arrives in a state that takes none (the line is being cleared):
// its receive buffer goes back into the pool, from where the end of the
// call hands it up, instead of being lost with the record.
bool ialDiscardData(iLnk* line, IalIndication* ind) {
    if (!ialIsDataInd(ind->ind)) return false;
    IAL_L("Line %d ==> state 0x%lx - recv data discarded", line->lineIndex, static_cast<unsigned long>(line->state));
    ialRecvBufBack(line, ind);
    return true;
}

bool ialIsDataInd(uint32_t code) {
    return code == ISDN_IND_N_DATA || code == ISDN_IND_N_UDATA || code == ISDN_IND_N_EDATA || code == ISDN_IND_N_BDATA;
}

void ialRecvBufBack(iLnk* line, IalIndication* ind) {
    if (!line->link || !ind->data) return;
    sys_AcquireLock(&line->adapter->lock);
    ialRecvBufFree(line->link, reinterpret_cast<pktDesc*>(ind->data));
    sys_ReleaseLock(&line->adapter->lock);
}

void ialException(iLnk* line, IalIndication* ind) {
    if (ialDiscardData(line, ind) || lateNetAssign(line, ind)) return;
    Link* l = line->link;
    const uint32_t err = ind->error;
    if (err == ISDN_CAUSE_ASSIGN_KO) {
        IAL_E("Line %d ==> N_ASSIGN failed - disconnect now", line->lineIndex);
        ialSigHangup(line);
        return;
    }
    if (err == ISDN_CAUSE_TIMEOUT) {
        if (l) l->cause = ISDN_CAUSE_TIMEOUT;
        IAL_E("ialException:Line %d ==> ISDN_CAUSE_TIMEOUT", line->lineIndex);
        ialTraceMissing(line, ind->ind);
    } else if (err) {
        IAL_E("Line %d ==> state 0x%lx - unexpected `ISDN_CAUSE_0x%lx`", line->lineIndex,
              static_cast<unsigned long>(line->state), static_cast<unsigned long>(err));
        return;
    }
    switch (ind->ind) {
    case ISDN_IND_HANGUP:
        if (l && !l->cause) {
            IsdnEvent ev{};
            idiIndConvert(ind, &ev, line);
            l->cause = ev.cause;
            IAL_L("Line %d ==> State 0x%lx - HANGUP (0x%lx)", line->lineIndex, static_cast<unsigned long>(line->state),
                  static_cast<unsigned long>(ev.cause));
        }
        ialClearAwait(line);
        ialSigHangup(line);
        return;
    case ISDN_IND_INDICATE: IAL_L("Line %d ==> multiple INDICATE_IND ignored", line->lineIndex); return;
    case ISDN_IND_INFO: {
        IsdnEvent ev{};
        idiIndConvert(ind, &ev, line);
        if (ev.event == ISDN_EVENT_ALERT || ev.event == ISDN_EVENT_CHARGING || ev.event == ISDN_EVENT_DATE) {
            if (l) ialPostEvent(l, &ev);
        } else if (ev.event == ISDN_EVENT_DISCONNECT) {
            if (l && !l->cause) l->cause = ev.cause;
        } else if (ev.event) {
            IAL_L("ialException - Line %d ==> skipped `ISDN_EV_0x%lx`", line->lineIndex,
                  static_cast<unsigned long>(ev.event));
        }
        return;
    }
    case ISDN_IND_CHARGEFAC: {
        IsdnEvent ev{};
        ev.event = ISDN_EVENT_FACILITY;
        idiIndConvert(ind, &ev, line);
        if (l) ialPostEvent(l, &ev);
        return;
    }
    case ISDN_IND_SIG_REMOVED: ialCardRemoved(line); return;
    default:
        if (err == ISDN_CAUSE_TIMEOUT)
            ialSigHangup(line);
        else
            ialTraceSkipped("ialException", line, 2, ind->ind);
        return;
    }
}

// ---- events up ----------------------------------------------------------------------------------------------------

void ialPostEvent(Link* link, IsdnEvent* ev) {
    if (!link) return;
    iLnk* line = link->ilnk;
    IAL_CONTEXT* a = ialGetAdapter(link->lineId);
    HwLineStats* st = link->stats;
    const uint32_t state = line ? line->state : 0;
    switch (ev->event) {
    case ISDN_EVENT_DIALTONE:
    case ISDN_EVENT_DIALING:
    case ISDN_EVENT_RING:
        link->maxCharge = 0;
        if (st) st->sendFrames = st->recvFrames = 0;
        ev->cause = ISDN_CAUSE_OK;
        break;
    case ISDN_EVENT_PROCEEDING:
    case ISDN_EVENT_ALERT: ev->cause = ISDN_CAUSE_OK; break;
    case ISDN_EVENT_CHARGING:
        if (ev->value > link->maxCharge) {
            link->maxCharge = ev->value;
            if (state != ISDN_LINK_LISTEN_REQ) ev->event = ISDN_EVENT_CHARGETICK;
        }
        break;
    case ISDN_EVENT_CHARGETICK:
    case ISDN_EVENT_DATE:
    case ISDN_EVENT_FACILITY: break;
    case ISDN_EVENT_CONNECT:
        if (line) {
            line->maxSendFrame = IAL_MAX_SEND;
            // Receive buffers missed by an earlier call say nothing about
            // this one: its first frames are refused for the moment, not
            // thrown away.
            line->recvMiss = 0;
        }
        link->sendReady = 1;
        link->sendBroken = 0;
        link->sendInFlight = nullptr;
        ev->cause = ISDN_CAUSE_OK;
        ev->value = link->lineIndex;
        isdnEventSetConnectNumber(ev, &link->number);
        if (st) {
            st->state = HW_LINE_CONNECTED;
            st->speed = link->attr.speed;
            st->sendBytes = st->recvBytes = 0;
            st->totalConn += 1;
        }
        break;
    case ISDN_EVENT_DISCONNECT:
        switch (state) {
        case ISDN_LINK_CONNECTED: case ISDN_LINK_PROCEED: case ISDN_LINK_N_CONNECT_WAIT: case ISDN_LINK_N_CONNECT:
        case ISDN_LINK_CONN_ACK_WAIT: case ISDN_LINK_ALERTING: case ISDN_LINK_CALL_RES: case ISDN_LINK_N_CONN_ACK:
        case ISDN_LINK_DISCONNECTING: break;
        default: IAL_L("Line %d ==> skip multiple DISCONNECT", link->lineIndex); return;
        }
        link->listenCaps = 0;
        if (link->maxCharge > ev->value) ev->value = link->maxCharge;
        link->maxCharge = ev->value;
        if (ev->cause == ISDN_CAUSE_CABLE) {
            char lineText[16];
            std::snprintf(lineText, sizeof lineText, "ISDN%u", static_cast<unsigned>(link->lineIndex) + 1);
            uint32_t number = 0, nameLength = 0;
            char* name = nullptr;
            void* cfglib = nullptr;
            wmpGetInstance(a ? ialAdapterIndex(a) : 0, &number, &name, &nameLength, &cfglib);
            DBG_EVENT(EVENT_LAYER1_LOST, lineText, name ? name : "", static_cast<const char*>(nullptr));
            ev->cause = ISDN_CAUSE_HARDWARE;
        } else if (ev->cause == ISDN_CAUSE_SWITCH) {
            ev->cause = ISDN_CAUSE_HARDWARE;
        }
        link->sendReady = 0;
        link->cause = ev->cause;
        if (st) st->state = HW_LINE_DISCONNECTING;
        break;
    case ISDN_EVENT_IDLE:
        if (link->maxCharge > ev->value) ev->value = link->maxCharge;
        link->maxCharge = ev->value;
        if (!line) {
            IAL_L("Line %d ==> Empty - skip multiple IDLE", link->lineIndex);
            return;
        }
        if (state == ISDN_LINK_LISTENING) {
            ev->cause = link->cause ? link->cause : ev->cause;
            if (link->maxCharge && st) {
                st->lastCharge = link->maxCharge;
                st->totalCharge += link->maxCharge;
                IAL_L("Line %d ==> called '%s' - Charging %ld / total %ld", link->lineIndex, link->number.number,
                      static_cast<long>(st->lastCharge), static_cast<long>(st->totalCharge));
            }
            link->maxCharge = 0;
            if (st) st->state = HW_LINE_IDLE;
            if (a) sys_AcquireLock(&a->lock);
            pktDesc* lent = a ? takeBackLent(a, line) : nullptr;
            line->link = nullptr;
            link->ilnk = nullptr;
            if (a) sys_ReleaseLock(&a->lock);
            ialReturnPackets(link, lent, ISDN_EVENT_RECV_DONE, ISDN_CAUSE_SHUTDOWN);
            break;
        }
        if (state == ISDN_LINK_NDISC_IND || state == ISDN_LINK_HANGUP_IND || state == ISDN_LINK_IDLE) {
            if (st) st->state = HW_LINE_ASSIGNED;
            if (a) sys_AcquireLock(&a->lock);
            pktDesc* sends = link->sendQueue;
            pktDesc* recvs = link->recvPool;
            link->sendQueue = nullptr;
            link->recvPool = nullptr;
            link->sendInFlight = nullptr;
            // A buffer reserved for a receive whose copy never came is this
            // Link's as well: it goes back with the pool.
            if (line->copyBuf) {
                line->copyBuf->next = recvs;
                recvs = line->copyBuf;
                line->copyBuf = nullptr;
                line->copyDesc = IdiBuffer{};
            }
            if (a) sys_ReleaseLock(&a->lock);
            ialReturnPackets(link, sends, ISDN_EVENT_SEND_DONE, ISDN_CAUSE_SHUTDOWN);
            ialReturnPackets(link, recvs, ISDN_EVENT_RECV_DONE, ISDN_CAUSE_SHUTDOWN);
            return;
        }
        IAL_L("Line %d ==> skip multiple IDLE", link->lineIndex);
        return;
    case ISDN_EVENT_REASSIGN_HW: {
        connAttr at{};
        isdnEventGetReassign(ev, &at, nullptr);
        if (st) st->speed = at.speed;
        break;
    }
    case ISDN_EVENT_SEND_DONE:
    case ISDN_EVENT_RECV_DONE:
        if (ev->cause == ISDN_CAUSE_OK && st) {
            pktDesc* p = isdnEventPacket(ev);
            if (ev->event == ISDN_EVENT_SEND_DONE) {
                st->sendFrames += 1;
                st->sendBytes += p ? p->dataLen : 0;
            } else {
                st->recvFrames += 1;
                st->recvBytes += p ? p->dataLen : 0;
            }
        }
        break;
    default:
        IAL_E("Line %d ==> IAL - illegal event 0x%lx", link->lineIndex, static_cast<unsigned long>(ev->event));
        break;
    }
    if (!link->cb.cbHandler) {
        IAL_E("Line %d ==> IAL - (Null) callback installed !!", link->lineIndex);
        return;
    }
    if (ev->event & link->cb.eventMask & 0x7FFF) {
        if (ev->cause != ISDN_CAUSE_SHUTDOWN)
            IAL_V("Line %d ==> IAL - deliver `ISDN_EV_0x%lx`", link->lineIndex, static_cast<unsigned long>(ev->event));
        link->cb.cbHandler(ev, link->cb.context);
    } else {
        if (ev->event == ISDN_EVENT_RING) ev->cause = ISDN_CAUSE_IGNORE;
        IAL_V("Line %d ==> IAL - skip `ISDN_EV_0x%lx`/0x%lx", link->lineIndex, static_cast<unsigned long>(ev->event),
              static_cast<unsigned long>(link->cb.eventMask));
    }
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
