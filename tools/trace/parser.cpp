// The record parser: checks each record of a run of packed trace records,
// reports lost records by their sequence numbers, applies the display filters,
// prints the line head and hands the data to the printer of its kind.
#include "tools/trace/zorvath.h"
#include "records/le_bytes.h"
#include "tools/trace/text_out.h"

#include <cstring>
#include <ctime>

namespace {

// Walks a buffer of packed trace records from its start, brings records of the older layout into
// the newer one and prints them one at a time. The sequence check runs first, then the processor,
// driver, mask and time filters, then the line head and the printer for the record's kind. The
// last sequence number and the last printed second live in one shared ParserState, so both checks
// carry over from one buffer to the next. A record cut off at the end stays in the buffer for the
// next call.
constexpr char kLetters[] = "LFEVX   RMSITB  tncsxr  0123    ";
// Thirty-two letters and the terminator: levelLetter indexes the table with 0 to 31, so a blank
// lost while editing has to stop the build.
static_assert(sizeof kLetters == 33);

using le::rd16;
using le::rd32;
using le::rd64;

} // namespace

ParserState& parserState() {
    static ParserState state;
    return state;
}

char levelLetter(int classIndex) {
    return classIndex >= 0 && classIndex < 32 ? kLetters[classIndex] : ' ';
}

LocalTime fileTimeToLocal(uint64_t fileTime) {
    // A file time counts 100 ns steps from 1601, and 11644473600 is the number of seconds from
    // there to 1970: 116444736000000000 gives 0.
    time_t secs = time_t(fileTime / 10000000ULL) - time_t(11644473600LL);
    // Records come many to a second: the last second's conversion serves
    // them all (the zone's rules give one answer for one second).
    thread_local time_t lastSecs = 0;
    // Second 0 is a valid time, so lastSecs alone cannot tell whether last has been filled.
    thread_local bool known = false;
    thread_local tm last{};
    if (!known || secs != lastSecs) {
        localtime_r(&secs, &last);
        lastSecs = secs;
        known = true;
    }
    return LocalTime{last.tm_hour, last.tm_min, last.tm_sec, int((fileTime / 10000ULL) % 1000)};
}

// Codes that belong together share one mask bit. A code not listed, such as the 0 that printRecord
// passes for a record without data, falls to bit 3.
uint32_t xlogFilterBit(unsigned code) {
    switch (code) {
    case 1:
        return 1u << 20;
    case 2:
        return 1u << 21;
    case 3:
    case 4:
    case 5:
    case 21:
    case 22:
        return 1u << 18;
    case 6:
    case 7:
    case 14:
    case 15:
        return 1u << 19;
    case 9:
        return 1u << 2;
    case 20:
        return 1u << 0;
    case 23:
        return 1u << 24;
    default:
        return 1u << 3;
    }
}

namespace {

void printRecord(FILE* out, const DebugEntry* e) {
    TraceSettings& s = settings();
    ParserState& ps = parserState();
    const auto& h = e->hdr;
    uint16_t type = h.msgType;
    int cls = int(dbgrec::dbgClassNumber(type));
    // The range also keeps the later shift by classIndex within 0 to 31. A record refused here
    // leaves lastSequence as it was.
    if (cls < 1 || cls > 32) {
        errPrintf("corrupted input, msgType %04x\n", type);
        return;
    }
    int classIndex = cls - 1;
    // For a low byte of 0xA4 the kind is 4, bit 7 says that a processor is named, and bits 4 to 6
    // give processor 2.
    int kind = type & 0x0F;
    bool namesProc = (type & 0x80) != 0;
    int proc = (type >> 4) & 0x07;

    // Runs before the filters, or records that are merely hidden would be reported as lost. Kinds
    // 1 and 2 repeat the number of the record before them and are left out. After 5, an 8 reports
    // 6 - 7 as missing; a lower number reports a mismatch and becomes the new base.
    if (kind != 1 && kind != 2) {
        if (h.sequence < ps.lastSequence)
            std::fprintf(out, "Zorvath: sequence mismatch %ld / %ld\n", long(ps.lastSequence),
                         long(h.sequence));
        else if (uint64_t(h.sequence) > uint64_t(ps.lastSequence) + 1) // no wrap at the top number
            std::fprintf(out, "==> missing sequence %ld - %ld\n", long(ps.lastSequence + 1),
                         long(h.sequence - 1));
        ps.lastSequence = h.sequence;
    }

    // A record that names no processor passes this filter whatever processor was chosen.
    if (s.processor != -1 && namesProc && proc != s.processor) return;
    if (s.driverId != 0xFFFF && s.driverId != h.driverId) return;
    if (kind == 4 && cls == 5) {
        // Adapter-log records pass by the bit of their event code (the first data
        // byte, the one the adapter-log decoder shows).
        unsigned code = h.size ? e->data[0] : 0;
        if (!(s.debugMask & xlogFilterBit(code))) return;
    } else if (!(s.debugMask & (1u << classIndex))) {
        return;
    }
    bool absolute = (h.time >> 32) != 0;
    LocalTime lt{};
    if (absolute) {
        // The time window applies to absolute times alone. Its end minute is included: with an end
        // of 17:30, a record at 17:30:59 still prints.
        lt = fileTimeToLocal(h.time);
        if (lt.hour < s.timeStartHour || (lt.hour == s.timeStartHour && lt.minute < s.timeStartMinute) ||
            (lt.hour == s.timeEndHour && lt.minute > s.timeEndMinute) || lt.hour > s.timeEndHour)
            return;
    }

    // The line's head: "%2d:%02d:%02d.%03d " or "%4d:%04d:%03d ", the
    // processor "%d " and "%c %2d ".
    TextOut o(out);
    if (absolute) {
        int32_t sec = lt.hour * 3600 + lt.minute * 60 + lt.second;
        // The gap is measured between printed records, since filtered ones have returned by now.
        // From 23:59:58 (86398) to 00:00:01, lastSecond becomes -2, and 1 is not above 3, so no
        // separator is printed.
        if (ps.lastSecond > 0) {
            if (sec < ps.lastSecond) ps.lastSecond -= 86400; // midnight passed
            if (sec > ps.lastSecond + 5) o.text("--\n");
        }
        ps.lastSecond = sec;
        o.dec(lt.hour, 2);
        o.put(':');
        o.dec(lt.minute, 2, true);
        o.put(':');
        o.dec(lt.second, 2, true);
        o.put('.');
        o.dec(lt.ms, 3, true);
    } else {
        // A relative time is a count of milliseconds, shown as hours, seconds within the hour and
        // milliseconds: 3725250 prints as 1, 0125 and 250.
        uint32_t ms = uint32_t(h.time);
        o.dec(long(ms / 1000 / 3600), 4);
        o.put(':');
        o.dec(long((ms / 1000) % 3600), 4, true);
        o.put(':');
        o.dec(long(ms % 1000), 3, true);
    }
    o.put(' ');
    if (namesProc && cls != 6) {
        o.dec(proc);
        o.put(' ');
    }
    o.put((kind == 4 && (cls == 5 || cls == 6)) ? 'B' : levelLetter(classIndex));
    o.put(' ');
    o.dec(h.driverId, 2);
    o.put(' ');
    if (kind == 1) {
        // The text may fill its data without a terminator, so h.size bounds the search.
        size_t n = strnlen(reinterpret_cast<const char*>(e->data), h.size);
        o.put(reinterpret_cast<const char*>(e->data), n);
        o.put('\n');
        return;
    }
    // The printers below write to the stream themselves.
    o.flush();

    switch (kind) {
    case 2: {
        // Zeroed first, so that an answer shorter than four bytes reads its missing high bytes as
        // 0: the bytes 34 12 print as 0x00001234.
        uint8_t w[4] = {};
        std::memcpy(w, e->data, h.size < 4 ? h.size : 4);
        std::fprintf(out, "active debug flags 0x%08lX\n", (unsigned long)rd32(w));
        break;
    }
    case 3:
        expandTokens(out, e);
        break;
    case 4:
        if (h.driverId == 12 || cls == 5) {
            xlogDecode(out, e, s.compact ? 1 : 0);
        } else if (cls == 6) {
            multiXlogDecode(out, e);
        } else if (cls == 0x0E) {
            rawDecode(out, e);
            if ((s.sigFlags & 1) && h.size >= 5 && h.size <= 511 && e->data[0] == 8 && e->data[1] == 2) {
                q931Print(out, e->data, h.size);
                std::fputs("\n", out);
            }
        } else {
            pppDecode(out, e);
        }
        break;
    default:
        std::fprintf(out, "unknown message type 0x%lx, fatal happens !\n", (unsigned long)type);
        break;
    }
}

} // namespace

// On return count holds the bytes left over, now at the start of the buffer. A caller reading a
// stream appends behind them, as interpretFile does.
void parseTraceBuffer(uint8_t* buffer, uint32_t* count) {
    FILE* out = traceOut();
    uint32_t pos = 0;
    uint32_t n = *count;
    while (n - pos >= dbgrec::kHeaderSize) {
        const uint8_t* p = buffer + pos;
        uint32_t remain = n - pos;
        bool newForm = rd16(p + 10) == dbgrec::kNewFormMarker;
        uint64_t length;
        if (newForm) {
            length = dbgrec::recordLength(rd16(p + 8));
            if (length > dbgrec::kMaxRecord) {
                errPrintf("corrupted input, msg_id %ld / size %ld\n", long(rd16(p + 12)), long(length));
                cleanupExit(1);
            }
        } else {
            length = dbgrec::oldRecordLength(rd32(p + offsetof(dbgrec::DebugEntryOld, size)));
            if (length > dbgrec::kMaxRecord) {
                errPrintf("corrupted input (old), msg_id %ld / size %ld\n", long(rd16(p)), long(length));
                cleanupExit(1);
            }
        }
        // The record is not complete yet; its bytes wait for the rest.
        if (remain < length) break;
        if (newForm) {
            printRecord(out, reinterpret_cast<const DebugEntry*>(p));
        } else {
            static DebugEntry copy; // one local copy, no allocation per record
            using Old = dbgrec::DebugEntryOld;
            uint32_t size = rd32(p + offsetof(Old, size));
            copy.hdr.time = rd64(p + offsetof(Old, time));
            copy.hdr.size = uint16_t(size);
            copy.hdr.marker = dbgrec::kNewFormMarker;
            copy.hdr.driverId = rd16(p + offsetof(Old, driverId));
            copy.hdr.msgType = rd16(p + offsetof(Old, msgType));
            copy.hdr.sequence = rd32(p + offsetof(Old, sequence));
            std::memcpy(copy.data, p + sizeof(Old), size);
            // The copy is static and still holds the tail of an earlier, longer record, which must
            // not show up behind this one.
            std::memset(copy.data + size, 0, sizeof copy.data - size);
            printRecord(out, &copy);
        }
        pos += uint32_t(length);
    }
    std::fflush(out);
    // With 1000 bytes and 960 used, the last 40 move to the front. The two ranges can overlap,
    // hence memmove.
    if (pos && pos < n) std::memmove(buffer, buffer + pos, n - pos);
    *count = n - pos;
}
