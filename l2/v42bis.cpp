// V.42bis encoder and decoder over the dictionaries of a link's bulk buffer.
//
// One string-matching procedure serves both modes and both sides: the encoder
// runs it over its input, the decoder over the characters it receives in
// transparent mode, so both dictionaries grow alike whatever the mode. A string
// ends at the first character that cannot extend it; that character completes
// the entry (ended string + character) and starts the next string. Codewords
// sent in compressed mode are the ended strings; the decoder completes the entry
// of the previous codeword with the first character of the next one.
#include "l2/v42bis.h"

#include "sys/base/dbg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

V42bisCounters v42bis_counters;

namespace {

constexpr uint8_t kRendNone = 0;
constexpr uint8_t kRendRunning = 1;
constexpr uint8_t kRendGivenUp = 2;
constexpr int kTransparent = 0;
constexpr int kCompressed = 1;
constexpr uint16_t kResumeInput = 0xFFFF;

uint16_t find_child(const DICTIONARY* d, uint16_t parent, uint8_t ch) {
    for (uint16_t n = d->node[parent].child; n; n = d->node[n].next)
        if (d->node[n].ch == ch) return n;
    return 0;
}

// Detaches entry `code` from its parent's list of children; false when the
// parent does not hold it (the dictionary is inconsistent).
bool detach(DICTIONARY* d, uint16_t code) {
    NODE& n = d->node[code];
    uint16_t parent = n.parent;
    uint16_t* link = &d->node[parent].child;
    for (unsigned guard = 0; *link && guard <= V42BIS_MAX_P1; ++guard) {
        if (*link == code) {
            *link = n.next;
            n = NODE{};
            return true;
        }
        link = &d->node[*link].next;
    }
    dbgMaintEntry("V42bis - FATAL, child of leaf node:%04x %04x %04x %04x %04x", unsigned(code), unsigned(parent),
                  unsigned(n.ch), unsigned(d->node[parent].child), unsigned(n.next));
    ++v42bis_counters.col;
    return false;
}

// Entry `prev` + `ch`, unless the string would grow past N7 or exists; C1
// then moves to the next entry without children (recovering a used one).
bool add_entry(DICTIONARY* d, uint16_t prev, uint8_t ch) {
    d->last_assigned = 0;
    if (d->node[prev].length >= d->N7 || find_child(d, prev, ch)) return true;
    uint16_t code = d->C1;
    NODE& n = d->node[code];
    n.ch = ch;
    n.length = uint8_t(d->node[prev].length + 1);
    n.parent = prev;
    n.child = 0;
    n.next = d->node[prev].child;
    d->node[prev].child = code;
    d->last_assigned = code;
    // With N2 >= 512 and strings of at most 250 characters a leaf always
    // exists; the bound only guards a damaged dictionary.
    uint16_t c1 = code;
    for (unsigned guard = 0; guard < d->N2; ++guard) {
        if (++c1 >= d->N2) c1 = V42BIS_FIRST_STRING;
        if (d->node[c1].child == 0) break;
    }
    d->C1 = c1;
    if (d->node[c1].length) return detach(d, c1);
    return true;
}

// One character through the string-matching procedure; true when it ended
// the current string (whose codeword is then in *ended).
bool match_step(DICTIONARY* d, uint8_t ch, uint16_t* ended) {
    if (d->string) {
        uint16_t n = find_child(d, d->string, ch);
        if (n && n != d->last_assigned) {
            d->string = n;
            return false;
        }
        *ended = d->string;
        d->prev = d->string;
    } else {
        *ended = 0;
    }
    return true;
}

// The character after a string end: completes the pending entry and starts
// the next string.
bool start_string(DICTIONARY* d, uint8_t ch) {
    bool ok = true;
    if (d->prev) ok = add_entry(d, d->prev, ch);
    d->prev = 0;
    d->string = uint16_t(ch + V42BIS_FIRST_CHAR);
    return ok;
}

// ---- encoder output ------------------------------------------------------------------------
struct Out {
    uint8_t* buf;
    V42bisRendition* r;
    uint32_t acc;       // bits not yet written
    uint8_t over[kV42bisCarry]; // octets past the limit
    uint8_t over_count;
};

void put_octet(Out& o, uint8_t b, uint16_t limit) {
    if (o.r->length < limit && o.over_count == 0)
        o.buf[o.r->length++] = b;
    else if (o.over_count < sizeof o.over)
        o.over[o.over_count++] = b;
}

void put_bits(Out& o, uint32_t value, uint8_t n, uint16_t limit) {
    o.acc |= value << o.r->bit_count;
    o.r->bit_count = uint8_t(o.r->bit_count + n);
    while (o.r->bit_count >= 8) {
        put_octet(o, uint8_t(o.acc), limit);
        o.acc >>= 8;
        o.r->bit_count = uint8_t(o.r->bit_count - 8);
    }
}

void put_codeword(Out& o, uint16_t code, uint16_t n2, uint16_t limit) {
    while (code >= o.r->c3 && o.r->c3 < n2) {
        put_bits(o, V42BIS_STEPUP, uint8_t(o.r->c2), limit);
        ++o.r->c2;
        o.r->c3 = uint16_t(o.r->c3 * 2);
    }
    put_bits(o, code, uint8_t(o.r->c2), limit);
}

void pad_octet(Out& o, uint16_t limit) {
    if (o.r->bit_count) put_bits(o, 0, uint8_t(8 - o.r->bit_count), limit);
}

void put_char(Out& o, uint8_t ch, uint8_t escape, uint16_t limit) {
    put_octet(o, ch, limit);
    if (ch == escape) put_octet(o, V42BIS_EID, limit);
}

uint16_t total_length(const Out& o) {
    return uint16_t(o.r->length + o.over_count);
}

// Reads input octets from a message cursor.
struct InputReader {
    MsgCursor* c;
    uint32_t place;
    uint8_t next() {
        uint8_t b = c->chunk->data[place++];
        ++c->offset;
        if (place == 32) {
            c->chunk = c->chunk->next_chunk;
            place = 0;
        }
        return b;
    }
};

} // namespace

// ---- set-up ----------------------------------------------------------------------------------

bool v42bis_params_valid(uint16_t p1, uint16_t p2) {
    return p1 >= V42BIS_MIN_P1 && p1 <= V42BIS_MAX_P1 && p2 >= V42BIS_MIN_P2 && p2 <= V42BIS_MAX_P2;
}

void v42bis_check_memory(L2Instance* l2) {
    L2V42bisLink* link = l2_v42bis_link(l2);
    link->v42bis = nullptr;
    if (!l2->bulk_begin || l2->bulk_size < kV42bisMemory) {
        dbgMaintEntry("V.42bis - not enough memory for compression");
        dbgMaintEntry("needed:%d, granted:%d, MAX_PACKET_SIZE:%d, sizeof(NODE):%d", int(kV42bisMemory),
                      int(l2->bulk_begin ? l2->bulk_size : 0), int(MAX_PACKET_SIZE), int(sizeof(NODE)));
        dbgMaintEntry("sizeof(L2_V42BIS_DICTIONARY):%d, sizeof(DICTIONARY):%d", int(sizeof(L2_V42BIS_DICTIONARY)),
                      int(sizeof(DICTIONARY)));
        return;
    }
    link->v42bis = reinterpret_cast<L2_V42BIS_DICTIONARY*>(l2->bulk_begin);
    link->transparent_tx = l2->bulk_begin + kV42bisDictionaries;
    link->compressed_tx = link->transparent_tx + MAX_PACKET_SIZE;
    l2->bulk_size -= kV42bisMemory;
    l2->bulk_next = l2->bulk_size ? l2->bulk_begin + kV42bisMemory : nullptr;
}

void v42bis_init_dictionary(DICTIONARY* d, uint16_t p1, uint16_t p2, uint8_t operation, uint8_t mode) {
    dbgMaintEntry("V.42bis - P1:%4x, P2:%4x, Oper:%d, Mode:%d", unsigned(p1), unsigned(p2), int(operation), int(mode));
    p1 = std::min(p1, V42BIS_MAX_P1);
    std::memset(d, 0, offsetof(DICTIONARY, node) + (size_t(p1) + 1) * sizeof(NODE));
    d->C1 = V42BIS_FIRST_STRING;
    d->C2 = 9;
    d->C3 = 512;
    d->N2 = p1;
    d->N7 = p2;
    d->n7_minus_1 = uint8_t(p2 - 1);
    d->operation = operation;
    d->mode = mode;
    d->start_mode = mode;
    d->first = 1;
    d->node[0].length = 255;
    for (unsigned c = 0; c < 256; ++c) {
        d->node[c + V42BIS_FIRST_CHAR].ch = uint8_t(c);
        d->node[c + V42BIS_FIRST_CHAR].length = 1;
    }
}

void v42bis_setup(L2Instance* l2) {
    L2V42bisLink* link = l2_v42bis_link(l2);
    L2_V42BIS_DICTIONARY* v = link->v42bis;
    if (!v) return;
    v->encoder_active = 0;
    v->decoder_active = 0;
    uint8_t op, mode;
    switch (l2->b2_code) {
    case 1: case 5: case 12: op = V42BIS_OP_FRAME; mode = V42BIS_MODE_COMPRESSED; break;
    case 9: case 10: op = V42BIS_OP_STREAM_V42; mode = V42BIS_MODE_TRANSPARENT; break;
    case 15: op = V42BIS_OP_STREAM_V120; mode = V42BIS_MODE_TRANSPARENT; break;
    default: return;
    }
    const XidV42bis& x = link->xid_v42bis;
    // Parameters V.42bis cannot run with leave the link uncompressed; the
    // negotiation should have switched it off already.
    if (!v42bis_params_valid(x.p1, x.p2)) {
        dbgMaintEntry("V.42bis - P1:%d, P2:%d outside the limits, no compression", int(x.p1), int(x.p2));
        return;
    }
    bool initiator = l2->role == 1;
    if ((initiator && (x.p0 & 1)) || (!initiator && (x.p0 & 2))) {
        v42bis_init_dictionary(&v->encoder, x.p1, x.p2, op, mode);
        v->encoder_active = mode;
    }
    if ((initiator && (x.p0 & 2)) || (!initiator && (x.p0 & 1))) {
        v42bis_init_dictionary(&v->decoder, x.p1, x.p2, op, mode);
        v->decoder_active = mode;
    }
}

void v42bis_statistics() {
    const V42bisCounters& c = v42bis_counters;
    dbgMaintEntry("V.42bis empty %ld, C1 %ld, stepup %ld, reserv %ld align %ld col %ld", long(c.empty), long(c.c1),
                  long(c.stepup), long(c.reserv), long(c.align), long(c.col));
}

void v42bis_dump_bytes(const char* name, const uint8_t* bytes, uint16_t count) {
    for (uint32_t at = 0; at < count; at += 16) {
        char line[16 * 3 + 1];
        size_t n = 0;
        for (uint32_t i = at; i < count && i < at + 16; ++i)
            n += size_t(std::snprintf(line + n, sizeof line - n, " %02x", unsigned(bytes[i])));
        line[n] = 0;
        dbgMaintEntry("%s[%02x]%s", name, unsigned(at), line);
    }
}

void v42bis_dump_message(const char* name, MsgCursor* message, uint16_t length) {
    MsgCursor c = *message;
    uint32_t place = (uint32_t(c.offset) + 4) % 32;
    // From a message's start its header says where it ends.
    uint32_t have = 0xFFFF;
    if (c.chunk && c.offset == 0) have = msg_length(c.chunk);
    bool ended = false;
    for (uint32_t at = 0; at < length; at += 16) {
        char line[16 * 3 + 1];
        size_t n = 0;
        for (uint32_t i = at; i < at + 16; ++i) {
            if (i < length && i < have && c.chunk) {
                n += size_t(std::snprintf(line + n, sizeof line - n, " %02x", unsigned(c.chunk->data[place])));
                if (++place == 32) {
                    c.chunk = c.chunk->next_chunk;
                    place = 0;
                }
            } else {
                if (i < length) ended = true;
                if (i < length) n += size_t(std::snprintf(line + n, sizeof line - n, "   "));
            }
        }
        line[n] = 0;
        dbgMaintEntry("MSG %s[%04x]%s", name, unsigned(at), line);
    }
    if (ended)
        dbgMaintEntry("MSG %s length too big", name);
    else if (have != 0xFFFF && have > length)
        dbgMaintEntry("MSG %s length too small", name);
}

// ---- encoder ---------------------------------------------------------------------------------

uint16_t v42bis_encode(DICTIONARY* d, MsgCursor* input, uint16_t length, uint8_t more, uint16_t* allowance,
                       uint8_t* transparent, uint8_t* compressed, uint8_t** out, uint16_t limit) {
    *out = nullptr;
    limit = std::min<uint16_t>(limit ? limit : MAX_PACKET_SIZE, MAX_PACKET_SIZE);
    uint16_t take = length;
    if (allowance) take = std::min(take, *allowance);
    const int cur = d->mode == V42BIS_MODE_COMPRESSED ? kCompressed : kTransparent;
    const int other = 1 - cur;
    d->start_mode = d->mode;
    Out o[2] = {{transparent, &d->rend[kTransparent], 0, {}, 0}, {compressed, &d->rend[kCompressed], 0, {}, 0}};
    for (Out& x : o) x.acc = x.r->bits;

    // The current mode's rendition starts with what the last call carried.
    if (o[cur].r->state == kRendNone) {
        V42bisRendition& r = *o[cur].r;
        r.length = 0;
        r.state = kRendRunning;
        if (cur == kTransparent) {
            r.bit_count = 0;
            o[cur].acc = 0;
        }
        r.c2 = d->C2;
        r.c3 = d->C3;
        for (uint8_t i = 0; i < d->carried_count; ++i) put_octet(o[cur], d->carried[i], limit);
        d->carried_count = 0;
    }
    const bool flush = more == 0 || d->operation == V42BIS_OP_FRAME;
    InputReader in{input, (uint32_t(input->offset) + 4) % 32};
    uint16_t used = 0;
    int chosen = -1;

    auto start_other = [&]() {
        Out& t = o[other];
        Out& s = o[cur];
        if (t.r->state != kRendNone) return;
        if (cur == kTransparent && d->operation == V42BIS_OP_STREAM_V42 &&
            d->node[V42BIS_FIRST_STRING].length == 0)
            return;
        *t.r = *s.r;
        t.acc = s.acc;
        t.over_count = 0;
        std::memcpy(t.buf, s.buf, s.r->length);
        for (uint8_t i = 0; i < s.over_count; ++i) put_octet(t, s.over[i], limit);
        if (other == kTransparent) {
            put_codeword(t, V42BIS_ETM, d->N2, limit);
            pad_octet(t, limit);
        } else {
            put_octet(t, d->escape, limit);
            put_octet(t, V42BIS_ECM, limit);
        }
        t.r->state = kRendRunning;
    };

    while (used < take && input->chunk) {
        uint8_t ch = in.next();
        ++used;
        uint16_t ended = 0;
        if (match_step(d, ch, &ended)) {
            if (ended && o[kCompressed].r->state == kRendRunning) put_codeword(o[kCompressed], ended, d->N2, limit);
            start_string(d, ch);
            start_other();
        }
        if (o[kTransparent].r->state == kRendRunning) put_char(o[kTransparent], ch, d->escape, limit);
        if (ch == d->escape) d->escape = uint8_t(d->escape + V42BIS_ESC_STEP);
        d->first = 0;
        // A rendition past the limit is given up while the other one still fits;
        // the last one left is returned and its excess carried.
        bool full[2] = {o[0].r->state == kRendRunning && o[0].over_count > 0,
                        o[1].r->state == kRendRunning && o[1].over_count > 0};
        if (full[0] || full[1]) {
            bool alive[2] = {o[0].r->state == kRendRunning && !full[0], o[1].r->state == kRendRunning && !full[1]};
            if (alive[0] || alive[1]) {
                for (int i = 0; i < 2; ++i)
                    if (full[i]) o[i].r->state = kRendGivenUp;
            } else {
                // At the end of flushed input the end processing chooses (and
                // carries what does not fit).
                if (flush && (used == take || !input->chunk)) break;
                chosen = (full[0] && full[1]) ? (total_length(o[1]) < total_length(o[0]) ? 1 : 0) : (full[0] ? 0 : 1);
                break;
            }
        }
    }
    if (allowance) *allowance = uint16_t(*allowance - used);
    bool ended_input = used == take || !input->chunk;

    if (chosen < 0) {
        if (!(ended_input && flush)) {
            // The output goes on with the next call.
            for (Out& x : o) x.r->bits = uint16_t(x.acc);
            return 0;
        }
        // End of the input: the compressed rendition ends its string and
        // completes its last octet; the shorter rendition is returned.
        if (o[kCompressed].r->state == kRendRunning) {
            Out& c = o[kCompressed];
            if (d->string) put_codeword(c, d->string, d->N2, limit);
            if (c.r->bit_count) {
                put_codeword(c, V42BIS_FLUSH, d->N2, limit);
                pad_octet(c, limit);
            }
        }
        // A rendition that fits is preferred to one with excess.
        bool run[2] = {o[0].r->state == kRendRunning, o[1].r->state == kRendRunning};
        bool fits[2] = {run[0] && o[0].over_count == 0, run[1] && o[1].over_count == 0};
        bool* ok = (fits[0] || fits[1]) ? fits : run;
        if (ok[kCompressed] && (!ok[kTransparent] || total_length(o[1]) < total_length(o[0])))
            chosen = kCompressed;
        else
            chosen = ok[kTransparent] ? kTransparent : kCompressed;
        if (chosen == kCompressed && d->string) {
            // The string went out as a codeword: the next character starts a
            // new one and completes its entry.
            d->prev = d->string;
            d->string = 0;
        }
    }

    Out& r = o[chosen];
    d->mode = chosen == kCompressed ? V42BIS_MODE_COMPRESSED : V42BIS_MODE_TRANSPARENT;
    d->C2 = r.r->c2;
    d->C3 = r.r->c3;
    uint16_t n = r.r->length;
    d->carried_count = std::min<uint8_t>(r.over_count, kV42bisCarry);
    std::memcpy(d->carried, r.over, d->carried_count);
    uint8_t bits = r.r->bit_count;
    uint32_t acc = r.acc;
    for (Out& x : o) *x.r = V42bisRendition{};
    if (chosen == kCompressed) {
        d->rend[kCompressed].bits = uint16_t(acc);
        d->rend[kCompressed].bit_count = bits;
    }
    *out = r.buf;
    return n;
}

// ---- decoder ---------------------------------------------------------------------------------

namespace {

struct DecodeOut {
    MsgCursor* c;
    uint16_t limit;
    uint16_t written;
    bool put(uint8_t b) {
        uint32_t place = (uint32_t(c->offset) + 4) % 32;
        if (place == 0 && c->offset) {
            MsgBuf* next = c->chunk->next_chunk ? c->chunk->next_chunk : msg_add_chunk(c->chunk);
            if (!next) return false;
            c->chunk = next;
        }
        c->chunk->data[place] = b;
        ++c->offset;
        ++written;
        return true;
    }
};

// Writes the characters of `code` from the `done`-th on; false at the limit
// (*done then counts what went out).
struct StringChars {
    uint8_t chars[256];
    unsigned n;
    const uint8_t* begin() const { return chars + sizeof chars - n; }
};

void collect(const DICTIONARY* d, uint16_t code, StringChars* out) {
    unsigned n = 0;
    for (uint16_t c = code; c && n < sizeof out->chars; c = d->node[c].parent)
        out->chars[sizeof out->chars - 1 - n++] = d->node[c].ch;
    out->n = n;
}

// The escape character steps on each time it is written.
void step_escape(DICTIONARY* d, const uint8_t* s, size_t n) {
    uint8_t escape = d->escape;
    for (size_t k = 0; k < n; ++k)
        if (s[k] == escape) escape = uint8_t(escape + V42BIS_ESC_STEP);
    d->escape = escape;
}

bool write_chars(DICTIONARY* d, const StringChars& str, uint16_t* done, DecodeOut& o) {
    unsigned n = str.n;
    const uint8_t* s = str.begin() + std::min<unsigned>(*done, n);
    unsigned left = n - std::min<unsigned>(*done, n);
    while (left) {
        if (o.c->offset >= o.limit) return false;
        uint32_t place = (uint32_t(o.c->offset) + 4) % 32;
        if (place == 0 && o.c->offset) {
            MsgBuf* next = o.c->chunk->next_chunk ? o.c->chunk->next_chunk : msg_add_chunk(o.c->chunk);
            if (!next) return false;
            o.c->chunk = next;
        }
        unsigned step = std::min<unsigned>({left, 32 - place, unsigned(o.limit - o.c->offset)});
        std::memcpy(o.c->chunk->data + place, s, step);
        step_escape(d, s, step);
        o.c->offset = uint16_t(o.c->offset + step);
        o.written = uint16_t(o.written + step);
        *done = uint16_t(*done + step);
        s += step;
        left -= step;
    }
    return true;
}

bool write_string(DICTIONARY* d, uint16_t code, uint16_t* done, DecodeOut& o) {
    StringChars str;
    collect(d, code, &str);
    return write_chars(d, str, done, o);
}

} // namespace

int v42bis_decode(DICTIONARY* d, const uint8_t* input, uint16_t length, MsgCursor* output, uint16_t limit) {
    MsgCursor start = *output;
    DecodeOut o{output, limit, 0};
    uint16_t pos = 0;
    uint32_t acc = 0;
    uint8_t count = 0;
    // Bits of an unfinished codeword carried from the last call.
    count = d->bit_offset;
    for (unsigned i = 0; i < 4; ++i) acc |= uint32_t(d->carried[i]) << (8 * i);
    if (d->resume_code) {
        pos = std::min(d->resume_in, length);
        if (d->resume_code != kResumeInput) {
            uint16_t done = d->resume_done;
            if (!write_string(d, d->resume_code, &done, o)) {
                d->resume_done = done;
                return V42BIS_OUTPUT_FULL;
            }
        }
        d->resume_code = 0;
    }

    auto fail = [&]() {
        v42bis_dump_bytes("COMPR", input, length);
        v42bis_dump_message("PLAIN", &start, o.written);
        d->bit_offset = 0;
        std::memset(d->carried, 0, sizeof d->carried);
        d->esc_pending = 0;
        d->resume_code = 0;
        return V42BIS_ERROR;
    };
    auto full = [&](uint16_t code, uint16_t done) {
        d->resume_code = code;
        d->resume_done = done;
        d->resume_in = pos;
        d->bit_offset = count;
        for (unsigned i = 0; i < 4; ++i) d->carried[i] = uint8_t(acc >> (8 * i));
        return V42BIS_OUTPUT_FULL;
    };
    auto align = [&]() {
        // Skips to the next octet boundary; whole octets read ahead go back.
        acc >>= count % 8;
        count = uint8_t(count - count % 8);
        pos = uint16_t(pos - count / 8);
        acc = 0;
        count = 0;
    };

    for (;;) {
        if (d->mode == V42BIS_MODE_TRANSPARENT) {
            if (pos >= length) break;
            uint8_t b = input[pos++];
            uint8_t ch;
            bool pair = false;
            if (d->esc_pending) {
                d->esc_pending = 0;
                pair = true;
                if (b == V42BIS_ECM) {
                    acc = 0;
                    count = 0;
                    d->mode = V42BIS_MODE_COMPRESSED;
                    d->prev = d->string;
                    d->string = 0;
                    continue;
                }
                if (b == V42BIS_RESET) {
                    uint8_t out_last = 0;
                    if (o.written) {
                        MsgCursor c = start;
                        uint32_t place = (uint32_t(c.offset) + 4) % 32;
                        for (uint16_t i = 0; i + 1 < o.written; ++i)
                            if (++place == 32) {
                                c.chunk = c.chunk->next_chunk;
                                place = 0;
                            }
                        out_last = c.chunk->data[place];
                    }
                    dbgMaintEntry("V42bis - RESET found, character:%02x, in_ofs:%04x, out[out_ofs-1]:%02x",
                                  unsigned(b), unsigned(pos), unsigned(out_last));
                    v42bis_init_dictionary(d, d->N2, d->N7, d->operation, V42BIS_MODE_TRANSPARENT);
                    continue;
                }
                if (b != V42BIS_EID) {
                    dbgMaintEntry("V42bis - FATAL, reserved command code (%02x) in transparent data, ESC:%0x",
                                  unsigned(b), unsigned(d->escape));
                    ++v42bis_counters.reserv;
                    return fail();
                }
                ch = d->escape;
            } else if (b == d->escape) {
                d->esc_pending = 1;
                continue;
            } else {
                ch = b;
            }
            if (o.c->offset >= limit || !o.put(ch)) {
                // Not written: the octet is read again by the next call (an
                // EID again after its escape).
                if (pair) d->esc_pending = 1;
                pos = uint16_t(pos - 1);
                return full(kResumeInput, 0);
            }
            uint16_t ended = 0;
            if (match_step(d, ch, &ended) && !start_string(d, ch)) return fail();
            if (ch == d->escape) d->escape = uint8_t(d->escape + V42BIS_ESC_STEP);
            continue;
        }
        // Compressed mode.
        while (count < d->C2 && pos < length) {
            acc |= uint32_t(input[pos++]) << count;
            count = uint8_t(count + 8);
        }
        if (count < d->C2) break;
        uint16_t code = uint16_t(acc & ((1u << d->C2) - 1));
        acc >>= d->C2;
        count = uint8_t(count - d->C2);
        if (code == V42BIS_ETM) {
            // The last codeword ended its string (at a flush too, where the
            // string could have gone on): the next character starts a new one
            // and completes the entry of the last, as it does in compressed mode.
            align();
            d->mode = V42BIS_MODE_TRANSPARENT;
            d->string = 0;
            continue;
        }
        if (code == V42BIS_FLUSH) {
            align();
            continue;
        }
        if (code == V42BIS_STEPUP) {
            if (d->C3 >= d->N2) {
                dbgMaintEntry("V42bis - FATAL, received stepup which would cause C2 exceed N1:%04x",
                              unsigned(v42bis_counters.stepup));
                ++v42bis_counters.stepup;
                return fail();
            }
            ++d->C2;
            d->C3 = uint16_t(d->C3 * 2);
            continue;
        }
        if (code >= V42BIS_FIRST_STRING) {
            if (code == d->C1) {
                dbgMaintEntry("V42bis - FATAL, received C1:%04x", unsigned(code));
                ++v42bis_counters.c1;
                return fail();
            }
            if (code >= d->N2 || d->node[code].length == 0) {
                dbgMaintEntry("V42bis - FATAL, received empty code:%04x", unsigned(code));
                ++v42bis_counters.empty;
                return fail();
            }
        }
        // Most strings fit in the output chunk at hand: their characters go
        // there straight from the dictionary, last first.
        const unsigned len = d->node[code].length;
        const uint32_t place = (uint32_t(o.c->offset) + 4) % 32;
        if (place != 0 && place + len <= sizeof o.c->chunk->data && uint32_t(o.c->offset) + len <= limit) {
            uint8_t* dst = o.c->chunk->data + place;
            uint16_t c = code;
            unsigned i = len;
            while (i && c) {
                dst[--i] = d->node[c].ch;
                c = d->node[c].parent;
            }
            if (i == 0 && c == 0) {
                if (d->prev && !add_entry(d, d->prev, dst[0])) return fail();
                d->prev = code;
                d->string = 0;
                step_escape(d, dst, len);
                o.c->offset = uint16_t(o.c->offset + len);
                o.written = uint16_t(o.written + len);
                continue;
            }
        }
        StringChars str;
        collect(d, code, &str);
        if (d->prev && !add_entry(d, d->prev, str.begin()[0])) return fail();
        d->prev = code;
        d->string = 0;
        uint16_t done = 0;
        if (!write_chars(d, str, &done, o)) return full(code, done);
    }

    if (d->operation == V42BIS_OP_FRAME) {
        if (pos != length || count != 0 || d->esc_pending) {
            dbgMaintEntry("V.42bis - FATAL, in_ofs(%d) != in_length(%d) or not aligned %d", int(pos), int(length),
                          int(count));
            ++v42bis_counters.align;
            v42bis_dump_bytes("COMPR", input, length);
            v42bis_dump_message("PLAIN", &start, o.written);
            d->bit_offset = 0;
            d->esc_pending = 0;
            std::memset(d->carried, 0, sizeof d->carried);
            return V42BIS_ERROR;
        }
        return V42BIS_DONE;
    }
    d->bit_offset = count;
    for (unsigned i = 0; i < 4; ++i) d->carried[i] = uint8_t(acc >> (8 * i));
    return V42BIS_DONE;
}
