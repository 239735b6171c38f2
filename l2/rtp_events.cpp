// RTP layer 2 telephone events: the digits the DSP detects go out as
// telephone-event blocks, alone or as redundant blocks ahead of the voice;
// events from the network wait in a pending list while the dejitter buffer
// buffers, in a scheduled list while it plays, and become tone requests for
// the DSP at their play position.
#include "l2/rtp.h"
#include "l2/rtp_log.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr uint8_t kReqTone = 22;
// Largest value of the 14-bit offset field in a redundant block header; no block may start further
// than this before its packet's timestamp.
constexpr uint16_t kMaxOffset = 16383;
constexpr uint32_t kToneUnits = 64;
constexpr uint16_t kNoEvents = 0x04;
constexpr uint16_t kNoPlay = 0x08;
constexpr uint16_t kSuppressVoice = 0x100;

// Event codes by the DSP's digit index (keys "147*2580369#ABCD").
constexpr uint8_t kEventOfIndex[16] = {1, 4, 7, 10, 2, 5, 8, 0, 3, 6, 9, 11, 12, 13, 14, 15};
constexpr char kKeys[] = "147*2580369#ABCD";

// Inverse of kEventOfIndex by linear search. An unknown code yields 0, the index of key 1, so
// eventIn drops codes of 16 and above before they get here.
uint8_t indexOfEvent(uint8_t code) {
    for (uint8_t i = 0; i < 16; ++i)
        if (kEventOfIndex[i] == code) return i;
    return 0;
}

// Signed distance on the 16-bit clock, right across a wrap while the times are less than 32768
// apart: diff16(5, 65530) is 11.
int32_t diff16(uint32_t a, uint32_t b) {
    return int16_t(uint16_t(a - b));
}

// Times of incoming events are modular 32-bit values.
int32_t sdiff(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) - uint32_t(b));
}
int32_t sadd(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) + uint32_t(b));
}
// Picks by modular distance, not by plain comparison, so the result holds when the timestamps
// wrap.
int32_t later(int32_t a, int32_t b) {
    return sdiff(a, b) >= 0 ? a : b;
}

// The off bit in either word wins; without it, bit 0 of eventFlags must also be set.
bool sendingOff(const RtpContext* c) {
    return ((c->eventParams | c->codecOptions) & kNoEvents) || !(c->eventFlags & 1);
}

uint8_t txType(const RtpContext* c, uint8_t codec) {
    int pt = rtp_tx_payload_type(c, codec);
    return uint8_t(pt >= 0 ? pt : rtp_default_payload_type(codec));
}

// ---- the outgoing list (oldest first, tail the newest) ----

void outUnlink(RtpContext* c, uint8_t i) {
    // prev trails the walk because the list is singly linked. When the newest entry goes, the tail
    // falls back to prev, which is kRtpNoEvent if the list is now empty.
    uint8_t prev = kRtpNoEvent;
    for (uint8_t k = c->outHead; k != kRtpNoEvent; prev = k, k = c->outEvents[k].next) {
        if (k != i) continue;
        if (prev == kRtpNoEvent) c->outHead = c->outEvents[k].next;
        else c->outEvents[prev].next = c->outEvents[k].next;
        if (c->outTail == k) c->outTail = prev;
        c->outEvents[k].next = kRtpNoEvent;
        return;
    }
}

void outFreeEntry(RtpContext* c, uint8_t i) {
    outUnlink(c, i);
    c->outEvents[i].next = c->outFree;
    c->outFree = i;
}

uint16_t outEnd(const RtpOutEvent& e) {
    return uint16_t(e.start + e.duration);
}

// Bits 8 to 13 of the word are a level, while the block carries attenuation, hence the subtraction
// from 63: level 10 goes out as 53. A duration clipped to 0 is sent as 1.
void writeBlock(uint8_t* b, const RtpOutEvent& e) {
    uint16_t dur = std::max<uint16_t>(e.duration, 1);
    b[0] = kEventOfIndex[e.word & 0x0F];
    b[1] = uint8_t((63 - ((e.word >> 8) & 0x3F)) & 0x3F);
    b[2] = uint8_t(dur >> 8);
    b[3] = uint8_t(dur);
}

// RFC 2198 header: follow bit and type, 14-bit offset, 10-bit length. Offset 1000 is split into 15
// (1000 >> 6) and 40, stored as 40 << 2 = 160. The length is 4, one event block, so its two high
// bits in h[2] stay zero.
void writeRedHeader(uint8_t* h, uint8_t pt, uint16_t offset) {
    offset &= 0x3FFF;
    h[0] = uint8_t(0x80 | pt);
    h[1] = uint8_t(offset >> 6);
    h[2] = uint8_t((offset & 0x3F) << 2);
    h[3] = 4;
}

// ---- the incoming lists (ordered by start) ----

uint8_t* inListOf(RtpContext* c, bool pending) {
    return pending ? &c->inPending : &c->inScheduled;
}

void inFreeAll(RtpContext* c, uint8_t* head) {
    while (*head != kRtpNoEvent) {
        uint8_t i = *head;
        *head = c->inEvents[i].next;
        c->inEvents[i].next = c->inFree;
        c->inFree = i;
    }
}

template <typename Drop>
void inFreeIf(RtpContext* c, uint8_t* head, Drop drop) {
    // link points at the field that refers to the current entry, the head or a next, so unlinking
    // needs no previous index. After a drop it stays put, since that field already names the
    // following entry.
    uint8_t* link = head;
    while (*link != kRtpNoEvent) {
        uint8_t i = *link;
        if (drop(c->inEvents[i])) {
            *link = c->inEvents[i].next;
            c->inEvents[i].next = c->inFree;
            c->inFree = i;
        } else {
            link = &c->inEvents[i].next;
        }
    }
}

// The entry returned is in no list and its next is stale, so the caller must fill it in and link
// it.
uint8_t inTake(RtpContext* c) {
    if (c->inFree != kRtpNoEvent) {
        uint8_t i = c->inFree;
        c->inFree = c->inEvents[i].next;
        return i;
    }
    // With no free entry the earliest event is given up, from the pending list first and from the
    // scheduled list only if nothing is pending.
    for (uint8_t* head : {&c->inPending, &c->inScheduled}) {
        if (*head == kRtpNoEvent) continue;
        uint8_t i = *head;
        *head = c->inEvents[i].next;
        return i;
    }
    return kRtpNoEvent;
}

// An event with the same start and duration takes the new sequence number and
// word; else a new entry goes in by start (and duration).
void inAdd(L2Instance*, RtpContext* c, bool pending, int32_t start, int32_t dur, uint16_t seq, uint16_t word) {
    for (uint8_t i = *inListOf(c, pending); i != kRtpNoEvent; i = c->inEvents[i].next) {
        RtpInEvent& e = c->inEvents[i];
        if (e.start == start && e.duration == dur) {
            // The flags and the place in the list stay as they are, so a repeated block does not
            // make an event already requested from the DSP sound again.
            e.seq = seq;
            e.word = word;
            return;
        }
    }
    // The entry must be taken before the insertion point is sought: inTake may remove the head of
    // the very list that is walked below.
    uint8_t i = inTake(c);
    if (i == kRtpNoEvent) return;
    RtpInEvent& e = c->inEvents[i];
    e = RtpInEvent{kRtpNoEvent, start, dur, seq, word, 0};
    uint8_t* link = inListOf(c, pending);
    while (*link != kRtpNoEvent) {
        const RtpInEvent& o = c->inEvents[*link];
        int32_t d = sdiff(o.start, start);
        // Equal starts are ordered shorter first. rtp_tone_request relies on the order by start to
        // stop early and to trim overlaps.
        if (d > 0 || (d == 0 && o.duration > dur)) break;
        link = &c->inEvents[*link].next;
    }
    e.next = *link;
    *link = i;
}

// The current play position in timestamp terms.
int32_t playPosition(const RtpContext* c) {
    // Moves the DSP position from the schedule's position base to its timestamp base and takes off
    // the codec delay. With schedulePosBase 1000, scheduleTsBase 8000, codecDelay 40 and
    // dspPlayPos 1240 the result is 8200.
    return int32_t(c->dspPlayPos + c->scheduleTsBase - c->codecDelay - c->schedulePosBase);
}

void eventIn(L2Instance* l2, RtpContext* c, bool playing, const uint8_t* b, uint16_t n, uint16_t seq, uint32_t ts) {
    // An event block is 4 bytes: a shorter one is ignored.
    if (n < 4) return;
    uint8_t code = b[0];
    // Only the sixteen digit codes have a DSP index; other telephone events are ignored.
    if (code >= 16) return;
    uint16_t dur = uint16_t(b[2] << 8 | b[3]);
    int32_t start = int32_t(rtp_ts_to_codec(c, ts));
    int32_t duration = dur;
    // Brings the duration to the codec's rate: 1600 ticks at streamRate 16000 become 800 at
    // codecRate 8000. If either rate is zero the duration is left as it is, which also avoids a
    // division by zero.
    if (c->streamRate > c->codecRate && c->codecRate) duration /= c->streamRate / c->codecRate;
    else if (c->streamRate < c->codecRate && c->streamRate) duration *= c->codecRate / c->streamRate;
    // Incoming words hold the event code in the high byte and the block's second byte, with the
    // attenuation, in the low one. Outgoing words are laid out differently: key index low, level
    // high.
    uint16_t word = uint16_t(code << 8 | b[1]);
    if (!playing) {
        int32_t window = 20000;
        // Before adding, entries far from the reorder base are dropped: more than 100 sequence
        // numbers away, or with a start or end more than 20000 ticks off. The 64-bit casts keep
        // abs defined for the most negative 32-bit difference.
        inFreeIf(c, &c->inPending, [&](const RtpInEvent& e) {
            return std::abs(int16_t(uint16_t(e.seq - c->reorderSeq))) > 100 ||
                   std::abs(int64_t(int32_t(uint32_t(e.start) - c->reorderTsBase))) > window ||
                   std::abs(int64_t(int32_t(uint32_t(sadd(e.start, e.duration)) - c->reorderTsBase))) > window;
        });
        inAdd(l2, c, true, start, duration, seq, word);
        return;
    }
    // Where the event's end falls on the DSP's clock, the inverse of playPosition. With bases 1000
    // and 8000 and delay 40, an end at 8160 plays at 1200; at dspPlayPos 1700 with eventRedundancy
    // 400 it is 500 past and is ignored.
    uint32_t endPlay = c->schedulePosBase + uint32_t(sadd(start, duration)) - c->scheduleTsBase + c->codecDelay;
    if (int32_t(c->dspPlayPos - endPlay) > int32_t(c->eventRedundancy)) return;
    for (uint8_t i = c->inScheduled; i != kRtpNoEvent; i = c->inEvents[i].next) {
        const RtpInEvent& e = c->inEvents[i];
        // A different span lying inside an event already requested adds nothing to play, as when a
        // shorter, older update arrives late. An identical span passes on, so that inAdd can
        // refresh its entry.
        if ((e.flags & 1) && sdiff(start, e.start) >= 0 && sdiff(sadd(start, duration), sadd(e.start, e.duration)) <= 0 &&
            !(e.start == start && e.duration == duration))
            return;
    }
    inAdd(l2, c, false, start, duration, seq, word);
    rtp_schedule_tx(l2);
}

} // namespace

// Rebuilds both free chains from the arrays and empties the lists without walking them, so it also
// works on a context whose links were never set.
void rtp_events_reset(RtpContext* c) {
    c->outHead = c->outTail = kRtpNoEvent;
    c->outFree = 0;
    for (uint8_t i = 0; i < kRtpOutEvents; ++i) c->outEvents[i].next = i + 1 < kRtpOutEvents ? uint8_t(i + 1) : kRtpNoEvent;
    c->inPending = c->inScheduled = kRtpNoEvent;
    c->inFree = 0;
    for (uint32_t i = 0; i < kRtpInEvents; ++i)
        c->inEvents[i].next = i + 1 < kRtpInEvents ? uint8_t(i + 1) : kRtpNoEvent;
    // No event is open at first, so the first digit report starts a new one instead of extending
    // the tail.
    c->eventEnded = 1;
}

// The tail is the open event while eventEnded is 0. A report with w zero closes it, one with the
// same low byte extends it, and another digit closes it and opens a new entry. True is returned
// only when an entry was opened.
bool rtp_event_record(RtpContext* c, uint16_t t, uint16_t w) {
    w &= 0x3FFF;
    // Twenty milliseconds in ticks, 160 at a rate of 8000.
    uint16_t twenty = uint16_t(c->configuredRate / 50);
    if (c->outTail != kRtpNoEvent && !c->eventEnded) {
        RtpOutEvent& e = c->outEvents[c->outTail];
        // A closing report gives the exact length; otherwise the event is taken to last 20 ms
        // beyond the report. With start 1000 and rate 8000, a report at 1400 gives 560, and a
        // closing one gives 400. A time before the start counts as zero.
        int32_t dur = w == 0 ? diff16(t, e.start) : diff16(uint16_t(t + twenty), e.start);
        e.duration = uint16_t(std::max(dur, 0));
        if (w == 0 || (w & 0xFF) != (e.word & 0xFF)) {
            c->eventEnded = 1;
        } else {
            // The loudest level seen so far is kept for the whole event.
            if ((w & 0x3F00) > (e.word & 0x3F00)) e.word = uint16_t((e.word & 0xFF) | (w & 0x3F00));
            return false;
        }
    }
    if (w == 0) return false;
    uint8_t i = c->outFree;
    if (i != kRtpNoEvent) {
        c->outFree = c->outEvents[i].next;
    } else {
        // An empty free chain means that all entries are in the outgoing list, so the head exists
        // and the oldest event is overwritten.
        i = c->outHead;
        outUnlink(c, i);
    }
    c->outEvents[i] = RtpOutEvent{kRtpNoEvent, t, twenty, w};
    if (c->outTail == kRtpNoEvent) c->outHead = i;
    else c->outEvents[c->outTail].next = i;
    c->outTail = i;
    c->eventEnded = 0;
    return true;
}

void rtp_event_prune_out(RtpContext* c, uint16_t t) {
    // Ended events are kept for one second of ticks, but never longer than a block offset can
    // express.
    int32_t keep = std::min<int32_t>(c->configuredRate, kMaxOffset);
    uint8_t i = c->outHead;
    while (i != kRtpNoEvent) {
        // Read before the entry can be freed, because outFreeEntry reuses next for the free chain.
        uint8_t next = c->outEvents[i].next;
        RtpOutEvent& e = c->outEvents[i];
        bool open = i == c->outTail && !c->eventEnded;
        if (!open && diff16(t, outEnd(e)) > keep) {
            outFreeEntry(c, i);
        } else if (open && diff16(t, e.start) > kMaxOffset) {
            // A digit held too long for the offset field has its start moved up while its end
            // stays. At 17000 ticks after the start the shift is 617, and a duration of 17160
            // becomes 16543.
            uint16_t shift = uint16_t(diff16(t, e.start) - kMaxOffset);
            e.start = uint16_t(e.start + shift);
            e.duration = uint16_t(e.duration > shift ? e.duration - shift : 0);
        }
        i = next;
    }
}

bool rtp_event_covers(const RtpContext* c, uint16_t t, uint32_t s) {
    if (!(c->eventParams & kSuppressVoice)) return false;
    // An empty frame counts as covered whenever voice suppression is on, even with no event in the
    // list.
    if (s == 0) return true;
    uint16_t frameEnd = uint16_t(t + s);
    for (uint8_t i = c->outHead; i != kRtpNoEvent; i = c->outEvents[i].next) {
        const RtpOutEvent& e = c->outEvents[i];
        bool open = i == c->outTail && !c->eventEnded;
        // An open event is taken to reach the frame's end, since its stored duration may lag
        // behind the digit. The overlap test is half-open: an event ending exactly at t does not
        // cover the frame.
        uint16_t end = open ? frameEnd : outEnd(e);
        if (diff16(e.start, frameEnd) < 0 && diff16(end, t) > 0) return true;
    }
    return false;
}

// With ts null the events are put ahead of a voice frame taken at t, and pt carries the voice's
// type and marker in and the packet's type out. With ts set the events make up the whole payload,
// and ts receives its timestamp. The result is the number of bytes written, 0 for none.
uint16_t rtp_event_payload(RtpContext* c, uint16_t t, uint8_t* out, uint16_t room, uint8_t* pt, uint32_t* ts) {
    if (sendingOff(c) || c->outTail == kRtpNoEvent) return 0;
    int32_t expire = std::min<int32_t>(c->eventMaxDuration, kMaxOffset);
    uint8_t evPt = txType(c, RTP_CODEC_EVENTS);
    uint8_t redPt = txType(c, RTP_CODEC_RED);
    const RtpOutEvent* newest = &c->outEvents[c->outTail];
    auto expired = [&](const RtpOutEvent& e, uint16_t at, bool open) {
        return !open && diff16(at, outEnd(e)) > expire;
    };
    bool coded = ts == nullptr;
    if (!coded) {
        bool open = !c->eventEnded;
        // Expiry is judged against the caller's time, before t becomes the newest event's start,
        // from which the block offsets are then measured.
        if (expired(*newest, t, open)) return 0;
        t = newest->start;
    }
    rtp_event_prune_out(c, t);
    if (c->outTail == kRtpNoEvent) return 0;
    // Pruning may have freed entries or moved the open event's start, so the tail is looked up
    // again.
    newest = &c->outEvents[c->outTail];
    // The qualifying entries, oldest first; as many as the packet buffer holds.
    uint8_t list[kRtpOutEvents];
    uint32_t k = 0;
    for (uint8_t i = c->outHead; i != kRtpNoEvent; i = c->outEvents[i].next) {
        const RtpOutEvent& e = c->outEvents[i];
        bool open = i == c->outTail && !c->eventEnded;
        // An event starting after t is skipped as well, since its offset would be negative and a
        // header cannot hold that.
        if (expired(e, t, open) || diff16(t, e.start) < 0) continue;
        list[k++] = i;
    }
    if (k == 0) return 0;
    // Each event costs 8 bytes, header and block, plus one byte for the last header: a room of 25
    // fits 3. When there are more, the oldest are dropped.
    uint32_t fit = room >= 1 ? (room - 1u) / 8u : 0;
    if (k > fit) {
        std::move(list + (k - fit), list + k, list);
        k = fit;
    }
    if (k == 0) return 0;
    uint8_t* p = out;
    if (coded) {
        // All headers come first, then the one-byte header of the voice, then the blocks in the
        // same order. The voice bytes themselves are not written here and belong straight after
        // the returned length.
        for (uint32_t j = 0; j < k; ++j, p += 4) writeRedHeader(p, evPt, uint16_t(t - c->outEvents[list[j]].start));
        *p++ = uint8_t(*pt & 0x7F);
        for (uint32_t j = 0; j < k; ++j, p += 4) writeBlock(p, c->outEvents[list[j]]);
        *pt = uint8_t(redPt | (*pt & 0x80));
        return uint16_t(p - out);
    }
    *ts = c->txTimestamp + uint32_t(diff16(newest->start, uint16_t(c->dspTime)));
    if (k == 1) {
        // A single event needs no redundancy wrapping and goes out under the plain event type.
        writeBlock(p, *newest);
        *pt = evPt;
        return 4;
    }
    // The newest event is the primary block here, so it gets the one-byte header and k - 1 events
    // get full ones: 3 events take 8 + 1 + 12 = 21 bytes.
    for (uint32_t j = 0; j + 1 < k; ++j, p += 4) writeRedHeader(p, evPt, uint16_t(t - c->outEvents[list[j]].start));
    *p++ = evPt;
    for (uint32_t j = 0; j < k; ++j, p += 4) writeBlock(p, c->outEvents[list[j]]);
    *pt = redPt;
    return uint16_t(p - out);
}

void rtp_dsp_digit_report(L2Instance* l2, RtpContext* c, const uint8_t* b, uint16_t n) {
    if (n < 2) return;
    // At least 1, because it divides below.
    uint16_t R = std::max<uint16_t>(c->eventRedundancy, 1);
    uint16_t voiceTime = uint16_t(c->dspTime);
    // After the first byte come records of 4 bytes, time and word, both little-endian. An
    // incomplete record at the end is ignored.
    for (uint32_t at = 1; at + 4 <= n; at += 4) {
        uint16_t t = uint16_t(b[at] | b[at + 1] << 8);
        uint16_t w = uint16_t(b[at + 2] | b[at + 3] << 8);
        bool before = c->outHead != kRtpNoEvent;
        bool started = rtp_event_record(c, t, w);
        if (!sendingOff(c)) {
            if (started) {
                // A new digit is sent at once, with no voice and with the report's time.
                rtp_send_packet_at(l2, c, nullptr, 0, 0, t);
            } else if (before && c->outHead != kRtpNoEvent && diff16(t, voiceTime) >= R &&
                       diff16(c->lastDigitReportTime, voiceTime) >= 0 &&
                       uint16_t(t - voiceTime) / R != uint16_t(c->lastDigitReportTime - voiceTime) / R) {
                rtp_send_packet_at(l2, c, nullptr, 0, 0, t);
            }
        }
        // Updated for each record, sent or not, so that the next one is compared with its direct
        // predecessor.
        c->lastDigitReportTime = t;
    }
}

bool rtp_receive_events(L2Instance* l2, RtpContext* c, bool playing, const uint8_t* p, const RtpRxPacket& pk) {
    struct Block {
        uint8_t pt;
        uint32_t ts;
        uint16_t offset, length;
    };
    // One more than the redundant blocks, for the primary block.
    Block blocks[kRtpMaxRedBlocks + 1];
    uint32_t count = 0;
    for (uint32_t i = 0; i < pk.redCount; ++i)
        blocks[count++] = Block{pk.red[i].payloadType, pk.timestamp - pk.red[i].timestampOffset, pk.red[i].offset,
                                pk.red[i].length};
    // A primary block holding audio is left out here; the redundant blocks are looked at in either
    // case.
    if (pk.codec < 0 || pk.codec >= RTP_AUDIO_CODECS)
        blocks[count++] = Block{uint8_t(pk.payloadType & 0x7F), pk.timestamp, pk.payloadOffset, pk.payloadLength};
    for (uint32_t i = 0; i < count; ++i) {
        const Block& b = blocks[i];
        // One bit per payload type: type 101 is bit 5 of byte 12. Each type is thus indicated only
        // when first seen, and a false result ends the work on this packet.
        if (!(c->payloadTypesSeen[b.pt >> 3] >> (b.pt & 7) & 1)) {
            c->payloadTypesSeen[b.pt >> 3] = uint8_t(c->payloadTypesSeen[b.pt >> 3] | 1u << (b.pt & 7));
            if (!rtp_change_indication(l2, c, 4, pk.ssrc, b.pt)) return false;
        }
        if (rtp_rx_codec(c, b.pt) == RTP_CODEC_EVENTS && (c->eventFlags & 2))
            eventIn(l2, c, playing, p + b.offset, b.length, pk.seq, b.ts);
    }
    return true;
}

// Turns the pending list into the scheduled one when play begins. The schedule bases and playSeq
// must be set beforehand, since the filter below measures with them.
void rtp_event_in_activate(L2Instance*, RtpContext* c) {
    inFreeAll(c, &c->inScheduled);
    c->inScheduled = c->inPending;
    c->inPending = kRtpNoEvent;
    int32_t pos = playPosition(c);
    inFreeIf(c, &c->inScheduled, [&](const RtpInEvent& e) {
        // Narrowing to 16 bits keeps the window right across a sequence wrap: 2 against a playSeq
        // of 65534 is 4 ahead.
        int32_t ds = int16_t(uint16_t(e.seq - c->playSeq));
        return ds < -int32_t(c->seqWindowBehind) || ds > int32_t(c->seqWindowAhead) ||
               sdiff(pos, sadd(e.start, e.duration)) > int32_t(c->eventRedundancy) ||
               sdiff(e.start, pos) > int32_t(c->timeWindowAhead);
    });
}

void rtp_event_in_rescale(RtpContext* c, uint16_t rate, uint32_t base) {
    if (!rate) return;
    for (uint8_t i = c->inPending; i != kRtpNoEvent; i = c->inEvents[i].next) {
        RtpInEvent& e = c->inEvents[i];
        // Distances are taken from reorderTsBase, so this must run while that field still holds
        // the old base. For a streamRate of 16000 and a rate of 8000, an event 800 ticks after the
        // old base lands 1600 after the new one.
        int64_t rel = int32_t(uint32_t(e.start) - c->reorderTsBase);
        e.start = int32_t(base + uint32_t(rel * c->streamRate / rate));
        e.duration = int32_t(int64_t(e.duration) * c->streamRate / rate);
    }
}

MsgBuf* rtp_tone_request(L2Instance* l2, RtpContext* c, uint32_t now) {
    if (c->inScheduled == kRtpNoEvent) return nullptr;
    if ((c->eventParams | c->codecOptions) & kNoPlay) {
        // Events that are not played are never requested: they leave the
        // list at once, so that they do not hold the delay adaptation back.
        inFreeAll(c, &c->inScheduled);
        return nullptr;
    }
    int32_t pos = playPosition(c);
    int32_t R = c->eventRedundancy;
    // Looks ahead by two redundancy intervals, plus the time since the DSP's last report, by which
    // pos may lag.
    int32_t horizon = 2 * R + int32_t(now - c->dspReportTime);
    uint8_t req[1 + 4 * kToneUnits];
    uint32_t n = 0;
    req[n++] = kReqTone;
    uint32_t units = 0;
    bool havePrev = false;
    int32_t prevEnd = 0;
    uint8_t* link = &c->inScheduled;
    // The events marked requested by this request (each takes a unit).
    uint8_t marked[kToneUnits];
    uint32_t markedCount = 0;
    while (*link != kRtpNoEvent && units < kToneUnits) {
        uint8_t i = *link;
        RtpInEvent& e = c->inEvents[i];
        int32_t end = sadd(e.start, e.duration);
        // The list is ordered by start, so no later entry can be due either.
        if (sdiff(e.start, pos) > horizon) break;
        bool freeIt = sdiff(pos, end) > R;
        if (!freeIt && (e.flags & 1)) {
            // An event requested earlier counts as two units, as for a start and a stop, and its
            // end still trims or covers the events behind it.
            units += 2;
            prevEnd = havePrev ? later(prevEnd, end) : end;
            havePrev = true;
            link = &e.next;
            continue;
        }
        if (!freeIt && havePrev && sdiff(prevEnd, end) >= 0) freeIt = true; // an earlier tone covers it
        if (freeIt) {
            *link = e.next;
            e.next = c->inFree;
            c->inFree = i;
            continue;
        }
        // An overlapping event starts where the earlier tones end: with prevEnd 1200, an event
        // from 1000 to 1400 is requested from 1200.
        int32_t from = havePrev && sdiff(prevEnd, e.start) > 0 ? prevEnd : e.start;
        uint16_t play = uint16_t(c->schedulePosBase + uint32_t(from) - c->scheduleTsBase);
        uint8_t volume = uint8_t(e.word & 0x3F);
        uint8_t code = uint8_t(e.word >> 8);
        uint8_t index = indexOfEvent(code);
        req[n++] = uint8_t(play);
        req[n++] = uint8_t(play >> 8);
        req[n++] = index;
        // Attenuation becomes a level again, 10 giving 53. The floor of 1 keeps a quiet key 1,
        // whose index is 0, distinct from a stop unit, which has both bytes zero.
        req[n++] = uint8_t(std::max(63 - volume, 1));
        ++units;
        long lead = long(sdiff(from, pos));
        RTP_LOG("RTPL2 DTMF %04x %c %c%d %c%ld", int(play), kKeys[index & 15], volume ? '-' : '+', int(volume),
                lead < 0 ? '-' : '+', std::labs(lead));
        uint8_t next = e.next;
        // A stop unit follows unless the next event begins before this one ends.
        if ((next == kRtpNoEvent || sdiff(c->inEvents[next].start, end) >= 0) && units < kToneUnits) {
            uint16_t stop = uint16_t(c->schedulePosBase + uint32_t(end) - c->scheduleTsBase);
            req[n++] = uint8_t(stop);
            req[n++] = uint8_t(stop >> 8);
            req[n++] = 0;
            req[n++] = 0;
            ++units;
        }
        e.flags |= 1;
        marked[markedCount++] = i;
        prevEnd = havePrev ? later(prevEnd, end) : end;
        havePrev = true;
        link = &e.next;
    }
    // While events remain, another pass is scheduled, for those beyond the horizon and to free the
    // played ones later.
    if (c->inScheduled != kRtpNoEvent) rtp_schedule_tx(l2);
    if (n == 1) return nullptr;
    MsgBuf* m = msg_from_bytes(req, uint16_t(n), nullptr, 0);
    if (!m) {
        // A request the pool cannot hold now: its events stay unrequested,
        // so that a later pass asks for them again.
        for (uint32_t k = 0; k < markedCount; ++k) c->inEvents[marked[k]].flags &= uint16_t(~1u);
        return nullptr;
    }
    msg_set_code(m, DL_CONTROL);
    msg_queue_append(m, &l2->send_queue);
    // The message is already on send_queue when it is returned, and its bytes plus overhead are
    // counted as outstanding.
    l2->outstanding = uint16_t(l2->outstanding + n + kL2MessageOverhead);
    return m;
}
