// Card trace of the active controllers.
#include "xdi/card_trace.h"

#include "xdi/man_element.h"

#include "platform/ndis.h"
#include "sys/base/dbg.h"
#include "sys/base/drv_man.h"
#include "sys/base/drv_man_os.h"
#include "sys/wmp/cardtype.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Switches on the trace output of registered boards and passes the card's records to the debug
// driver. Registration derives the trace variables from the debug mask, prints the start-up log
// and assigns a management entity; the answer to that assign starts the variables going out, one
// request per answer. Later mask changes, told by notify or noticed at an indication, queue the
// variables they affect. A stop steers the entity towards REMOVE and waits until it is idle. These
// paths meet in `state` and `pending`, which the board's lock guards once the board is registered.
constexpr uint8_t kManTraceInd = 4;
constexpr uint8_t kManCombiInd = 9;
constexpr uint8_t kManEventOn = 5;

// The entity takes one request at a time: in kRequesting a write is unanswered, in kAssigned the
// entity is free for the next. kRemoveWhileAssigning and kRemoving belong to a stop that still
// waits for an answer.
constexpr uint32_t kIdle = 0;
constexpr uint32_t kAssigning = 1;
constexpr uint32_t kRemoveWhileAssigning = 2;
constexpr uint32_t kAssigned = 3;
constexpr uint32_t kRequesting = 4;
constexpr uint32_t kRemoving = 5;

constexpr size_t kReceiveArea = 2148;
constexpr size_t kCombiArea = 4296;
// 18 bytes in front plus 128 of data, the same 128 as kMaxLogLength.
constexpr size_t kXlogBlock = 146;
constexpr size_t kXlogData = 18;
constexpr uint32_t kMaxLogLength = 128;
// The top four mask bits do not count as a change; only the low 28 drive trace variables.
constexpr uint32_t kDriverBits = 0xF0000000u;
constexpr uint32_t kBoardBits = 0x0FFFFFFFu;
constexpr uint32_t kTextClass = 0x400;
constexpr uint32_t kRecordClass = 0x600;

const uint8_t kAssignElement[11] = {0x19, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC8, 0x10, 0x00};

// The trace variables in the order they are written.
enum Row : uint32_t {
    // The value is both the row's bit in `pending` and its index in kPaths and kNames, so enum and
    // tables must stay in step. The lowest pending bit is sent first, which puts the log buffer
    // event behind the other variables.
    kEventEnable,
    kBTs,
    kBCh,
    kLineTs,
    kLineCh,
    kEyeTs,
    kEyeCh,
    kAudioTs,
    kAudioCh,
    kMiscTxt,
    kRbs,
    kLogBuffer,
    kRows
};
const char* const kPaths[kRows] = {"Trace\\Event Enable",    "Trace\\B-TS# Enable",    "Trace\\B-Ch# Enable",
                                   "Trace\\Line Side B-TS#", "Trace\\Line Side B-Ch#", "Trace\\EyeTS# Enable",
                                   "Trace\\EyeCh# Enable",   "Trace\\AudioTS# Enable", "Trace\\AudioCh# Enable",
                                   "Trace\\Misc Txt Mask",   "Config\\Robbed Bit\\Debug", "Trace\\Log Buffer"};
const char* const kNames[kRows] = {"Event Enable",    "B-TS# Enable",  "B-Ch# Enable",    "Line Side B-TS#",
                                   "Line Side B-Ch#", "EyeTS# Enable", "EyeCh# Enable",   "AudioTS# Enable",
                                   "AudioCh# Enable", "Misc Txt Mask", "Rbs debug",       "Log Buffer"};

// One slot per board. The callback finds it by the index in e.user[0], and requests point into its
// buffers, so a slot must stay in place while an answer can still come.
struct CardTraceBoard {
    uint32_t inUse;
    uint32_t instance;
    DbgRegisterEntry registration;
    IdiRequestFunc request;
    uint32_t cardType;
    uint32_t controllers;
    uint32_t channels;
    uint32_t controller;
    uint32_t serial;
    // The mask the variables were last derived from; derive compares the current one against it.
    uint32_t appliedMask;
    uint32_t state;
    uint32_t pending;
    uint32_t eventEnable;
    uint32_t bChEnable;
    uint8_t bTsEnable[8];
    uint32_t eyeChEnable;
    uint8_t eyeTsEnable[8];
    uint32_t audioChEnable;
    uint8_t audioTsEnable[8];
    uint32_t lineSideBCh;
    uint8_t lineSideBTs[8];
    uint32_t maxLogLength;
    uint32_t miscTxtMask;
    uint32_t rbsDebug;
    // Shared with the debug driver, which fills in dbg_prt at registration and may change dbgMask
    // afterwards.
    DbgHandle handle;
    // The debug driver gets its address through reserved160; derive refreshes the values at 16, 24
    // and 28.
    uint8_t extension[32];
    SysLock lock;
    ENTITY e;
    IdiBuffer xbuf;
    IdiBuffer rbuf;
    uint8_t xarea[kXdiManTransmitArea];
    uint8_t rarea[kReceiveArea];
    uint8_t combi[kCombiArea];
    // Handed to `request` cast to an ENTITY, hence the alignment.
    alignas(8) uint8_t xlog[kXlogBlock];
    // Makes forward drop the first record after a registration or a reset.
    uint32_t skipNextTrace;
    // A stop came while a request was outstanding (state 4): the entity
    // takes no second request before its answer, so the REMOVE follows it.
    uint32_t removeAfterAnswer;
};

CardTraceBoard g_boards[kCardTraceBoards];

bool isAnalog(uint32_t type) {
    switch (type) {
    case 77: case 78: case 89: case 90: case 92: case 93: return true;
    default: return type >= 104 && type <= 109;
    }
}

// Compares addresses without reading through the handle, so a stale or foreign pointer gives null.
// A free slot still matches, which is why callers test inUse as well.
CardTraceBoard* boardOf(void* handle) {
    for (CardTraceBoard& b : g_boards)
        if (&b == handle) return &b;
    return nullptr;
}

const char* boardName(const CardTraceBoard* b) {
    return b->handle.drvName;
}

// Prints through the maintenance driver's entry of the board.
void boardPrint(CardTraceBoard* b, uint32_t cls, const char* format, ...) {
    if (!b->handle.dbg_prt) return;
    va_list ap;
    va_start(ap, format);
    b->handle.dbg_prt(b->handle.id, cls, format, ap);
    va_end(ap);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

bool bit(uint32_t mask, unsigned n) {
    return (mask >> n) & 1u;
}

// Derives the trace variables from the board mask: the rows whose bits
// changed since the applied mask (every row when `all`) become pending.
void derive(CardTraceBoard* b, bool all) {
    uint32_t board = b->handle.dbgMask;
    uint32_t ch = (board ^ b->appliedMask) & kBoardBits;
    auto set = [&](unsigned n) { return bit(board, n); };
    auto changed = [&](unsigned n) { return bit(ch, n); };
    uint32_t due = 0;
    auto mark = [&](Row r, bool d) {
        if (all || d) due |= 1u << r;
    };
    auto ones = [](uint8_t* v, bool on) { std::memset(v, on ? 0xFF : 0, 8); };

    mark(kEventEnable, ch & 0xFFu);
    b->eventEnable = board & 0xFFu;

    // The time slot mask needs bits 12 and 15 together, so a flip of one counts while the other is
    // set: going from 0x1000 to 0x9000 queues kBTs with all ones.
    mark(kBTs, (set(12) && changed(15)) || (set(15) && changed(12)));
    ones(b->bTsEnable, set(12) && set(15));
    // Clearing bit 15 alone queues the channel mask again behind the emptied time slot mask:
    // 0x9000 to 0x1000 sends eight zero bytes, then 0x7FFFFFFF.
    mark(kBCh, changed(12) || ((due >> kBTs & 1u) && !(set(12) && set(15)) && set(12)));
    b->bChEnable = set(12) ? 0x7FFFFFFFu : 0;

    // The same scheme with bit 14 added: time slots need bits 12, 14 and 15, channels need 12 and
    // 14.
    mark(kLineTs, (set(12) && set(14) && changed(15)) || (set(12) && set(15) && changed(14)) ||
                      (set(14) && set(15) && changed(12)));
    ones(b->lineSideBTs, set(12) && set(14) && set(15));
    mark(kLineCh, (set(12) && changed(14)) || (set(14) && changed(12)) ||
                      ((due >> kLineTs & 1u) && !set(15) && set(12) && set(14)));
    b->lineSideBCh = set(12) && set(14) ? 0x7FFFFFFFu : 0;

    // Bit 6 drives eye and audio alike: 0x40 enables the channels, 0x8040 the time slots as well.
    bool tsDue = (set(6) && changed(15)) || (set(15) && changed(6));
    bool chDue = changed(6) || (tsDue && !(set(6) && set(15)) && set(6));
    mark(kEyeTs, tsDue);
    mark(kEyeCh, chDue);
    mark(kAudioTs, tsDue);
    mark(kAudioCh, chDue);
    ones(b->eyeTsEnable, set(6) && set(15));
    ones(b->audioTsEnable, set(6) && set(15));
    b->eyeChEnable = b->audioChEnable = set(6) ? 0x7FFFFFFFu : 0;

    // A change in any of bits 8 to 11 queues the value, though bit 8 alone decides it.
    mark(kMiscTxt, ch & 0xF00u);
    b->miscTxtMask = set(8) ? 0xFFFFFFFFu : 0;
    mark(kRbs, ch & 0x0FFF0000u);
    // Bits 16 to 27 as a number: a mask of 0x01230000 gives 0x123.
    b->rbsDebug = (board >> 16) & 0xFFFu;
    // This row switches an event on and carries no value, so a mask change does not repeat it.
    if (all) due |= 1u << kLogBuffer;

    // Added to what is still unsent, so rows queued during an outstanding request are kept.
    b->pending |= due;
    // The low 28 bits are taken over and the top four stay as they were, in the handle too:
    // 0x10000000 applied and 0x20000012 asked for give 0x10000012.
    b->appliedMask = (b->appliedMask & kDriverBits) | (board & kBoardBits);
    b->handle.dbgMask = b->appliedMask;
    put32(b->extension + 16, b->miscTxtMask);
    put32(b->extension + 24, b->bChEnable);
    put32(b->extension + 28, b->maxLogLength);
}

void hex8(char* out, const uint8_t* v) {
    for (int i = 0; i < 8; ++i) std::snprintf(out + 2 * i, 3, "%02x", v[i]);
}

// Sends the first pending variable (state 4); nothing when none is pending.
void sendNext(CardTraceBoard* b) {
    // With `pending` at 0x805, kEventEnable goes now, then kBCh and kLogBuffer, each after the
    // answer to the one before. The caller holds the lock and has already set kRequesting.
    uint32_t r = 0;
    while (r < kRows && !(b->pending >> r & 1u)) ++r;
    if (r == kRows) return;
    int n = int(b->instance);
    uint8_t value[8];
    // Four bytes for a word, eight for a time slot mask, none for the log buffer event.
    size_t length = 4;
    const char* path = kPaths[r];
    char text[17];
    auto word = [&](uint32_t v) {
        put32(value, v);
        DBG_3("[CardTrace %d]: Set '%s' to 0x%x", n, kNames[r], v);
    };
    auto bytes = [&](const uint8_t* v) {
        std::memcpy(value, v, 8);
        length = 8;
        hex8(text, v);
        DBG_3("[CardTrace %d]: Set '%s' to %s", n, kNames[r], text);
    };
    switch (r) {
    case kEventEnable: word(b->eventEnable); break;
    case kBTs: bytes(b->bTsEnable); break;
    case kBCh: word(b->bChEnable); break;
    case kLineTs: bytes(b->lineSideBTs); break;
    case kLineCh: word(b->lineSideBCh); break;
    case kEyeTs: bytes(b->eyeTsEnable); break;
    case kEyeCh: word(b->eyeChEnable); break;
    case kAudioTs: bytes(b->audioTsEnable); break;
    case kAudioCh: word(b->audioChEnable); break;
    case kMiscTxt: word(b->miscTxtMask); break;
    case kRbs:
        if (b->cardType == 0) DBG_E("[CardTrace %d]: Missing cardType information!", n);
        put32(value, b->rbsDebug);
        // Analog cards take the same value under another path. An unknown type of 0 is logged and
        // uses the path from the table.
        if (b->cardType && isAnalog(b->cardType)) {
            path = "Config\\POTS\\Debug";
            DBG_3("[CardTrace %d]: Set 'Rbs (Analog) debug' to 0x%x", n, b->rbsDebug);
        } else {
            DBG_3("[CardTrace %d]: Set 'Rbs debug' to 0x%x", n, b->rbsDebug);
        }
        break;
    default:
        length = 0;
        DBG_3("[CardTrace %d]: Set 'Log Buffer' event", n);
        break;
    }
    size_t total = xdiManElement(b->xarea, sizeof b->xarea, path, std::strlen(path), value, length);
    // Covers just the value now in xarea: if a later derive sets the bit again, the newer value
    // follows in its own request.
    b->pending &= ~(1u << r);
    b->xbuf = IdiBuffer{uint16_t(total), {}, b->xarea};
    b->e.XBufs = &b->xbuf;
    b->e.XCount = 1;
    b->e.Req = r == kLogBuffer ? kManEventOn : MAN_WRITE;
    b->e.ReqCh = 0;
    b->request(&b->e);
}

void callback(ENTITY* e);

// The caller holds the lock. The state is set before the request so that the answer is read as
// that of the assign, and a REMOVE left over from an earlier stop is forgotten.
void assignEntity(CardTraceBoard* b) {
    b->state = kAssigning;
    b->removeAfterAnswer = 0;
    std::memcpy(b->xarea, kAssignElement, sizeof kAssignElement);
    xdiManPrepareAssign(&b->e, callback, b->instance, &b->xbuf, b->xarea, uint16_t(sizeof kAssignElement), &b->rbuf,
                        b->rarea, uint16_t(kReceiveArea - 1));
    b->request(&b->e);
}

// Reuses xarea and xbuf, so no earlier request may still be using them. user[0] is written again
// because the callback finds the board by it.
void sendRemove(CardTraceBoard* b) {
    b->xarea[0] = 0;
    b->xbuf = IdiBuffer{1, {}, b->xarea};
    b->e.XBufs = &b->xbuf;
    b->e.XCount = 1;
    b->e.RNum = 0;
    b->e.user[0] = uint16_t(b->instance);
    b->e.Req = REMOVE;
    b->e.ReqCh = 0;
    b->request(&b->e);
}

// One card trace record: an 8-byte header of four u16 (first, second, data
// length, fourth) and its data, at most `available` bytes in all.
void forward(CardTraceBoard* b, uint8_t* record, size_t available) {
    // A record shorter than its header, or one that claims more data than arrived, is dropped
    // before its fields are used.
    if (available < 8 || size_t(get16(record + 4)) + 8 > available) {
        DBG_E("[CardTrace %d]: trace record of %d bytes claims %d data bytes - dropped", int(b->instance),
              int(available), available >= 8 ? int(get16(record + 4)) : -1);
        return;
    }
    if (b->skipNextTrace) {
        b->skipNextTrace = 0;
        return;
    }
    if (!b->handle.dbg_prt) return;
    // Both are read before the header is rewritten, since `first` moves onto the length: 34 12 78
    // 56 10 00 becomes 02 00 78 56 34 12, and the length passed on is 16 + 8 = 24.
    uint16_t first = get16(record);
    uint16_t length = get16(record + 4);
    record[0] = 2;
    record[1] = 0;
    record[4] = uint8_t(first);
    record[5] = uint8_t(first >> 8);
    // For this class the format pointer carries the binary record and the single argument its
    // length, so the record is not text to be formatted.
    boardPrint(b, kRecordClass, reinterpret_cast<const char*>(record), unsigned(length) + 8u);
}

// An element is a type byte, a 16-bit length and the data, followed by one more byte: a length of
// 12 puts the data at 3 to 14 and the next element at 16. A type of 0 or fewer than four bytes
// left ends the walk.
void combined(CardTraceBoard* b, uint8_t* p, size_t n) {
    while (n > 3 && p[0] != 0) {
        size_t length = get16(p + 1);
        if (length + 3 > n) {
            DBG_E("[CardTrace %d]: combined element of %d bytes in %d - dropped", int(b->instance), int(length),
                  int(n));
            return;
        }
        if (p[0] == 4) forward(b, p + 3, length);
        // Held to `n`, because the last element may lack the extra byte and `n` is unsigned and
        // would wrap.
        size_t step = length + 4 < n ? length + 4 : n;
        p += step;
        n -= step;
    }
}

// Takes both the answers and the indications of the entity. An answer moves the state on; an
// indication comes first to be given a buffer and again when the data has been copied there. Each
// exit leaves the lock itself, so a new return must do so too.
void callback(ENTITY* e) {
    uint32_t n = e->user[0];
    if (n >= kCardTraceBoards) {
        DBG_E("[CardTrace ?] Illegal instance '%d' in callback", int(n));
        xdiManDiscard(e);
        return;
    }
    CardTraceBoard* b = &g_boards[n];
    vesk_os_lock_enter(&b->lock, nullptr, "CardTrace");
    if (e->RState == IDI_RSTATE_RC) {
        uint8_t rc = e->Rc;
        e->Rc = 0;
        switch (b->state) {
        case kAssigning:
            // Goes straight to kRequesting, because registration and reset queue every variable
            // before they assign.
            if (rc == ASSIGN_OK) {
                b->state = kRequesting;
                DBG_V("[CardTrace %d]: ID assigned, Id=%d", int(n), e->Id);
                sendNext(b);
            } else {
                b->state = kIdle;
                DBG_E("[CardTrace %d]: Failed to assign management instance", int(n));
            }
            break;
        case kRemoveWhileAssigning:
            // A refused assign left nothing to remove: a REMOVE of the
            // unassigned entity would reach the card as a new assign.
            if (rc != ASSIGN_OK) {
                b->state = kIdle;
                break;
            }
            b->state = kRemoving;
            sendRemove(b);
            break;
        case kRemoving:
            // The first answer in this state belongs to the write that was outstanding at the
            // stop. The REMOVE follows it now, and the next answer leads to kIdle.
            if (b->removeAfterAnswer) {
                b->removeAfterAnswer = 0;
                sendRemove(b);
                break;
            }
            b->state = kIdle;
            break;
        case kRequesting:
            // Rows queued while the request was out are sent before the entity counts as free.
            if (b->pending)
                sendNext(b);
            else
                b->state = kAssigned;
            break;
        default: break;
        }
        vesk_os_lock_leave(&b->lock, nullptr, "CardTrace");
        return;
    }
    uint8_t ind = e->Ind;
    if (b->state == kAssigned || b->state == kRequesting) {
        if (e->RState != IDI_RSTATE_COPIED) {
            // Combined indications hold several elements and get the larger area.
            bool combi = ind == kManCombiInd;
            size_t area = combi ? kCombiArea : kReceiveArea;
            b->rbuf = IdiBuffer{uint16_t(area), {}, combi ? b->combi : b->rarea};
            e->RBufs = &b->rbuf;
            e->RNum = 1;
            // Data that does not fit is refused as a whole, with no buffer offered, so no cut-off
            // record is parsed later.
            if (e->RDataLen > area) {
                e->RNum = 0;
                e->RNR = IDI_RNR_DISCARD;
            }
            vesk_os_lock_leave(&b->lock, nullptr, "CardTrace");
            return;
        }
        // The length after the copy, held to the size of the area before it is used as a limit for
        // parsing.
        size_t got = b->rbuf.length;
        if (ind == kManCombiInd) {
            combined(b, b->combi, got < kCombiArea ? got : kCombiArea);
        } else if (ind == kManTraceInd) {
            forward(b, b->rarea, got < kReceiveArea ? got : kReceiveArea);
        }
    } else if (e->RState != IDI_RSTATE_COPIED) {
        // No trace is wanted while the entity is being assigned or removed, so the data is
        // refused.
        e->RNum = 0;
        e->RNR = IDI_RNR_DISCARD;
        vesk_os_lock_leave(&b->lock, nullptr, "CardTrace");
        return;
    }
    e->Ind = 0;
    // Also catches a mask that changed without a call to notify.
    if (b->handle.dbgMask != b->appliedMask) derive(b, false);
    // In kRequesting nothing is sent here; the answer still to come picks the queued rows up.
    if (b->state == kAssigned && b->pending) {
        b->state = kRequesting;
        sendNext(b);
    }
    vesk_os_lock_leave(&b->lock, nullptr, "CardTrace");
}

// The debug driver passes the address of the board's handle member and not that of the slot, so
// boardOf does not serve here.
void notify(void* handle) {
    CardTraceBoard* b = nullptr;
    for (CardTraceBoard& x : g_boards)
        if (x.inUse && &x.handle == handle) b = &x;
    if (!b) {
        DBG_E("[CardTrace ?]: Illegal context in qalvern notify");
        return;
    }
    DBG_3("[CardTrace %d]: Notify from debug driver, mask changed to %x", int(b->instance), b->handle.dbgMask);
    vesk_os_lock_enter(&b->lock, nullptr, "CardTrace notify");
    derive(b, false);
    // Only a free entity gets a request now; otherwise the rows wait in `pending` for the next
    // answer.
    if (b->pending && b->state == kAssigned) {
        b->state = kRequesting;
        sendNext(b);
    }
    vesk_os_lock_leave(&b->lock, nullptr, "CardTrace notify");
}

// The card's start-up log: its microcode version and the records it kept
// from the start, through the PCM exchange.
void xlogStartup(CardTraceBoard* b) {
    const CardProperties* row = cardPropertiesOf(b->cardType);
    if (!row || row->cardFamily != CARD_FAMILY_ACTIVE) {
        boardPrint(b, kTextClass, "******** Skip XLOG Startup Sequence (%s) ******** ", boardName(b));
        return;
    }
    boardPrint(b, kTextClass, "******** XLOG Startup Sequence (%s) ******** ", boardName(b));
    uint64_t start = 0;
    NdisGetCurrentSystemTime(&start);
    uint8_t* x = b->xlog;
    auto send = [&](uint8_t sub) {
        // The block carries the request and its answer, so it is cleared and filled anew for each
        // exchange. Results are read from it as soon as `request` returns.
        std::memset(x, 0, kXlogBlock);
        x[0] = 0;
        x[1] = IDI_SYNC_REQ_PCM2;
        x[2] = sub;
        x[3] = 0;
        b->request(reinterpret_cast<ENTITY*>(x));
    };
    send(14);
    if (x[3] != 0 && x[2] == 0) {
        // One byte longer than the data area, so that a text filling all 128 bytes still gets its
        // terminator.
        char version[kXlogBlock - kXlogData + 1];
        size_t n = strnlen(reinterpret_cast<const char*>(x + kXlogData), kXlogBlock - kXlogData);
        std::memcpy(version, x + kXlogData, n);
        version[n] = 0;
        boardPrint(b, kTextClass, "Microcode Version: %s", version);
        for (;;) {
            send(1);
            // 0xFF with x[2] at zero marks a record; any other answer ends the log.
            if (x[3] != 0xFF || x[2] != 0) break;
            // Read as signed, so a length with its top bit set fails the check as negative. A bad
            // record is dropped and the loop goes on to the next.
            int16_t length = int16_t(get16(x + 10));
            if (length < 0 || size_t(length) > kXlogBlock - kXlogData)
                DBG_E("[CardTrace %d]: XLOG record of %d bytes - dropped", int(b->instance), int(length));
            else
                boardPrint(b, kRecordClass, reinterpret_cast<const char*>(x + kXlogData), unsigned(length));
            uint64_t now = 0;
            NdisGetCurrentSystemTime(&now);
            // Keeps a card that does not run out of records from holding up the caller.
            if (now - start >= 30000000ull) break; // 3 s in 100 ns units
        }
    }
    boardPrint(b, kTextClass, "******** End of XLOG Startup Sequence (%s) ******** ", boardName(b));
}

// Returns once the state is idle or the wait has run out. It sleeps between looks, so call it at
// passive level and without the board's lock, which the callback needs to move the state on.
void stopAndWait(CardTraceBoard* b, const char* what) {
    vesk_os_lock_enter(&b->lock, nullptr, "CardTrace stop");
    DBG_V("[CardTrace %d]: %s Board, State = %d", int(b->instance), what, int(b->state));
    bool remove = false;
    if (b->state == kAssigning) {
        // There is no assigned entity to remove yet, so the callback sends the REMOVE when the
        // assign succeeds.
        b->state = kRemoveWhileAssigning;
    } else if (b->state == kRequesting) {
        b->state = kRemoving;
        b->removeAfterAnswer = 1;
    } else if (b->state != kIdle) {
        b->state = kRemoving;
        remove = true;
    }
    vesk_os_lock_leave(&b->lock, nullptr, "CardTrace stop");
    if (remove) sendRemove(b);
    for (int i = 0;; ++i) {
        vesk_os_lock_enter(&b->lock, nullptr, "CardTrace wait");
        uint32_t state = b->state;
        vesk_os_lock_leave(&b->lock, nullptr, "CardTrace wait");
        if (state == kIdle) return;
        // Twenty sleeps of 50 ms have passed by now, about one second in all.
        if (i == 20) {
            DBG_E("[CardTrace %d]: %s Board, still in State = %d", int(b->instance), what, int(state));
            return;
        }
        NdisMSleep(50000);
    }
}

} // namespace

// Returns the slot as the handle for the other calls, or null when an entry point is missing, the
// slots are used up or the debug driver does not take the board.
void* RegisterBoardTracing(DbgRegisterEntry registration, IdiRequestFunc request, const char* shortName,
                           uint32_t cardType, uint32_t controller, uint32_t serial, uint32_t initialMask) {
    if (!registration || !request) return nullptr;
    uint32_t i = 0;
    while (i < kCardTraceBoards && g_boards[i].inUse) ++i;
    if (i == kCardTraceBoards) return nullptr;
    CardTraceBoard* b = &g_boards[i];
    std::memset(static_cast<void*>(b), 0, sizeof *b);
    b->inUse = 1;
    b->instance = i;
    b->registration = registration;
    b->request = request;
    const CardProperties* row = cardPropertiesOf(cardType);
    b->cardType = cardType;
    b->controllers = row ? row->controllers : 0;
    b->channels = row ? row->bChannels : 0;
    b->controller = controller;
    b->serial = serial;
    b->appliedMask = initialMask & kDriverBits;
    b->handle.dbgMask = initialMask;
    b->skipNextTrace = 1;
    b->maxLogLength = kMaxLogLength;
    // Queues every variable whatever the mask, so the new entity starts with a full set of values.
    derive(b, true);
    vesk_os_lock_init(&b->lock, "CardTrace");

    char name[sizeof b->handle.drvName + 1];
    const char* key = shortName ? shortName : "";
    // Boards with several controllers and software boards carry the controller number: key ABCDE
    // with controller 2 gives "Adapter ABCD-2".
    if ((row && row->controllers > 1) || (row && row->busType == CARD_BUS_SOFTWARE))
        std::snprintf(name, sizeof name, "Adapter %.4s-%u", key, controller);
    else
        std::snprintf(name, sizeof name, "Adapter %.4s", key);
    char text[64];
    std::snprintf(text, sizeof text, "%s #%u", row && row->modelName ? row->modelName : "", serial);
    DBG_V("[CardTrace %d]: Register Board <%s>", int(i), name);

    // Saved across the memset, which would otherwise wipe the mask that derive has just settled.
    uint32_t mask = b->handle.dbgMask;
    std::memset(&b->handle, 0, sizeof b->handle);
    b->handle.interfaceVersion = 2;
    b->handle.id = 0xFFFF;
    b->handle.dbgMask = mask;
    std::memcpy(b->handle.drvName, name, std::strlen(name) < 16 ? std::strlen(name) : 16);
    std::snprintf(b->handle.drvTag, sizeof b->handle.drvTag, "%s", text);
    put32(b->extension, 1);
    put32(b->extension + 4, 0);
    void (*entry)(void*) = notify;
    // Copied as bytes, since the byte array need not be aligned for a pointer.
    std::memcpy(b->extension + 8, &entry, sizeof entry);
    put32(b->extension + 16, b->miscTxtMask);
    put32(b->extension + 20, 0xFFFF);
    put32(b->extension + 24, b->bChEnable);
    put32(b->extension + 28, b->maxLogLength);
    b->handle.reserved160 = uint64_t(reinterpret_cast<uintptr_t>(b->extension));
    registration(kDbgRegisterMarker, &b->handle);
    // A dbg_prt still empty after the call means the board was not accepted, so the lock and the
    // slot are given back.
    if (!b->handle.dbg_prt) {
        DBG_E("[CardTrace %d]: Register Board <%s> failed", int(i), name);
        vesk_os_lock_free(&b->lock, "CardTrace");
        std::memset(static_cast<void*>(b), 0, sizeof *b);
        return nullptr;
    }
    // Printed ahead of the assign, so the kept records come before the live trace.
    xlogStartup(b);
    vesk_os_lock_enter(&b->lock, nullptr, "CardTrace register");
    assignEntity(b);
    vesk_os_lock_leave(&b->lock, nullptr, "CardTrace register");
    return b;
}

// Removes the entity but keeps the slot and its debug driver registration, so that
// ResetBoardTracing can assign a new one.
void StopBoardTracing(void* handle) {
    CardTraceBoard* b = boardOf(handle);
    if (!b) {
        DBG_E("[CardTrace]: StopBoardTracing called with wrong handle");
        return;
    }
    if (b->inUse) stopAndWait(b, "Stop");
}

// The entity goes first, since its records print through the handle that dbg_end gets next.
// Clearing the slot comes last and frees it for another registration.
void UnregisterBoardTracing(void* handle) {
    CardTraceBoard* b = boardOf(handle);
    if (!b) {
        DBG_E("[CardTrace]: UnregisterBoardTracing called with wrong handle");
        return;
    }
    if (!b->inUse) return;
    stopAndWait(b, "Unregister");
    if (b->handle.dbg_end) b->handle.dbg_end(&b->handle);
    vesk_os_lock_free(&b->lock, "CardTrace");
    std::memset(static_cast<void*>(b), 0, sizeof *b);
}

// Starts over with a new entity: every variable is queued again and the start-up log is printed
// again. An entity still open is not removed here, so ending it beforehand is up to the caller.
void ResetBoardTracing(void* handle) {
    CardTraceBoard* b = boardOf(handle);
    if (!b) {
        DBG_E("[CardTrace]: ResetBoardTracing called with wrong handle");
        return;
    }
    if (!b->inUse) return;
    vesk_os_lock_enter(&b->lock, nullptr, "CardTrace reset");
    b->skipNextTrace = 1;
    b->maxLogLength = kMaxLogLength;
    b->appliedMask = ~b->handle.dbgMask & kDriverBits;
    b->pending = 0;
    derive(b, true);
    vesk_os_lock_leave(&b->lock, nullptr, "CardTrace reset");
    xlogStartup(b);
    vesk_os_lock_enter(&b->lock, nullptr, "CardTrace reset");
    assignEntity(b);
    vesk_os_lock_leave(&b->lock, nullptr, "CardTrace reset");
}

// Gives -1 for a foreign handle or a free slot. The state is read without the lock, so it is only
// a snapshot.
int cardTraceState(const void* handle) {
    for (const CardTraceBoard& b : g_boards)
        if (&b == handle) return b.inUse ? int(b.state) : -1;
    return -1;
}
