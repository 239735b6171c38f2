// Management interface: entity slots, the soft DPC, the tree walker and the
// management elements of requests and answers.
#include "sys/base/drv_man.h"

#include "sys/base/dbg.h"
#include "sys/base/ovad.h"

#include <cstdio>
#include <cstring>

// Serves management clients that read, write and execute named variables in a tree of rows, two
// clients at a time. man_Request answers synchronous queries at once; other requests it records
// under the lock, in a slot or in the queue of refusals, and schedules the soft DPC. man_Dpc
// answers them through the client's callback with the lock released: a request goes through
// takeElement and then doRead, doWrite or doExecute, which look its path up with findPath. The
// request, path, value and answer buffers exist once, so requests are worked off one after
// another. man_Start has to run first.
ManBlock man_Block;

namespace {

// Slot entities, slot states and the queue of refusals change under B.lock. The request, path,
// value and answer fields are used without it, because only the soft DPC path touches them.
ManBlock& B = man_Block;

// The same record is handed over with 1 in man_Start and with 0 in man_Stop; it carries
// man_Request as the entry clients call.
const OvadDescriptor kManDescriptor = {IDI_DRIVER, 0, 128, 0, man_Request};

const char* fileName() {
    const char* f = __FILE__;
    const char* s = std::strrchr(f, '/');
    return s ? s + 1 : f;
}

// Copies bytewise, so the target need not be aligned for T; the value is stored in the byte order
// of the host.
template <typename T> void putAt(uint8_t* p, size_t off, T v) {
    std::memcpy(p + off, &v, sizeof v);
}

// ---- answers to the client ---------------------------------------------------------------

void answerRc(ENTITY* e, uint8_t rc) {
    e->Rc = rc;
    e->RcCh = 0;
    e->Ind = 0;
    e->RState = IDI_RSTATE_RC;
    if (e->callback) e->callback(e);
}

// One information indication: the look-ahead first; when the client offers
// receive buffers, the data copied into them (each bounded by its own size).
void sendIndication(ENTITY* e, const uint8_t* data, uint16_t length) {
    // The look-ahead area starts with a 16-bit count of the bytes that follow it, while RDataLen
    // below gives the full length. When the two differ, the state is MORE instead of COMPLETE.
    uint16_t ahead = length <= kManLookAhead ? length : uint16_t(kManLookAhead);
    putAt<uint16_t>(B.lookAhead, 0, ahead);
    std::memcpy(B.lookAhead + 2, data, ahead);
    e->Rc = 0;
    e->Ind = B.indCode;
    e->IndCh = 0;
    // RNum and RNR are cleared before the callback because the client replies through them: a
    // non-zero RNR declines the data, a non-zero RNum offers that many buffers in RBufs.
    e->RNum = 0;
    e->RDataLen = length;
    e->RState = length <= kManLookAhead ? IDI_RSTATE_COMPLETE : IDI_RSTATE_MORE;
    e->RNR = 0;
    e->RData = B.lookAhead;
    if (!e->callback) return;
    e->callback(e);
    if (e->RNR != 0) return;
    if (!e->RNum || !e->RBufs) return;
    uint32_t done = 0;
    for (uint8_t i = 0; i < e->RNum; ++i) {
        IdiBuffer& b = e->RBufs[i];
        uint32_t n = length - done;
        if (!b.data) n = 0;
        if (n > b.length) n = b.length;
        if (n) std::memcpy(b.data, data + done, n);
        // The buffer's length changes its meaning here, from room offered to bytes received. With
        // 300 bytes and two buffers of 200, the client gets back lengths 200 and 100; a buffer
        // without data gets 0.
        b.length = uint16_t(n);
        done += n;
    }
    if (done < length)
        DBG_E("M-IND: receive buffers of e:%p take %u of %u bytes", static_cast<void*>(e), done, length);
    // The second callback tells the client that its buffers are filled; it is made only when
    // buffers were offered.
    e->RState = IDI_RSTATE_COPIED;
    e->callback(e);
}

// ---- the tree walker ---------------------------------------------------------------------

struct Walk {
    ManPathEntry entry[kManMaxLevels];
    int level = -1; // index of the innermost level reached (0 = root level)
    const MifVariable* row = nullptr;
    // Levels are stored from the end of the array backwards: the root level is the last element
    // and each deeper level lies just before its parent. A callback that is given entry e thus
    // finds the parent at e + 1.
    ManPathEntry* at(int lvl) { return &entry[kManMaxLevels - 1 - lvl]; }
};

bool isArray(const MifVariable* r) {
    return (r->options & MIF_ARRAY_MASK) != 0;
}

// The count is read through a pointer on each call, so an array can grow or shrink at run time.
// Without a pointer the array is empty: nothing is listed and no index matches.
uint32_t arrayCount(const MifVariable* r) {
    return r->parameter.count ? *r->parameter.count : 0;
}

// Sub-table of a directory row at the given entry; NULL when absent.
const MifVariable* dirTable(const MifVariable* r, ManPathEntry* e) {
    if (r->options & MIF_CALLBACK) {
        if (!r->pointer.callback) return nullptr;
        int mode = (r->options & MIF_DIR_MODE7) ? MIF_DIRECTORY_ALT : MIF_DIRECTORY;
        return static_cast<const MifVariable*>(r->pointer.callback(nullptr, e, mode, &B));
    }
    return r->pointer.table;
}

// Matches one path name against a row: an array row takes its name followed
// by decimal digits, with the index inside its range.
bool matchRow(const MifVariable* r, const char* name, size_t len, uint32_t* written, uint64_t* zeroBased) {
    if (!r->name) return false;
    size_t n = std::strlen(r->name);
    if (!isArray(r)) {
        if (n != len || std::memcmp(r->name, name, len) != 0) return false;
        *written = 0;
        *zeroBased = r->parameter.value;
        return true;
    }
    // At most nine digits are accepted, so idx stays at or below 999999999 and cannot overflow its
    // 32 bits.
    if (len <= n || len - n > 9 || std::memcmp(r->name, name, n) != 0) return false;
    uint32_t idx = 0;
    for (size_t i = n; i < len; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        idx = idx * 10 + uint32_t(name[i] - '0');
    }
    uint32_t count = arrayCount(r);
    if ((r->options & MIF_ARRAY_MASK) == MIF_ARRAY_FROM1) {
        if (idx < 1 || idx > count) return false;
        *zeroBased = idx - 1;
    } else {
        if (idx >= count) return false;
        *zeroBased = idx;
    }
    *written = idx;
    return true;
}

// Finds the variable a path names; fills the walk's entries.
bool findPath(const char* path, Walk& w) {
    const MifVariable* table = man_GetRoot();
    const char* p = path;
    for (int level = 0; table && level < kManMaxLevels; ++level) {
        const char* end = std::strchr(p, '\\');
        size_t len = end ? size_t(end - p) : std::strlen(p);
        const MifVariable* found = nullptr;
        uint32_t written = 0;
        uint64_t param = 0;
        for (const MifVariable* r = table; r;) {
            // A continue row is a link to a further table, not a variable. It has to be followed
            // before the name and the end mark are looked at; a NULL link ends the search.
            if (r->type == MIF_CONTINUE) {
                r = r->pointer.table;
                continue;
            }
            if (matchRow(r, p, len, &written, &param)) {
                found = r;
                break;
            }
            if (r->options & MIF_LAST) break;
            ++r;
        }
        if (!found) return false;
        // The entry is completed before dirTable is called, as the directory's callback picks its
        // table by it.
        ManPathEntry* e = w.at(level);
        e->row = found;
        e->index = written;
        e->reserved = 0;
        e->parameter = param;
        w.level = level;
        w.row = found;
        if (!end) return true;
        // More path parts follow, so a row that is not a directory cannot lead any further.
        if (found->type != MIF_DIR) return false;
        table = dirTable(found, e);
        p = end + 1;
    }
    return false;
}

// ---- answer elements ---------------------------------------------------------------------

void resetAnswers() {
    std::memset(B.answerFill, 0, sizeof B.answerFill);
    B.lastAnswer = 0;
}

// An element goes whole into one buffer or is left out; it is never split. Without combined
// answers only the first buffer is used. After an element is left out, a later and shorter one may
// still fit, so a listing can have gaps.
void addElement(const uint8_t* ie, size_t len) {
    for (;;) {
        uint32_t i = B.lastAnswer;
        // The comparison is strict because doRead puts a zero byte after the last element; one
        // byte must stay free for it.
        if (B.answerFill[i] + len < kManAnswerSize) {
            std::memcpy(B.answer[i] + B.answerFill[i], ie, len);
            B.answerFill[i] = uint16_t(B.answerFill[i] + len);
            return;
        }
        // Eight buffers take elements; the last one is kept for "ind_count".
        if (!B.combined || i + 1 >= kManAnswerBuffers - 1) {
            DBG_F("I.E. ignored due to buffer overflow");
            return;
        }
        B.lastAnswer = i + 1;
    }
}

// Builds the element of one row at the given entry; false when the row has
// no value to show (a callback that answers NULL).
bool emitRow(const MifVariable* r, ManPathEntry* e, const char* name) {
    const uint8_t* value = nullptr;
    size_t valueLen = 0;
    static const uint8_t zeros[8] = {};
    uint8_t text[kManIeMax + 1];
    if (r->type == MIF_FUNCTION || r->type == MIF_SEPARATOR) {
        // Nothing to read: a function row is there to be executed.
        value = nullptr;
    } else if (r->options & MIF_CALLBACK) {
        if (!r->pointer.callback) return false;
        void* v = r->pointer.callback(nullptr, e, MIF_READ, &B);
        // This is how a callback hides its row: the listing simply goes on without it.
        if (!v) return false;
        value = static_cast<const uint8_t*>(v);
    } else {
        value = static_cast<const uint8_t*>(r->pointer.value);
    }
    switch (r->type) {
    case MIF_SEPARATOR:
    case MIF_FUNCTION:
    case MIF_CONTINUE:
        valueLen = 0;
        break;
    case MIF_DIR:
        // A directory shows the empty text.
        value = zeros;
        valueLen = 1;
        break;
    case MIF_TEXT:
        // A text is shown with its terminator, and never beyond the row's
        // maximum (or what an element can hold).
        if (value) {
            size_t n = strnlen(reinterpret_cast<const char*>(value), r->size ? r->size : kManIeMax);
            if (n > sizeof text - 1) n = sizeof text - 1;
            // The text is copied because the terminator must be added without writing to the
            // variable itself.
            std::memcpy(text, value, n);
            text[n] = 0;
            value = text;
            valueLen = n + 1;
        }
        break;
    case MIF_STRUCT:
        // A structure's content is not shown; the client gets eight zero bytes in its place.
        value = zeros;
        valueLen = 8;
        break;
    case MIF_INT:
    case MIF_UINT:
    case MIF_HEX:
    case MIF_BOOL:
    case MIF_BITS:
        valueLen = value ? (r->size <= 4 ? r->size : 4) : 0;
        break;
    case MIF_BYTES:
        // A byte string is its row's size of bytes, not counted by its first.
        valueLen = value ? r->size : 0;
        break;
    default:
        // The remaining types carry their length in the first byte, which is sent along: a first
        // byte of 5 makes six bytes.
        valueLen = value ? size_t(value[0]) + 1 : 0;
        break;
    }
    size_t pathLen = std::strlen(name);
    // The 6 stands for the fixed bytes from the code to the path length; escape and length byte
    // are not counted. The limit below also keeps the element inside `ie`.
    size_t L = 6 + pathLen + valueLen;
    if (L > kManIeMax) return true; // too long for an answer element: skipped
    // The change word is asked on every read of a callback row; it shows as
    // the status of a writable variable.
    uint32_t change = r->change;
    if ((r->options & MIF_CALLBACK) && r->type != MIF_FUNCTION) {
        void* c = r->pointer.callback(nullptr, e, MIF_CHANGE_WORD, &B);
        change = 0;
        if (c) std::memcpy(&change, c, sizeof change);
    }
    uint8_t status = (r->attributes & MIF_WRITABLE) && change ? 1 : 0;
    uint8_t ie[2 + kManIeMax];
    ie[0] = MAN_IE_ESC;
    ie[1] = uint8_t(L);
    ie[2] = MAN_IE_CODE;
    ie[3] = r->type;
    ie[4] = r->attributes;
    ie[5] = status;
    ie[6] = r->size;
    ie[7] = uint8_t(pathLen);
    std::memcpy(ie + 8, name, pathLen);
    if (valueLen) {
        if (value)
            std::memcpy(ie + 8 + pathLen, value, valueLen);
        else
            std::memset(ie + 8 + pathLen, 0, valueLen);
    }
    addElement(ie, 2 + L);
    return true;
}

// Lists the rows of a directory table below `prefix` at the given level.
void listTable(const MifVariable* table, Walk& w, int level, const char* prefix) {
    if (level >= kManMaxLevels) return;
    char name[2 * kManIeMax];
    ManPathEntry* e = w.at(level);
    for (const MifVariable* r = table; r;) {
        if (r->type == MIF_CONTINUE) {
            r = r->pointer.table;
            continue;
        }
        const char* sep = prefix[0] ? "\\" : "";
        if (isArray(r)) {
            uint32_t count = arrayCount(r);
            bool from1 = (r->options & MIF_ARRAY_MASK) == MIF_ARRAY_FROM1;
            // Each element of an array becomes a row of its own. Counted from 1 with two elements,
            // a row "Ch" is shown as "Ch1" and "Ch2", with the parameters 0 and 1.
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t written = from1 ? i + 1 : i;
                e->row = r;
                e->index = written;
                e->reserved = 0;
                e->parameter = i;
                std::snprintf(name, sizeof name, "%s%s%s%u", prefix, sep, r->name ? r->name : "", written);
                emitRow(r, e, name);
            }
        } else {
            e->row = r;
            e->index = 0;
            e->reserved = 0;
            e->parameter = r->parameter.value;
            std::snprintf(name, sizeof name, "%s%s%s", prefix, sep, r->name ? r->name : "");
            emitRow(r, e, name);
        }
        if (r->options & MIF_LAST) break;
        ++r;
    }
}

// ---- requests ----------------------------------------------------------------------------

// Gathers the request's transmit buffers; true when a valid management
// element was found and its path and value taken.
bool takeElement(ENTITY* e) {
    B.requestLength = 0;
    for (uint8_t i = 0; e->XBufs && i < e->XCount; ++i) {
        const IdiBuffer& b = e->XBufs[i];
        if (!b.data || !b.length) continue;
        // The room left shrinks with each buffer, so a request in many pieces is cut at
        // kManRequestMax in total. A cut element then fails the length check below.
        size_t room = kManRequestMax - B.requestLength;
        size_t n = b.length;
        if (n > room) {
            DBG_E("descriptor too long %s at %d", fileName(), __LINE__);
            n = room;
        }
        std::memcpy(B.request + B.requestLength, b.data, n);
        B.requestLength = uint16_t(B.requestLength + n);
    }
    // Find the management element among the request's elements.
    const uint8_t* d = B.request;
    size_t len = B.requestLength;
    size_t at = len;
    for (size_t i = 0; i < len;) {
        // A byte with the top bit set is an element by itself. Others have a length byte and
        // content: an element of length 3 at offset 0 puts the next one at offset 5.
        if (d[i] & 0x80) {
            ++i;
            continue;
        }
        if (i + 1 >= len) break;
        if (d[i] == MAN_IE_ESC && i + 2 < len && d[i + 2] == MAN_IE_CODE) {
            at = i;
            break;
        }
        i += 2 + size_t(d[i + 1]);
    }
    // The copy is zeroed first, so the length bytes read below are defined even when the element
    // is short or none was found. In the latter case avail is 0 and the check fails.
    uint8_t ie[2 + kManIeMax] = {};
    size_t avail = at < len ? len - at : 0;
    std::memcpy(ie, d + at, avail < sizeof ie ? avail : sizeof ie);
    // The value length comes before the path length, yet the path bytes come before the value.
    // With a path of 4 and a value of 2 bytes, L must be 12 and at least 14 bytes must be left in
    // the request.
    uint32_t L = ie[1], valueLen = ie[6], pathLen = ie[7];
    // The element must be whole inside the request, and its lengths must agree.
    bool valid = avail >= 8 && L >= 6 && L < kManIeMax && 2 + L <= avail && valueLen + pathLen == L - 6 &&
                 valueLen <= kManValueMax;
    if (!valid) {
        DBG_E("MIF: got illegal info element(p0=0x%x,p5=0x%x,p6=0x%x,PS=0x%x,VS=0x%x)!", L, valueLen, pathLen,
              unsigned(kManIeMax + 1), unsigned(kManValueMax + 1));
        return false;
    }
    // Clearing the whole area keeps the bytes of an earlier, longer value from reaching a callback
    // or being taken for part of a text.
    std::memset(B.value, 0, sizeof B.value);
    std::memcpy(B.value, ie + kManPathOffset + pathLen, valueLen);
    std::memcpy(B.path, ie + kManPathOffset, pathLen);
    B.path[pathLen] = 0;
    return true;
}

// An empty path lists the root and a directory lists its content; any other row answers with
// itself. If nothing was put into the buffers, because the path is unknown or everything was
// hidden or empty, the answer is WRONG_COMMAND.
uint8_t doRead(ENTITY* e) {
    resetAnswers();
    const MifVariable* root = man_GetRoot();
    Walk w;
    if (!B.path[0]) {
        if (root) listTable(root, w, 0, "");
    } else if (findPath(B.path, w)) {
        const MifVariable* r = w.row;
        ManPathEntry* at = w.at(w.level);
        if (r->type == MIF_DIR) {
            // A callback directory is first read like a variable; NULL means it is not there at
            // present, and its table is not asked for.
            if (!(r->options & MIF_CALLBACK) || r->pointer.callback(nullptr, at, MIF_READ, &B)) {
                const MifVariable* t = dirTable(r, at);
                if (t) listTable(t, w, w.level + 1, B.path);
            }
        } else {
            emitRow(r, at, B.path);
        }
    }
    uint32_t used = 0;
    for (uint32_t i = 0; i <= B.lastAnswer; ++i)
        if (B.answerFill[i]) used = i + 1;
    if (!used) return WRONG_COMMAND;
    // With combined answers over several buffers, the client is first told how many indications
    // follow. The name has 9 characters, so the length byte is 16, the count lands at offset 17
    // and 19 bytes are sent, the closing zero included.
    if (B.combined && used > 1) {
        uint8_t* c = B.answer[kManAnswerBuffers - 1];
        const char* name = "ind_count";
        size_t n = std::strlen(name);
        c[0] = MAN_IE_ESC;
        c[1] = uint8_t(6 + n + 1);
        c[2] = MAN_IE_CODE;
        c[3] = MIF_UINT;
        c[4] = 4;
        c[5] = 0;
        c[6] = 1;
        c[7] = uint8_t(n);
        std::memcpy(c + 8, name, n);
        c[8 + n] = uint8_t(used);
        c[9 + n] = 0;
        sendIndication(e, c, uint16_t(10 + n));
    }
    for (uint32_t i = 0; i < used; ++i) {
        uint8_t* buf = B.answer[i];
        buf[B.answerFill[i]] = 0;
        sendIndication(e, buf, uint16_t(B.answerFill[i] + 1));
    }
    return OK;
}

// Length of a value to write, by the row's type.
size_t writeLength(const MifVariable* r) {
    switch (r->type) {
    case MIF_INT:
    case MIF_UINT:
    case MIF_HEX:
    case MIF_BOOL:
    case MIF_BITS:
        return r->size;
    case MIF_TEXT:
        return strnlen(reinterpret_cast<const char*>(B.value), kManValueMax) + 1;
    case MIF_FUNCTION:
        return 0;
    case MIF_STRUCT: {
        // The length of the part after the first eight bytes is at offset 4: a 20 there makes 28
        // bytes.
        uint32_t n;
        std::memcpy(&n, B.value + 4, sizeof n);
        return size_t(n) + 8;
    }
    default:
        return size_t(B.value[0]) + 1;
    }
}

// Row, access right and length are all checked before a callback is called or a byte is stored, so
// these refusals leave the variable unchanged.
uint8_t doWrite() {
    Walk w;
    if (!B.path[0] || !findPath(B.path, w)) return WRONG_COMMAND;
    const MifVariable* r = w.row;
    ManPathEntry* at = w.at(w.level);
    bool viaCallback = (r->options & MIF_CALLBACK) != 0;
    if (viaCallback ? !r->pointer.callback : !r->pointer.value) return WRONG_COMMAND;
    if (!(r->attributes & MIF_WRITABLE)) return WRONG_COMMAND;
    size_t n = writeLength(r);
    // The value area holds what the client sent; nothing beyond it is copied.
    if (n > r->size || n > sizeof B.value) return WRONG_COMMAND;
    if (viaCallback) {
        r->pointer.callback(nullptr, at, MIF_CHANGE_WORD, &B);
        // Cleared right before the write, so that only a refusal by this callback counts.
        B.writeRefused = 0;
        void* p = r->pointer.callback(B.value, at, MIF_WRITE, &B);
        if (B.writeRefused) return WRONG_COMMAND;
        // A callback may return the place to store the value, which is then filled here. With NULL
        // nothing more is copied.
        if (p && n) std::memcpy(p, B.value, n);
    } else if (n) {
        std::memcpy(r->pointer.value, B.value, n);
    }
    return OK;
}

// The function gets the value area as its argument. What it returns is not looked at, so the
// client gets OK once the function has been called.
uint8_t doExecute() {
    Walk w;
    if (!B.path[0] || !findPath(B.path, w)) return WRONG_COMMAND;
    const MifVariable* r = w.row;
    if (r->type != MIF_FUNCTION || !(r->options & MIF_CALLBACK) || !r->pointer.callback) return WRONG_COMMAND;
    r->pointer.callback(B.value, w.at(w.level), MIF_EXECUTE, &B);
    return OK;
}

void handleRequest(ENTITY* e) {
    if (!takeElement(e)) {
        answerRc(e, WRONG_COMMAND);
        return;
    }
    uint8_t rc;
    switch (e->Req) {
    case MAN_READ:
        rc = doRead(e);
        break;
    case MAN_WRITE:
        rc = doWrite();
        break;
    // processSlot lets only read, write and execute through, so the default is execute.
    default:
        rc = doExecute();
        break;
    }
    answerRc(e, rc);
}

// The combined-answers flag of an ASSIGN: bit 0 of the first content byte of
// element 0x19 in code set 0 of its first buffer.
uint32_t assignCombined(const ENTITY* e) {
    if (!e->XCount || !e->XBufs || !e->XBufs[0].data) return 0;
    const uint8_t* d = e->XBufs[0].data;
    size_t len = e->XBufs[0].length;
    unsigned codeset = 0, once = 0;
    bool onceActive = false;
    for (size_t i = 0; i < len;) {
        uint8_t b = d[i];
        if (b & 0x80) {
            if ((b & 0xF0) == IE_SHIFT) {
                // A non-locking shift holds for the next element with a length byte only; a
                // locking one stays until another replaces it.
                if (b & IE_SHIFT_NONLOCK) {
                    once = b & 0x07;
                    onceActive = true;
                } else {
                    codeset = b & 0x07;
                }
            }
            ++i;
            continue;
        }
        if (i + 1 >= len) break;
        size_t n = d[i + 1];
        unsigned cs = onceActive ? once : codeset;
        onceActive = false;
        if (i + 2 + n > len) break;
        if (cs == 0 && b == LLP && n >= 1) return d[i + 2] & 1;
        i += 2 + n;
    }
    return 0;
}

// The lowest Id from 2 up that no other live entity of the interface holds.
uint8_t freeId(int slot) {
    const ManSlot& other = B.slots[slot ^ 1];
    uint8_t id = 2;
    if (other.entity && other.state != MAN_SLOT_ASSIGN && other.state != MAN_SLOT_REFUSED &&
        idiIdAssigned(other.entity->Id) && other.entity->Id == id)
        ++id;
    return id;
}

void processSlot(int i) {
    vesk_os_lock_enter(&B.lock, nullptr, "man_req");
    ManSlot& s = B.slots[i];
    uint32_t state = s.state;
    ENTITY* e = s.entity;
    // The slot is set idle before the answer goes out, so the client may place its next request
    // from inside the callback. The lock is released for the same reason: man_Request takes it.
    s.state = MAN_SLOT_IDLE;
    // A refused or removed entity leaves the slot before its answer. The slot is then free for
    // others, and the entity is not touched here once the callback has returned.
    if (state == MAN_SLOT_REFUSED || (state == MAN_SLOT_REQUEST && e && e->Req == REMOVE)) s.entity = nullptr;
    vesk_os_lock_leave(&B.lock, nullptr, "man_req");
    // A UREMOVE may have emptied the slot since man_Dpc looked at it; there is nobody left to
    // answer.
    if (!e) return;

    switch (state) {
    case MAN_SLOT_ASSIGN:
        s.combined = assignCombined(e);
        e->Id = freeId(i);
        ++B.idCounter;
        answerRc(e, ASSIGN_OK);
        break;
    case MAN_SLOT_REFUSED:
        answerRc(e, MAN_ASSIGN_REFUSED);
        break;
    case MAN_SLOT_REQUEST:
        // The mode belongs to the client; it is copied here because addElement and doRead look
        // only at the shared block.
        B.combined = s.combined;
        switch (e->Req) {
        case MAN_READ:
        case MAN_WRITE:
        case MAN_EXECUTE:
            handleRequest(e);
            break;
        case REMOVE:
            e->Id = 0;
            --B.idCounter;
            answerRc(e, OK);
            break;
        default:
            answerRc(e, WRONG_COMMAND);
            break;
        }
        break;
    default:
        break;
    }
}

void schedule() {
    vesk_os_schedule_soft_isr(&B.dpc);
}

} // namespace

int man_Start(uint32_t driverId) {
    // A second start is turned away, as clearing the block would wipe out live slots and the lock.
    if (B.started) return -1;
    std::memset(&B, 0, sizeof B);
    B.started = 1;
    B.driverId = driverId;
    B.indCode = MAN_INFO_IND;
    if (vesk_os_lock_init(&B.lock, "man_req") != 0) {
        B.started = 0;
        return -1;
    }
    std::memcpy(B.dpc.name, kVeskManagementDpcName, std::strlen(kVeskManagementDpcName) + 1);
    if (vesk_os_dpc_init(&B.dpc, man_Dpc, nullptr) != 0) {
        vesk_os_lock_free(&B.lock, "man_req");
        B.started = 0;
        return -1;
    }
    // Comes last: once the descriptor is known clients can call man_Request, which needs the lock
    // and the soft DPC.
    vesk_os_add_adapter_descriptor(&kManDescriptor, 1);
    return 0;
}

void man_Stop() {
    if (!B.started) return;
    // The soft DPC is stopped before the lock is freed, because man_Dpc takes that lock.
    vesk_os_dpc_stop(&B.dpc);
    vesk_os_lock_free(&B.lock, "man_req");
    vesk_os_add_adapter_descriptor(&kManDescriptor, 0);
    B.started = 0;
}

void man_Request(ENTITY* e) {
    if (!e) return;
    // A request code of 0 marks a synchronous query, with its kind in Rc. The answer is written
    // into the entity's own memory before returning: no callback, no slot and no lock, and it
    // works without man_Start.
    if (e->Req == 0) {
        auto* b = reinterpret_cast<uint8_t*>(e);
        switch (e->Rc) {
        case IDI_SYNC_REQ_NAME: {
            const char* name = man_GetDriverName();
            if (!name) name = "";
            // One byte of the name field is kept for the terminator; a longer driver name is cut.
            size_t n = strnlen(name, IDI_SYNC_NAME_MAX - 1);
            std::memcpy(b + IDI_SYNC_PARAM, name, n);
            b[IDI_SYNC_PARAM + n] = 0;
            break;
        }
        case IDI_SYNC_REQ_SERIAL:
            putAt<uint32_t>(b, IDI_SYNC_SERIAL_OFS, 202);
            break;
        case IDI_SYNC_REQ_MAN_VERSION:
            putAt<uint16_t>(b, IDI_SYNC_PARAM, 128);
            break;
        case IDI_SYNC_REQ_ADAPTER_NUMBERS:
            putAt<uint32_t>(b, IDI_SYNC_ADAPNUM_SLOT_OFS, B.driverId);
            putAt<uint32_t>(b, IDI_SYNC_ADAPNUM_INDEX_OFS, 0);
            putAt<uint32_t>(b, IDI_SYNC_ADAPNUM_COUNT_OFS, 0);
            break;
        default:
            break;
        }
        return;
    }

    // Once stopped, the lock is freed and the deferred call may belong to a
    // miniport that is gone: a late request is dropped.
    if (!B.started) {
        DBG_E("M-REQ: management stopped, ignore e:%p Id:%02x Req:%02x", static_cast<void*>(e), e->Id, e->Req);
        return;
    }

    vesk_os_lock_enter(&B.lock, nullptr, "man_req");
    int slot = -1;
    for (int i = 0; i < 2; ++i)
        if (B.slots[i].entity == e) slot = i;
    if (e->Req == UREMOVE) {
        // A removal that expects no answer: the user may free the entity as
        // soon as this call returns, so its slot (and any answer still owed
        // to it) goes now and the soft DPC never touches it again.
        if (slot >= 0) {
            ManSlot& s = B.slots[slot];
            // An assign not yet answered (or refused) gave the entity no Id.
            if (s.state != MAN_SLOT_ASSIGN && s.state != MAN_SLOT_REFUSED) --B.idCounter;
            s.entity = nullptr;
            s.state = MAN_SLOT_IDLE;
            s.combined = 0;
        }
        uint8_t kept = 0;
        // Closes the gap in place and keeps the order of the others, so the soft DPC will not
        // answer an entity that has been removed.
        for (uint8_t i = 0; i < B.pendingRefusals; ++i)
            if (B.pendingRefusal[i] != e) B.pendingRefusal[kept++] = B.pendingRefusal[i];
        B.pendingRefusals = kept;
        e->Id = 0;
        vesk_os_lock_leave(&B.lock, nullptr, "man_req");
        return;
    }
    if (slot >= 0) {
        ManSlot& s = B.slots[slot];
        // An entity can have one request open at a time. Another one that arrives before the soft
        // DPC has taken the first is dropped without an answer.
        if (s.state == MAN_SLOT_IDLE) {
            s.state = MAN_SLOT_REQUEST;
            schedule();
        } else {
            DBG_F("M-REQ: ignore request e:%p Id:%02x Req:%02x", static_cast<void*>(e), e->Id, e->Req);
        }
    } else {
        // Slot 1 is given out before slot 0. An entity without a slot is new here, so only an
        // ASSIGN of the management type is a proper first request.
        int freeSlot = !B.slots[1].entity ? 1 : !B.slots[0].entity ? 0 : -1;
        if (freeSlot >= 0) {
            ManSlot& s = B.slots[freeSlot];
            s.entity = e;
            s.combined = 0;
            if (e->Req == ASSIGN && e->Id == IDI_TYPE_MAN) {
                s.state = MAN_SLOT_ASSIGN;
                schedule();
            } else if (e->Req == ASSIGN && e->Id == IDI_TYPE_SIG) {
                DBG_F("M-REQ: ignore illegal sig request, e:%p", static_cast<void*>(e));
                s.entity = nullptr;
                s.state = MAN_SLOT_IDLE;
            } else {
                DBG_E("M-ASSIGN failed Id:%02x, Req:%02x", e->Id, e->Req);
                // The refused entity holds the slot only until the soft DPC has answered it;
                // processSlot then frees it.
                s.state = MAN_SLOT_REFUSED;
                schedule();
            }
        } else {
            DBG_E("M-REQ all Id in use, assign failed, e:%p Id:%02x Req:%02x", static_cast<void*>(e), e->Id,
                  e->Req);
            // Every refused entity gets its answer, not only the first one
            // that came while the soft DPC had not run yet.
            bool queued = false;
            for (uint8_t i = 0; i < B.pendingRefusals; ++i)
                if (B.pendingRefusal[i] == e) queued = true;
            // An entity that repeats its request while waiting is queued once and so gets one
            // refusal.
            if (!queued && B.pendingRefusals < kManPendingRefusals) B.pendingRefusal[B.pendingRefusals++] = e;
            schedule();
        }
    }
    vesk_os_lock_leave(&B.lock, nullptr, "man_req");
}

void man_Dpc(VeskDpc*, void*) {
    for (;;) {
        ENTITY* refused[kManPendingRefusals];
        vesk_os_lock_enter(&B.lock, nullptr, "man_req");
        uint8_t refusals = B.pendingRefusals;
        // The queue is copied and emptied under the lock, and the answers are given outside it,
        // since a callback may call man_Request and queue a new refusal.
        std::memcpy(refused, B.pendingRefusal, refusals * sizeof refused[0]);
        B.pendingRefusals = 0;
        vesk_os_lock_leave(&B.lock, nullptr, "man_req");
        // An entity that already carries an Id is told that resources ran out; one without an Id
        // is told that its assign was refused.
        for (uint8_t i = 0; i < refusals; ++i)
            answerRc(refused[i], idiIdAssigned(refused[i]->Id) ? OUT_OF_RESOURCES : MAN_ASSIGN_REFUSED);
        bool processed = false;
        for (int i = 0; i < 2; ++i) {
            vesk_os_lock_enter(&B.lock, nullptr, "man_req");
            // Only a first look: processSlot reads the state again under the lock and copes with a
            // slot that was emptied in between.
            bool busy = B.slots[i].state != MAN_SLOT_IDLE;
            vesk_os_lock_leave(&B.lock, nullptr, "man_req");
            if (busy) {
                processSlot(i);
                processed = true;
            }
        }
        // Another pass is made only if refusals were answered and no slot had work. Leaving is
        // fine otherwise, because man_Request schedules the soft DPC again for whatever it
        // records.
        if (!refusals || processed) break;
    }
}

// Helper for row callbacks that show a field of a record. The result points into the block's
// scratch word, so it holds only until the next read. NULL, for a missing argument or an
// unsupported type or size, makes emitRow leave the row out if the callback passes it on.
void* man_ReadValue(ManBlock* block, const void* record, uint32_t offset, const MifVariable* row) {
    if (!block || !record || !row) return nullptr;
    const uint8_t* src = static_cast<const uint8_t*>(record) + offset;
    switch (row->type) {
    case MIF_INT:
    case MIF_UINT:
    case MIF_HEX:
    case MIF_BITS:
        if (row->size > 4) return nullptr;
        // Cleared first, so that a field of one or two bytes leaves no remains of the previous
        // value beside it.
        block->scratch = 0;
        std::memcpy(&block->scratch, src, row->size);
        return &block->scratch;
    case MIF_BOOL: {
        uint32_t v = 0;
        if (row->size != 1 && row->size != 2 && row->size != 4) return nullptr;
        std::memcpy(&v, src, row->size);
        // Any non-zero field is shown as 1, for example 0x80 in a one-byte field.
        block->scratch = v ? 1 : 0;
        return &block->scratch;
    }
    case MIF_TEXT:
        return nullptr;
    default:
        DBG_F("Read of type %02x not supported", row->type);
        return nullptr;
    }
}

// Counterpart of man_ReadValue for writes. It reports nothing back: with a missing argument, an
// unsupported size or a text row, the record just stays as it is.
void man_WriteValue(ManBlock* block, const void* data, void* record, uint32_t offset,
                    const MifVariable* row) {
    if (!block || !data || !record || !row) return;
    uint8_t* dst = static_cast<uint8_t*>(record) + offset;
    switch (row->type) {
    case MIF_INT:
    case MIF_UINT:
    case MIF_HEX:
    case MIF_BITS:
        if (row->size <= 4) std::memcpy(dst, data, row->size);
        break;
    case MIF_BOOL:
        // The client's bytes are stored unchanged, not reduced to 0 or 1; man_ReadValue does that
        // when the field is read.
        if (row->size == 1 || row->size == 2 || row->size == 4) std::memcpy(dst, data, row->size);
        break;
    case MIF_TEXT:
        break;
    default:
        DBG_F("Read of type %02x not supported", row->type);
        break;
    }
}
